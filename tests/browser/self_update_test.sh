#!/usr/bin/env bash
# self_update_test.sh BIN_DIR [WINEPREFIX WINE64 [LINUX_DIST]]: the launcher updates itself from
# its browser shell. A copy of brimvale-launcher (with hpatchz beside it) runs with
# --browser --no-open against nginx serving a newer launcher build published by brimvale-dist;
# its page's calls check for the build and apply it. Then:
#   - the new build is in place of the old one, and the next start removes what is left of the
#     old one at the "exe.old" name;
#   - the new build comes back as the browser shell (not a window) and prints its own address
#     on the standard output it shares with the old one; it serves the page, and its own launcher
#     check finds it up to date, so the program running is the new build.
#
# With WINEPREFIX and WINE64 the Windows programs of BIN_DIR run under wine64 (brimvale-launcher.exe
# is a windowed program there, printing through the streams it is handed); the launcher's data
# folder is then Brimvale in the prefix's local application data folder, emptied before and after
# the run, and the build is published by LINUX_DIST when it exists, otherwise by
# brimvale-dist.exe. Exits 77 (skipped) when nginx, curl or wine64 is missing.
set -euo pipefail

bin=$(realpath "$1")
wine=
if [ $# -ge 3 ]; then
    WINEPREFIX=$(realpath "$2")
    export WINEPREFIX WINEDEBUG=-all
    wine=$3
    linux_dist=${4:-}
fi
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"

[ -x /usr/sbin/nginx ] || skip "nginx is not installed"
require_programs curl
if [ -n "$wine" ]; then
    [ -x "$wine" ] || skip "wine64 is not installed"
    [ -f "$WINEPREFIX/system.reg" ] || skip "no Wine prefix at $WINEPREFIX"
    exe=.exe
else
    exe=
fi

on_failure() {
    [ -n "${work:-}" ] || return 0
    for log in "$work"/*.err "$work"/launcher.out; do
        [ -s "$log" ] && { echo "--- $log ---"; tail -n 30 "$log"; }
    done
}

new_work_dir
if [ -n "$wine" ]; then
    data=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Brimvale
    rm -rf "$data"
    at_exit rm -rf -- "$data"
else
    use_private_home "$work"
    data=$XDG_DATA_HOME/Brimvale
fi

# Runs a program of the build, natively or under wine64.
run() { # PROGRAM ARGUMENT...
    if [ -n "$wine" ]; then
        "$wine" "$@"
    else
        "$@"
    fi
}
winpath() { # PATH: the name a Windows program gives it (Wine's drive Z: is the root)
    local path=${1//\//\\}
    printf 'Z:%s' "$path"
}

# The launcher as a player has it, and a newer build of it: the same program with bytes added
# at its end, which neither an ELF nor a PE loader reads.
app=$work/app
launcher=$app/brimvale-launcher$exe
mkdir -p "$app" "$work/release"
cp "$bin/brimvale-launcher$exe" "$bin/hpatchz$exe" "$app/"
old_build=$work/old-build
cp "$launcher" "$old_build"
new_build=$work/release/brimvale-launcher$exe
cp "$launcher" "$new_build"
printf 'the next launcher build\n' >>"$new_build"

site=$work/site
mkdir -p "$site"
serve_tree "$site" "$work/nginx" 600 || fail "nginx did not start: $(cat "$work/nginx.out")"
origin=http://127.0.0.1:$served_port
secret=$work/secret.key
(umask 077 && dev_key seed >"$secret")
# Compressing a debug build of the launcher would take most of the test's time; the build is
# downloaded whole.
if [ -z "$wine" ]; then
    "$bin/brimvale-dist" publish-launcher --no-compress --root "$site" --secret-key "$secret" \
        --base-url "$origin" --version 1.0.3 --entry-point brimvale-launcher "$work/release" \
        >"$work/publish.out" 2>"$work/publish.err" || fail "publish-launcher"
elif [ -n "$linux_dist" ] && [ -x "$linux_dist" ]; then
    "$linux_dist" publish-launcher --no-compress --root "$site" --secret-key "$secret" \
        --base-url "$origin" --version 1.0.3 --entry-point brimvale-launcher.exe "$work/release" \
        >"$work/publish.out" 2>"$work/publish.err" || fail "publish-launcher"
else
    "$wine" "$bin/brimvale-dist.exe" publish-launcher --no-compress --root "$(winpath "$site")" \
        --secret-key "$(winpath "$secret")" --base-url "$origin" --version 1.0.3 \
        --entry-point brimvale-launcher.exe "$(winpath "$work/release")" \
        >"$work/publish.out" 2>"$work/publish.err" || fail "publish-launcher with brimvale-dist.exe"
fi
mkdir -p "$data/config"
printf '{"server_url": "%s"}' "$origin" >"$data/config/launcher.json"

# Line N of the launcher's standard output, once it is a page's address (a Windows program ends
# its lines with CR LF).
address() { # N
    local line
    line=$(sed -n "$1p" "$work/launcher.out" 2>/dev/null | tr -d '\r')
    [[ $line =~ ^http://127\.0\.0\.1:[0-9]+/#[A-Za-z0-9_-]{43}$ ]] || return 1
    echo "$line"
}
has_address() { address "$1" >/dev/null; }

# Calls COMMAND as the page served at URL would; prints the answer.
call() { # URL COMMAND
    local token=${1#*#} port=${1#http://127.0.0.1:}
    port=${port%%/*}
    curl -s --max-time 300 -X POST -H "X-Brimvale-Token: $token" --data '{}' \
        "http://127.0.0.1:$port/api/command/$2"
}

# The launcher that is serving, however it was started, is asked to end when the test ends: the
# relaunched one is no child of this shell.
serving=
stop_launchers() {
    [ -z "$serving" ] || call "$serving" quit_launcher >/dev/null 2>&1
    [ -z "${launcher_pid:-}" ] || kill "$launcher_pid" 2>/dev/null
}
at_exit stop_launchers

# Whether the launcher serving URL has ended, having given up its address.
gone() { # URL
    ! curl -s --max-time 5 -o /dev/null "${1%%#*}" && [ ! -e "$data/shell-address" ]
}

run "$launcher" --browser --no-open >"$work/launcher.out" 2>"$work/launcher.err" </dev/null &
launcher_pid=$!
wait_for 120 has_address 1 || fail "no address printed"
old_url=$(address 1)
serving=$old_url

answer=$(call "$old_url" check_launcher_update)
[ "$(json "$answer" d.available)" = true ] || fail "check_launcher_update answered $answer"
[ "$(json "$answer" d.latest_version)" = 1.0.3 ] || fail "check_launcher_update answered $answer"
answer=$(call "$old_url" apply_launcher_update)
[ "$answer" = null ] || fail "apply_launcher_update answered $answer"
expect_exit_status "$launcher_pid" 0 "the launcher that replaced itself"
launcher_pid=
cmp -s "$launcher" "$new_build" || fail "the new build is not in place"
echo "the launcher replaced itself and ended: ok"

wait_for 120 has_address 2 || fail "the new build printed no address (did it come back as a window?)"
url=$(address 2)
serving=$url
[ "$url" != "$old_url" ] || fail "the new build printed the old address"
curl -sf --max-time 30 "${url%%#*}" >"$work/page.html" || fail "the new build does not serve its page"
grep -q '<script' "$work/page.html" || fail "the new build served $(head -c 200 "$work/page.html")"
answer=$(call "$url" check_launcher_update)
[ "$(json "$answer" d.available)" = false ] || fail "the new build's own check answered $answer"
echo "the new build serves the page in the player's browser and is up to date: ok"

# Where Windows moves the running image aside (on Linux the new build is renamed over it and
# nothing is left). The new build's start-up removes it once the old one has let go of it, which
# may be after that start-up; a leftover holds the old build. The next start removes one in any
# case: when none is left, one stands in for it.
leftover=$app/brimvale-launcher.exe.old
if [ -e "$leftover" ]; then
    cmp -s "$leftover" "$old_build" || fail "$leftover is not the old build"
else
    cp "$old_build" "$leftover"
fi
[ "$(call "$url" quit_launcher)" = null ] || fail "the new build did not take the exit request"
serving=
wait_for 60 gone "$url" || fail "the new build did not end"

# The next start removes what the replacement left, and runs the new build.
run "$launcher" --browser --no-open >"$work/launcher.out" 2>"$work/launcher.err" </dev/null &
launcher_pid=$!
wait_for 120 has_address 1 || fail "the next start printed no address"
url=$(address 1)
serving=$url
[ ! -e "$leftover" ] || fail "the next start left $leftover"
[ "$(call "$url" quit_launcher)" = null ] || fail "the next start did not take the exit request"
serving=
expect_exit_status "$launcher_pid" 0 "the next start"
launcher_pid=
echo "the next start removed the old build: ok"
