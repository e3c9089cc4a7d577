#!/usr/bin/env bash
# The browser shell's folder dialog under Xvfb, answered from outside as a player would.
#
#   folder_dialog_test.sh linux BIN_DIR
#   folder_dialog_test.sh windows BIN_DIR WINEPREFIX WINE64
#
# A POST to /api/pick-folder opens the platform's dialog (GTK's on Linux, IFileOpenDialog under
# wine64), and the request waits for it: a folder typed into it and Enter answer its path, Escape
# answers null, a second request while it is open is refused, and a launcher asked to end closes
# it (null) and ends. On Linux, without a display the request gets the typed-path error.
#
# Exits 77 (skipped) when Xvfb, xdotool or wine64 is missing.
set -euo pipefail

mode=$1
bin=$(realpath "$2")
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"

require_programs xdotool curl
if [ "$mode" = windows ]; then
    WINEPREFIX=$(realpath "$3")
    export WINEPREFIX
    wine=$4
    [ -x "$wine" ] || skip "wine64 is not installed"
    [ -f "$WINEPREFIX/system.reg" ] || skip "no Wine prefix at $WINEPREFIX"
    export WINEDEBUG=-all
fi
inside_xvfb "$0" "$@"

on_failure() {
    [ -n "${work:-}" ] || return 0
    for log in "$work"/*.err; do
        [ -s "$log" ] && { echo "--- $log ---"; tail -n 30 "$log"; }
    done
}

new_work_dir
stop_processes() {
    local pid
    for pid in ${listener_pid:-} ${launcher_pid:-}; do
        kill "$pid" 2>/dev/null || true
    done
}
at_exit stop_processes

if [ "$mode" = windows ]; then
    user=$(id -un)
    data=$WINEPREFIX/drive_c/users/$user/AppData/Local/Brimvale
    rm -rf "$data"
    at_exit rm -rf -- "$data"
    # The dialog's folders as the Windows program names them (Wine's drive Z: is the root).
    folder_name() { printf 'Z:%s' "${1//\//\\}"; }
    run_launcher() { "$wine" "$bin/brimvale-launcher.exe" "$@" </dev/null; }
else
    use_private_home "$work"
    folder_name() { printf '%s' "$1"; }
    run_launcher() { "$bin/brimvale-launcher" "$@"; }
fi

games=$work/games
# Under Wine the typed name is not ASCII: the answer is UTF-8 whatever the system's encoding.
# (xdotool cannot type it into GTK's field; on Linux the start folder's name is not ASCII.)
if [ "$mode" = windows ]; then
    chosen=$games/élu
else
    chosen=$games/chosen
fi
mkdir -p "$chosen"

# The console's line ends are Windows's under Wine.
address() { # FILE
    local line
    line=$(head -n 1 "$1" 2>/dev/null | tr -d '\r') || return 1
    [[ $line =~ ^http://127\.0\.0\.1:[0-9]+/#[A-Za-z0-9_-]{43}$ ]] || return 1
    echo "$line"
}
has_address() { address "$1" >/dev/null; }

# Starts a launcher serving its page, with an event stream open as the page's would be (a
# launcher that no page listens to ends by itself).
start_launcher() { # NAME
    run_launcher --browser --no-open >"$work/$1.out" 2>"$work/$1.err" &
    launcher_pid=$!
    wait_for 120 has_address "$work/$1.out" || fail "$1: no address printed"
    local url
    url=$(address "$work/$1.out")
    token=${url#*#}
    port=${url#http://127.0.0.1:}
    port=${port%%/*}
    curl -sN -H "X-Brimvale-Token: $token" "http://127.0.0.1:$port/api/events" >/dev/null &
    listener_pid=$!
}

# POSTs PATH with BODY, leaving the status and the answer in OUT.status and OUT.
post() { # PATH BODY OUT
    curl -s -o "$3" -w '%{http_code}' -X POST -H "X-Brimvale-Token: $token" \
        -H "Content-Type: application/json" --data "$2" "http://127.0.0.1:$port$1" \
        >"$3.status" 2>"$3.err" || true
}

# Opens the dialog with a request that waits in the background for its answer.
pick_folder() { # OUT [DEFAULT_PATH]
    local body
    body=$(node -e 'process.stdout.write(JSON.stringify({ defaultPath: process.argv[1] }))' \
        "$(folder_name "${2:-$games/not/yet}")")
    post /api/pick-folder "$body" "$1" &
    picker_pid=$!
}

dialog_window() {
    xdotool search --onlyvisible --name '^Choose a folder$' 2>/dev/null | head -n 1
}
dialog_shown() { [ -n "$(dialog_window)" ]; }

expect_answer() { # OUT STATUS JSON
    wait "$picker_pid" || true
    [ "$(cat "$1.status")" = "$2" ] || fail "$1: status $(cat "$1.status"), answer $(cat "$1")"
    [ "$(cat "$1")" = "$3" ] || fail "$1: answered $(cat "$1"), expected $3"
}

start_launcher first

# A folder typed into the dialog, and Enter: the request answers its path.
pick_folder "$work/typed"
wait_for 60 dialog_shown || fail "no folder dialog appeared"
dialog=$(dialog_window)
# While it is open, a second request is refused: the browser could hide the first dialog.
post /api/pick-folder '{}' "$work/second"
[ "$(cat "$work/second.status")" = 422 ] || fail "a second dialog: status $(cat "$work/second.status")"
[ "$(cat "$work/second")" = '"a folder dialog is open already: choose a folder there or close it first"' ] ||
    fail "a second dialog answered $(cat "$work/second")"
xdotool windowfocus --sync "$dialog"
if [ "$mode" = linux ]; then
    # GTK's location field opens with Ctrl+L.
    xdotool key --clearmodifiers ctrl+l
fi
xdotool type --delay 20 "$(folder_name "$chosen")"
xdotool key --clearmodifiers Return
expected=$(node -e 'process.stdout.write(JSON.stringify(process.argv[1]))' "$(folder_name "$chosen")")
expect_answer "$work/typed" 200 "$expected"
echo "a folder typed into the dialog answers its path: ok"

dialog_closed() { ! dialog_shown; }

if [ "$mode" = linux ]; then
    # The dialog starts in the nearest folder of defaultPath that exists (an empty one, whose name
    # is not ASCII): Enter takes it. Wine's dialog takes no folder with an empty name.
    wait_for 60 dialog_closed || fail "the dialog stayed open"
    start=$work/dépôt
    mkdir -p "$start"
    pick_folder "$work/start" "$start/brimvale/stable"
    wait_for 60 dialog_shown || fail "no folder dialog appeared for the start folder"
    xdotool windowfocus --sync "$(dialog_window)" key --clearmodifiers Return
    expected=$(node -e 'process.stdout.write(JSON.stringify(process.argv[1]))' "$(folder_name "$start")")
    expect_answer "$work/start" 200 "$expected"
    echo "the dialog starts in the nearest existing folder of defaultPath: ok"
fi

# Escape: the request answers null, as the window's picker does.
wait_for 60 dialog_closed || fail "the dialog stayed open"
pick_folder "$work/cancelled"
wait_for 60 dialog_shown || fail "no folder dialog appeared again"
xdotool windowfocus --sync "$(dialog_window)" key --clearmodifiers Escape
expect_answer "$work/cancelled" 200 null
echo "a cancelled dialog answers null: ok"

# Asked to end while a dialog is open, the launcher closes it, which answers null, and ends.
pick_folder "$work/closing"
wait_for 60 dialog_shown || fail "no folder dialog appeared a third time"
post /api/command/quit_launcher '{}' "$work/quit"
[ "$(cat "$work/quit")" = null ] || fail "quit_launcher answered $(cat "$work/quit")"
expect_answer "$work/closing" 200 null
expect_exit_status "$launcher_pid" 0 "the launcher"
launcher_pid=
echo "a launcher that ends closes its open dialog: ok"

if [ "$mode" = linux ]; then
    # Without a display no dialog can be shown: the page's field is the way.
    kill "$listener_pid" 2>/dev/null || true
    run_launcher() { env -u DISPLAY -u WAYLAND_DISPLAY "$bin/brimvale-launcher" "$@"; }
    start_launcher headless
    pick_folder "$work/headless"
    expect_answer "$work/headless" 422 \
        '"type the folder'"'"'s path into the field: there is no folder dialog here"'
    post /api/command/quit_launcher '{}' "$work/quit"
    expect_exit_status "$launcher_pid" 0 "the launcher without a display"
    launcher_pid=
    echo "without a display the request asks for a typed path: ok"
fi
