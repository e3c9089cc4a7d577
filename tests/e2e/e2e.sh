#!/usr/bin/env bash
# The whole chain with real parts: demo releases published by brimvale-dist, served by nginx,
# installed, updated through patches and started by the launcher.
#
#   e2e.sh headless BIN_DIR              brimvale-cli against nginx
#   e2e.sh window   BIN_DIR SHOTS_DIR    the real brimvale-launcher under Xvfb, driven by clicks
#
# BIN_DIR holds brimvale-cli, brimvale-launcher, brimvale-dist and hpatchz of a build that trusts
# the development test key. Exits 77 (skipped) when nginx or Xvfb is missing.
set -euo pipefail

mode=$1
bin=$(realpath "$2")
shots=${3:-}
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"

[ -x /usr/sbin/nginx ] || skip "nginx is not installed"
if [ "$mode" = window ]; then
    inside_xvfb "$0" "$@"
fi

on_failure() {
    [ -n "${work:-}" ] || return 0
    [ -f "${access_log:-}" ] && { echo "--- nginx access log ---"; tail -n 20 "$access_log"; }
    for log in "$work"/*.err; do
        [ -s "$log" ] && { echo "--- $log ---"; tail -n 30 "$log"; }
    done
}

new_work_dir
stop_launcher() {
    if [ -n "${launcher_pid:-}" ]; then
        kill "$launcher_pid" 2>/dev/null
    fi
}
at_exit stop_launcher

use_private_home "$work"
data=$XDG_DATA_HOME/Brimvale
install_dir=$data/client/stable
state_file=$install_dir/.brimvale-install.json

# nginx serves the site on a free loopback port; its files appear as they are published.
site=$work/site
mkdir -p "$site"
serve_tree "$site" "$work/nginx" 900 || fail "nginx did not start: $(cat "$work/nginx.out")"
origin=http://127.0.0.1:$served_port
access_log=$work/nginx/access.log
secret=$work/secret.key
(umask 077 && dev_key seed >"$secret")

"$source_root/scripts/make-demo-releases" "$work/releases" >"$work/releases.err" 2>&1 || fail "demo releases"

publish() { # VERSION
    printf 'Brimvale %s\n\nWhat changed in this release.\n' "$1" >"$work/notes-$1.txt"
    "$bin/brimvale-dist" publish --root "$site" --secret-key "$secret" --base-url "$origin" \
        --channel stable --version "$1" --entry-point bin/brimvale-game --notes-file "$work/notes-$1.txt" \
        "$work/releases/$1" >"$work/publish-$1.out" 2>"$work/publish-$1.err" || fail "publish $1"
}

expect_installed() { # VERSION
    expect_release_installed "$work/releases/$1" "$install_dir" "$1"
}

publish 1.0.0

# The launcher is pointed at the test backend through its settings, as a player would.
mkdir -p "$data/config"
printf '{"server_url": "%s"}' "$origin" >"$data/config/launcher.json"

cli() {
    "$bin/brimvale-cli" "$@" 2>>"$work/cli.err"
}

case "$mode" in
headless)
    cli check_update -- apply_update >"$work/install.out" || fail "install: $(cat "$work/install.out")"
    expect_installed 1.0.0
    echo "install of 1.0.0 from nginx: ok"

    publish 1.1.0
    cli check_update -- apply_update >"$work/update.out" || fail "update: $(cat "$work/update.out")"
    plan=$(head -n 1 "$work/update.out")
    # The large files that changed come as patches; the new file comes whole, and so does the small
    # README, which compresses to less than any patch of it.
    changed=$(cd "$work/releases/1.1.0" && find . -type f -printf '%P\n' | sort | while read -r path; do
        [ -f "$work/releases/1.0.0/$path" ] && ! cmp -s "$path" "$work/releases/1.0.0/$path" && echo "$path"
    done | paste -sd ' ')
    [ "$changed" = "README bin/brimvale-game data/world.pak" ] || fail "changed files: $changed"
    [ "$(json "$plan" 'd.actions.filter(a => a.kind === "patch").map(a => a.file.path).sort().join(" ")')" = \
        "bin/brimvale-game data/world.pak" ] || fail "patched files: $plan"
    [ "$(json "$plan" 'd.actions.filter(a => a.kind === "full").map(a => a.file.path).sort().join(" ")')" = \
        "README data/new-quest.dat" ] || fail "whole files: $plan"
    (($(json "$plan" d.download_bytes) < $(json "$plan" d.full_bytes))) || fail "patches saved nothing: $plan"
    [ "$(json "$plan" 'd.removed.join(" ")')" = "data/legacy.txt" ] || fail "removed: $plan"
    grep -q '"GET /patches/' "$access_log" || fail "no patch was downloaded"
    expect_installed 1.1.0
    [ ! -e "$install_dir/data/legacy.txt" ] || fail "the dropped file is still there"
    [ "$(json "$(cli check_update)" d.up_to_date)" = true ] || fail "not up to date after the update"
    echo "update to 1.1.0 through patches: ok ($(json "$plan" d.download_bytes) of $(json "$plan" d.full_bytes) bytes)"

    cli launch_game >"$work/launch.out" || fail "launch: $(cat "$work/launch.out")"
    launch=$data/config/client/default/last-launch.json
    wait_for 20 test -s "$launch" || fail "the game did not start"
    expected=$(printf '["--","--config-dir=%s","--profile=default","--channel=stable"]' "$data/config/client/default")
    [ "$(json "$launch" d.args)" = "$expected" ] || fail "game arguments: $(json "$launch" d.args)"
    [ "$(json "$launch" d.cwd)" = "$install_dir" ] || fail "game directory: $(json "$launch" d.cwd)"
    echo "game started with its command line: ok"

    "$bin/brimvale-dist" verify --root "$site" --public-key "$(dev_key public)" >"$work/verify.out" 2>&1 ||
        fail "verify: $(cat "$work/verify.out")"
    echo "published tree verifies: $(tail -n 1 "$work/verify.out")"
    ;;
window)
    # The launcher publishes itself too, so its own check at start-up finds a manifest.
    mkdir -p "$work/launcher-release"
    cp "$bin/brimvale-launcher" "$bin/hpatchz" "$work/launcher-release/"
    "$bin/brimvale-dist" publish-launcher --root "$site" --secret-key "$secret" --base-url "$origin" \
        --version 1.0.2 --entry-point brimvale-launcher "$work/launcher-release" \
        >"$work/publish-launcher.out" 2>"$work/publish-launcher.err" || fail "publish-launcher"

    # WebKit's own allocations outlive the program by design; the other sanitizer checks stay on.
    export LSAN_OPTIONS="suppressions=$source_root/tests/window/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"
    requests() { grep -c "\"GET /api/dist/v1/manifest/$1" "$access_log" || true; }
    client_checks_above() { (($(requests client/stable) > $1)); }
    # The main button sits at the right end of the action bar: 40 px from the right edge, at least
    # 208 px wide, 56 px high, 22 px above the bottom of the 1080 x 660 window.
    click_main_button() { xdotool mousemove --window "$(main_window)" 936 610 click 1; }
    start_launcher() {
        "$bin/brimvale-launcher" >>"$work/launcher.out" 2>>"$work/launcher.err" &
        launcher_pid=$!
        wait_for 60 window_shown || fail "no window appeared"
    }
    # Waits at most a minute for the launcher to end, then checks its exit status.
    launcher_ended() { # STATUS
        expect_exit_status "$launcher_pid" "$1" "the launcher"
        launcher_pid=
    }
    state_version_is() { [ -f "$state_file" ] && [ "$(json "$state_file" d.version)" = "$1" ]; }

    start_launcher
    wait_for 60 client_checks_above 0 || fail "the page did not check for updates"
    wait_for 60 window_painted || fail "the page never painted"
    first_launcher=$(grep -n '/manifest/launcher/stable' "$access_log" | head -n 1 | cut -d: -f1)
    first_client=$(grep -n '/manifest/client/stable' "$access_log" | head -n 1 | cut -d: -f1)
    if [ -z "$first_launcher" ] || ! ((first_launcher < first_client)); then
        fail "the launcher manifest was not requested before the client manifest"
    fi
    screenshot "$shots" 1-install-required
    click_main_button
    wait_for 300 state_version_is 1.0.0 || fail "the install did not complete"
    expect_installed 1.0.0
    screenshot "$shots" 2-installed
    echo "install of 1.0.0 by a click: ok"

    # A new release appears; the next start of the launcher offers it.
    kill -TERM "$launcher_pid"
    launcher_ended 0
    publish 1.1.0
    checks=$(requests client/stable)
    start_launcher
    wait_for 60 client_checks_above "$checks" || fail "no check after the restart"
    wait_for 60 window_painted || fail "the page never painted"
    screenshot "$shots" 3-update-available
    click_main_button
    wait_for 300 state_version_is 1.1.0 || fail "the update did not complete"
    expect_installed 1.1.0
    grep -q '"GET /patches/' "$access_log" || fail "the update did not use patches"
    screenshot "$shots" 4-updated
    echo "update to 1.1.0 through patches by a click: ok"

    click_main_button # Play; the launcher closes itself once the game has started
    launcher_ended 0
    launch=$data/config/client/default/last-launch.json
    wait_for 20 test -s "$launch" || fail "the game did not start"
    expected=$(printf '["--","--config-dir=%s","--profile=default","--channel=stable"]' "$data/config/client/default")
    [ "$(json "$launch" d.args)" = "$expected" ] || fail "game arguments: $(json "$launch" d.args)"
    echo "Play started the game and closed the launcher with status 0: ok"
    ;;
*)
    echo "usage: e2e.sh headless|window BIN_DIR [SHOTS_DIR]" >&2
    exit 2
    ;;
esac
