#!/usr/bin/env bash
# browser_test.sh BIN_DIR NODE: the browser shell end to end.
#
# brimvale-launcher --browser --no-open prints its page's address; headless Chromium (driven by
# browser.test.mjs) checks the requests the server refuses, loads the page, installs the release
# nginx serves and sees its events and a refused call in the banner. Then: a second start in the
# same data folder prints the running launcher's address, the launcher ends by itself once no
# page listens, and a restarted one ends on the page's exit request.
#
# Exits 77 (skipped) when nginx or Chromium is missing.
set -euo pipefail

bin=$(realpath "$1")
node=$2
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"

[ -x /usr/sbin/nginx ] || skip "nginx is not installed"
[ -x /usr/bin/chromium ] || skip "Chromium is not installed"
# No display for the launcher: its folder dialog cannot open, and the page's Browse gets the
# answer that asks for a typed path, which the page checks. (Chromium runs headless.)
unset DISPLAY WAYLAND_DISPLAY

on_failure() {
    [ -n "${work:-}" ] || return 0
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

site=$work/site
mkdir -p "$site"
serve_tree "$site" "$work/nginx" 600 || fail "nginx did not start: $(cat "$work/nginx.out")"
origin=http://127.0.0.1:$served_port
secret=$work/secret.key
(umask 077 && dev_key seed >"$secret")
"$source_root/scripts/make-demo-releases" "$work/releases" >"$work/releases.err" 2>&1 || fail "demo releases"
"$bin/brimvale-dist" publish --root "$site" --secret-key "$secret" --base-url "$origin" \
    --channel stable --version 1.0.0 --entry-point bin/brimvale-game \
    "$work/releases/1.0.0" >"$work/publish.out" 2>"$work/publish.err" || fail "publish"
mkdir -p "$data/config"
printf '{"server_url": "%s"}' "$origin" >"$data/config/launcher.json"

address() { # FILE: its first line, once it looks like the page's address
    local line
    line=$(head -n 1 "$1" 2>/dev/null) || return 1
    [[ $line =~ ^http://127\.0\.0\.1:[0-9]+/#[A-Za-z0-9_-]{43}$ ]] || return 1
    echo "$line"
}
has_address() { address "$1" >/dev/null; }

start_launcher() { # NAME
    "$bin/brimvale-launcher" --browser --no-open >"$work/$1.out" 2>"$work/$1.err" &
    launcher_pid=$!
    wait_for 60 has_address "$work/$1.out" || fail "$1: no address printed"
    url=$(address "$work/$1.out")
    [ "$(wc -l <"$work/$1.out")" -eq 1 ] || fail "$1: more than the address on stdout"
}
launcher_ended() { # STATUS
    expect_exit_status "$launcher_pid" "$1" "the launcher"
    launcher_pid=
}

start_launcher first
# The address file holds the token: the player's alone.
[ "$(stat -c %a "$data/shell-address")" = 600 ] || fail "shell-address is readable by others"

# A second start in the same data folder serves nothing of its own: it hands over the address
# of the launcher that runs, and ends.
"$bin/brimvale-launcher" --browser --no-open >"$work/second.out" 2>"$work/second.err" ||
    fail "the second start failed"
[ "$(cat "$work/second.out")" = "$url" ] || fail "second start printed $(cat "$work/second.out")"
echo "a second start hands over the running launcher's address: ok"

BRIMVALE_PAGE_URL=$url BRIMVALE_INSTALL_DIR=$install_dir \
    "$node" --test "$source_root/tests/browser/browser.test.mjs" || fail "the page checks failed"
expect_release_installed "$work/releases/1.0.0" "$install_dir" 1.0.0
echo "install of 1.0.0 from nginx through the player's browser: ok"

# Chromium has gone: with no page listening, the launcher ends by itself after a while.
wait_for 120 process_ended "$launcher_pid" || fail "the launcher did not end once its page was closed"
launcher_ended 0
[ ! -e "$data/shell-address" ] || fail "the address was left behind"
echo "the launcher ends once no page listens: ok"

quit_launcher() { # URL: asks the launcher serving URL to end, as its page would
    local token=${1#*#} port=${1#http://127.0.0.1:} answer
    port=${port%%/*}
    answer=$(curl -s -X POST -H "X-Brimvale-Token: $token" --data '{}' \
        "http://127.0.0.1:$port/api/command/quit_launcher")
    [ "$answer" = null ] || fail "quit_launcher answered $answer"
}

# The exit request ends it at once, after its answer. A launcher started by a self-update waits
# for the one that replaced itself to end, and then serves a page of its own.
start_launcher again
old_url=$url
old_pid=$launcher_pid
"$bin/brimvale-launcher" --browser --no-open --after-self-update >"$work/relaunched.out" \
    2>"$work/relaunched.err" &
launcher_pid=$!
quit_launcher "$old_url"
expect_exit_status "$old_pid" 0 "the launcher that replaced itself"
echo "the exit request ends the launcher: ok"
wait_for 60 has_address "$work/relaunched.out" || fail "the relaunched launcher printed no address"
url=$(address "$work/relaunched.out")
[ "$url" != "$old_url" ] || fail "the relaunched launcher handed over the old address"
quit_launcher "$url"
launcher_ended 0
echo "a launcher started by a self-update serves its own page: ok"
