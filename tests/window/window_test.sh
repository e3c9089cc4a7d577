#!/usr/bin/env bash
# The launcher's window end to end under Xvfb.
#
#   window_test.sh smoke   LAUNCHER SCREENSHOT_DIR   the real program: window, page, SIGTERM
#   window_test.sh bridge  LAUNCHER SCREENSHOT_DIR   the check page: bridge, policy, events,
#                                                    folder picker, closing the window
#   window_test.sh failure LAUNCHER                  the start-up failure line and status 1, no
#                                                    window: unusable data directory, no display
#   window_test.sh offline LAUNCHER SCREENSHOT_DIR   the real program with a game installed and
#                                                    the server down: Play offline starts the game
#
# SEND_CLOSE names the program that closes a window as a window manager would.
#
# Exits 77 (skipped) when Xvfb is not installed.
set -euo pipefail

mode=$1
launcher=$2
shots=${3:-}

# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"

on_failure() {
    if [ -n "${work:-}" ] && [ -f "$work/stderr" ]; then
        echo "--- launcher stderr ---"
        tail -n 40 "$work/stderr"
    fi
}

# The settings file's value at a path, read with Node.js.
setting() {
    node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
             const v = process.argv[2].split(".").reduce((o, k) => o == null ? undefined : o[k], s);
             process.stdout.write(v === undefined ? "" : String(v));' \
        "$settings_file" "$1" 2>/dev/null
}

profile_is() {
    [ -f "$settings_file" ] && [ "$(setting profile)" = "$1" ]
}

# A value of the check page's report, which travels after "#" in server_url.
report() {
    node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
             const r = JSON.parse(s.server_url.slice(s.server_url.indexOf("#") + 1));
             const v = process.argv[2].split(".").reduce((o, k) => o == null ? undefined : o[k], r);
             process.stdout.write(typeof v === "string" ? v : JSON.stringify(v));' \
        "$settings_file" "$1"
}

expect_report() {
    local actual
    actual=$(report "$1")
    [ "$actual" = "$2" ] || fail "report $1: expected $2, got $actual"
}

picker_window() {
    xdotool search --onlyvisible --name '^Choose a folder$' 2>/dev/null | head -n 1
}

shows() {
    [ -n "$("$1")" ]
}

if [ "$mode" != failure ]; then
    inside_xvfb "$0" "$@"
fi
new_work_dir
use_private_home "$work"
settings_file=$XDG_DATA_HOME/Brimvale/config/launcher.json

if [ "$mode" = failure ]; then
    # The data directory's parent is a regular file: the working directories cannot be made.
    # Without a display, a window could not even be attempted.
    touch "$work/file"
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$work/file/data" "$launcher" \
        >"$work/stdout" 2>"$work/stderr" || status=$?
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    expected="launcher could not start: io error at $work/file/data/Brimvale/config: Not a directory (os error 20)"
    [ "$(cat "$work/stderr")" = "$expected" ] || fail "stderr: $(cat "$work/stderr")"
    [ ! -s "$work/stdout" ] || fail "unexpected output: $(cat "$work/stdout")"
    echo "start-up failure line and status 1: ok"

    # Start-up succeeds, but no display can be opened: the same failure line and status 1, no
    # abort. The setup step has run all the same: it comes before any window, whatever shows it.
    leftover="$(dirname "$launcher")/$(basename "$launcher").exe.old"
    echo "the image an earlier self-update displaced" >"$leftover"
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" >"$work/stdout" 2>"$work/stderr" || status=$?
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    [ "$(cat "$work/stderr")" = "launcher could not start: cannot open the display" ] ||
        fail "stderr: $(cat "$work/stderr")"
    [ ! -s "$work/stdout" ] || fail "unexpected output: $(cat "$work/stdout")"
    [ ! -e "$leftover" ] || { rm -f "$leftover"; fail "the setup step left $leftover"; }
    echo "no display: start-up failure line and status 1, the leftover executable removed: ok"
    exit 0
fi

case "$mode" in
smoke)
    # Arguments are not interpreted, and GTK must not refuse them either.
    "$launcher" --after-self-update --unknown-option value >"$work/stdout" 2>"$work/stderr" &
    pid=$!
    wait_for 60 shows main_window || fail "no window appeared"
    window=$(main_window)

    # 1080 x 660, centred on the 1280 x 800 screen; at least 940 x 600; the 16 x 16 icon.
    geometry=$(xwininfo -id "$window")
    grep -q "Width: 1080" <<<"$geometry" || fail "width: $geometry"
    grep -q "Height: 660" <<<"$geometry" || fail "height: $geometry"
    grep -q "Absolute upper-left X:  100" <<<"$geometry" || fail "not centred: $geometry"
    grep -q "Absolute upper-left Y:  70" <<<"$geometry" || fail "not centred: $geometry"
    hints=$(xprop -id "$window" WM_NORMAL_HINTS)
    grep -q "minimum size: 940 by 600" <<<"$hints" || fail "size hints: $hints"
    xprop -id "$window" _NET_WM_ICON | grep -aq "Icon (16 x 16)" || fail "no 16 x 16 window icon"

    # The page shows the launcher's state once get_state has answered.
    wait_for 60 window_painted || fail "the page never painted"
    screenshot "$shots" smoke
    process_ended "$pid" && fail "the launcher ended early"
    kill -TERM "$pid"
    expect_exit_status "$pid" 0 "the launcher"
    # The web view keeps nothing of its own on disk (the sandbox notes its instances in
    # .flatpak, as desktop portals expect).
    leftovers=$(find "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" -mindepth 1 -maxdepth 1 \
        ! -name Brimvale ! -name fontconfig ! -name mesa_shader_cache ! -name .flatpak 2>/dev/null || true)
    [ -z "$leftovers" ] || fail "web view data left on disk: $leftovers"
    echo "window, page and clean exit on SIGTERM: ok"
    ;;
bridge)
    "$launcher" >"$work/stdout" 2>"$work/stderr" &
    pid=$!
    wait_for 120 profile_is window-check-done || fail "the check page did not report"

    expect_report api true
    expect_report launcher_version 1.0.2
    expect_report unknown.type string
    expect_report unknown.rejected "command no_such_command not found"
    expect_report bad_args.type string
    [[ $(report bad_args.rejected) == "invalid args \`path\` for command \`open_folder\`: "* ]] ||
        fail "bad_args: $(report bad_args)"
    expect_report sync_error.type object
    expect_report sync_error.rejected.kind error
    expect_report saved window-check
    expect_report async_error.type object
    if [ -z "$(report async_error.rejected.kind)" ] || [ -z "$(report async_error.rejected.message)" ]; then
        fail "async_error: $(report async_error)"
    fi
    expect_report inline_script blocked
    expect_report data_image loaded
    expect_report remote_image blocked
    expect_report stylesheet "rgb(55, 224, 143)"
    expect_report missing 404
    expect_report index "200 text/html"
    expect_report violations '["img-src","script-src-elem"]'
    expect_report location brimvale://app/index.html
    expect_report events.received 20000
    expect_report events.gaps 0
    batches=$(report events.batches)
    ((batches < 20000 / 5)) || fail "events were not batched: $batches deliveries"
    echo "events: 20000 in order in $batches deliveries, $(report frames_per_second) frames per second"

    # Links clicked as the player would, in the page's fixed places (the window's client area
    # starts at 100, 70): a plain mail link, one opening a new window and a phone link with Ctrl.
    # The page shows them before it reports, and opens the folder picker once all three were
    # clicked.
    xdotool mousemove 660 120 click 1
    xdotool mousemove 220 120 click 1
    xdotool mousemove 440 120 keydown ctrl click 1 keyup ctrl
    wait_for 60 shows picker_window || fail "the folder picker did not open"
    # Without handlers for mail and phone links here, the desktop's refusal shows which links
    # were handed over. The plain link, clicked first, would have shown by the time the others
    # have.
    if gio mime x-scheme-handler/mailto 2>&1 | grep -q "No default" &&
        gio mime x-scheme-handler/tel 2>&1 | grep -q "No default"; then
        wait_for 30 grep -q "could not open mailto:new-window@brimvale.example" "$work/stderr" ||
            fail "a mail link opened in a new window did not reach the desktop"
        wait_for 30 grep -q "could not open tel:+4401" "$work/stderr" ||
            fail "a phone link clicked with Ctrl did not reach the desktop"
        handed=$(grep -o "could not open [^:]*:[^:]*" "$work/stderr" | sort -u | wc -l)
        [ "$handed" -eq 2 ] ||
            fail "links reached the desktop that should not: $(grep "could not open" "$work/stderr")"
    fi

    # The folder picker: picture it, cancel it.
    dialog=$(picker_window)
    screenshot "$shots" bridge-picker
    xdotool windowfocus --sync "$dialog" key --clearmodifiers Escape
    wait_for 30 profile_is window-check-picked || fail "the folder picker did not answer"
    expect_report picked null
    screenshot "$shots" bridge
    # Closing the window ends the launcher.
    "$SEND_CLOSE" "$(main_window)"
    expect_exit_status "$pid" 0 "the launcher"
    echo "bridge, policy, events, folder picker and closing the window: ok"
    ;;
offline)
    # An installed game whose program notes its arguments once it runs, and a backend that
    # refuses every connection: a loopback port nobody listens on.
    install_dir=$XDG_DATA_HOME/Brimvale/client/stable
    game=$install_dir/bin/brimvale-game
    mkdir -p "$(dirname "$game")" "$XDG_DATA_HOME/Brimvale/config"
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"$0.tmp" && mv "$0.tmp" "$0.args"\n' >"$game"
    chmod +x "$game"
    printf '{"version": "1.0.0", "release_id": "r1", "entry_point": "bin/brimvale-game", "files": {}}' \
        >"$install_dir/.brimvale-install.json"
    printf '{"server_url": "http://127.0.0.1:%s"}' "$(free_port)" >"$settings_file"

    "$launcher" >"$work/stdout" 2>"$work/stderr" &
    pid=$!
    wait_for 60 shows main_window || fail "no window appeared"
    wait_for 60 window_painted || fail "the page never painted"
    # "Play 1.0.0 offline" stands left of the main button in the action bar of the 1080 x 660
    # window, 56 px high and 22 px above its bottom edge. Until the failed check has shown it,
    # a click there meets nothing; the checks end at once, since every connection is refused.
    started() { [ -s "$game.args" ]; }
    click_offline() {
        process_ended "$pid" && return 0
        xdotool mousemove --window "$(main_window)" 740 610 click 1
        wait_for 3 started
    }
    screenshot "$shots" offline
    wait_for 60 click_offline || fail "Play offline did not start the game"
    expected=$(printf -- '--\n--config-dir=%s\n--profile=default\n--channel=stable' \
        "$XDG_DATA_HOME/Brimvale/config/client/default")
    [ "$(cat "$game.args")" = "$expected" ] || fail "game arguments: $(cat "$game.args")"
    # The launcher closes itself once the game has started, as it does when online.
    expect_exit_status "$pid" 0 "the launcher"
    echo "Play offline with the server down started the installed game: ok"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
