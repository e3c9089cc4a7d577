#!/usr/bin/env bash
# browser_windows.sh BIN_DIR WINEPREFIX WINE64 NODE [LINUX_DIST]: the Windows launcher's browser
# shell under wine64. brimvale-launcher.exe --browser --no-open prints its page's address, and the
# Linux Chromium (driven by browser.test.mjs) checks the requests it refuses and installs, through
# its page, the Windows demo release that nginx serves.
#
# The launcher's data folder is Brimvale in the prefix's local application data folder, emptied
# before and after the run. The release is published by LINUX_DIST (brimvale-dist of a Linux
# build) when it exists, otherwise by brimvale-dist.exe. Exits 77 (skipped) when nginx, Chromium
# or wine64 is missing.
set -euo pipefail

bin=$(realpath "$1")
WINEPREFIX=$(realpath "$2")
export WINEPREFIX
wine=$3
node=$4
linux_dist=${5:-}
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"

[ -x /usr/sbin/nginx ] || skip "nginx is not installed"
[ -x /usr/bin/chromium ] || skip "Chromium is not installed"
[ -x "$wine" ] || skip "wine64 is not installed"
[ -f "$WINEPREFIX/system.reg" ] || skip "no Wine prefix at $WINEPREFIX"
export WINEDEBUG=-all
# No display for the launcher: its folder dialog cannot open, and the page's Browse gets the
# answer that asks for a typed path, which the page checks. (Chromium runs headless.)
unset DISPLAY WAYLAND_DISPLAY

on_failure() {
    [ -n "${work:-}" ] || return 0
    for log in "$work"/*.err; do
        [ -s "$log" ] && { echo "--- $log ---"; tail -n 30 "$log"; }
    done
}

winpath() { # PATH: the name a Windows program gives it (Wine's drive Z: is the root)
    local path=${1//\//\\}
    printf 'Z:%s' "$path"
}

user=$(id -un)
data=$WINEPREFIX/drive_c/users/$user/AppData/Local/Brimvale
install_dir=$data/client/stable

new_work_dir
rm -rf "$data"
at_exit rm -rf -- "$data"
stop_launcher() {
    if [ -n "${launcher_pid:-}" ]; then
        kill "$launcher_pid" 2>/dev/null
    fi
}
at_exit stop_launcher

site=$work/site
mkdir -p "$site"
serve_tree "$site" "$work/nginx" 600 || fail "nginx did not start: $(cat "$work/nginx.out")"
origin=http://127.0.0.1:$served_port
secret=$work/secret.key
(umask 077 && dev_key seed >"$secret")
"$source_root/scripts/make-demo-releases" --windows "$work/releases" >"$work/releases.err" 2>&1 ||
    fail "demo releases"
if [ -n "$linux_dist" ] && [ -x "$linux_dist" ]; then
    "$linux_dist" publish --root "$site" --secret-key "$secret" --base-url "$origin" \
        --channel stable --version 1.0.0 --entry-point bin/brimvale-game.exe \
        "$work/releases/1.0.0" >"$work/publish.out" 2>"$work/publish.err" || fail "publish"
else
    "$wine" "$bin/brimvale-dist.exe" publish --root "$(winpath "$site")" \
        --secret-key "$(winpath "$secret")" --base-url "$origin" --channel stable \
        --version 1.0.0 --entry-point bin/brimvale-game.exe \
        "$(winpath "$work/releases/1.0.0")" >"$work/publish.out" 2>"$work/publish.err" ||
        fail "publish with brimvale-dist.exe"
fi
mkdir -p "$data/config"
printf '{"server_url": "%s"}' "$origin" >"$data/config/launcher.json"

# The console's line ends are Windows's.
address() {
    local line
    line=$(head -n 1 "$work/launcher.out" 2>/dev/null | tr -d '\r') || return 1
    [[ $line =~ ^http://127\.0\.0\.1:[0-9]+/#[A-Za-z0-9_-]{43}$ ]] || return 1
    echo "$line"
}
has_address() { address >/dev/null; }

"$wine" "$bin/brimvale-launcher.exe" --browser --no-open >"$work/launcher.out" \
    2>"$work/launcher.err" </dev/null &
launcher_pid=$!
wait_for 120 has_address || fail "no address printed"
url=$(address)
echo "brimvale-launcher.exe prints its address: ok"

BRIMVALE_PAGE_URL=$url "$node" --test "$source_root/tests/browser/browser.test.mjs" ||
    fail "the page checks failed"
expect_release_installed "$work/releases/1.0.0" "$install_dir" 1.0.0
echo "install of 1.0.0 from nginx through the Linux Chromium: ok"

# Chromium has gone: with no page listening, the launcher ends by itself after a while.
wait_for 120 process_ended "$launcher_pid" || fail "the launcher did not end once its page was closed"
expect_exit_status "$launcher_pid" 0 "the launcher"
launcher_pid=
echo "the launcher ends once no page listens: ok"
