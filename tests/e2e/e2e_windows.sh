#!/usr/bin/env bash
# The Windows programs end to end under wine64: the demo releases with their game built for
# Windows (scripts/make-demo-releases --windows), published with brimvale-dist and served by nginx
# on this machine, installed and updated through patches by brimvale-cli.exe, and the game started
# by it with a command line that needs quoting.
#
#   e2e_windows.sh BIN_DIR WINEPREFIX WINE64 [LINUX_DIST]
#
# BIN_DIR holds brimvale-cli.exe, brimvale-dist.exe and hpatchz.exe of a Windows build that trusts
# the development test key. WINEPREFIX is the build's own Wine prefix: the launcher's data folder
# is Brimvale in that prefix's local application data folder, emptied before and after the run.
# With LINUX_DIST (brimvale-dist of a Linux build, when it exists) the first release is published
# by it and the second by brimvale-dist.exe, so the two publishers share one tree and the update
# crosses from one to the other; otherwise brimvale-dist.exe publishes both. One flow, a handful
# of Wine starts. Exits 77 (skipped) when nginx or wine64 is missing.
set -euo pipefail

bin=$(realpath "$1")
WINEPREFIX=$(realpath "$2")
export WINEPREFIX
wine=$3
linux_dist=${4:-}
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"

[ -x /usr/sbin/nginx ] || skip "nginx is not installed"
[ -x "$wine" ] || skip "wine64 is not installed"
[ -f "$WINEPREFIX/system.reg" ] || skip "no Wine prefix at $WINEPREFIX"
export WINEDEBUG=-all

on_failure() {
    [ -n "${work:-}" ] || return 0
    [ -f "${access_log:-}" ] && { echo "--- nginx access log ---"; tail -n 20 "$access_log"; }
    for log in "$work"/*.err; do
        [ -s "$log" ] && { echo "--- $log ---"; tail -n 30 "$log"; }
    done
}

# The name a Windows program gives a path of this machine (Wine's drive Z: is the root).
winpath() {
    local path=${1//\//\\}
    printf 'Z:%s' "$path"
}

# The launcher's data folder: Brimvale in the prefix user's local application data folder.
user=$(id -un)
data=$WINEPREFIX/drive_c/users/$user/AppData/Local/Brimvale
win_data="C:\\users\\$user\\AppData\\Local\\Brimvale"
install_dir=$data/client/stable
win_install_dir="$win_data\\client\\stable"
state_file=$install_dir/.brimvale-install.json

new_work_dir
rm -rf "$data"
at_exit rm -rf -- "$data"

# nginx serves the site on a free loopback port; its files appear as they are published.
site=$work/site
mkdir -p "$site"
serve_tree "$site" "$work/nginx" 600 || fail "nginx did not start: $(cat "$work/nginx.out")"
origin=http://127.0.0.1:$served_port
access_log=$work/nginx/access.log
secret=$work/secret.key
(umask 077 && dev_key seed >"$secret")

"$source_root/scripts/make-demo-releases" --windows "$work/releases" >"$work/releases.err" 2>&1 ||
    fail "demo releases"

publish() { # VERSION PUBLISHER
    local notes=$work/notes-$1.txt
    printf 'Brimvale %s\n\nWhat changed in this release.\n' "$1" >"$notes"
    if [ "$2" = linux ]; then
        "$linux_dist" publish --root "$site" --secret-key "$secret" --base-url "$origin" \
            --channel stable --version "$1" --entry-point bin/brimvale-game.exe --notes-file "$notes" \
            "$work/releases/$1" >"$work/publish-$1.out" 2>"$work/publish-$1.err" || fail "publish $1"
    else
        "$wine" "$bin/brimvale-dist.exe" publish --root "$(winpath "$site")" \
            --secret-key "$(winpath "$secret")" --base-url "$origin" --channel stable \
            --version "$1" --entry-point bin/brimvale-game.exe --notes-file "$(winpath "$notes")" \
            "$(winpath "$work/releases/$1")" >"$work/publish-$1.out" 2>"$work/publish-$1.err" ||
            fail "publish $1 with brimvale-dist.exe"
    fi
    echo "release $1 published by the $2 brimvale-dist: ok"
}

# Every file of the release is installed with the same bytes, and nothing else is tracked.
expect_installed() { # VERSION
    expect_release_installed "$work/releases/$1" "$install_dir" "$1"
    [ "$(json "$state_file" d.entry_point)" = bin/brimvale-game.exe ] ||
        fail "install state's entry point: $(json "$state_file" d.entry_point)"
}

if [ -n "$linux_dist" ] && [ -x "$linux_dist" ]; then
    publish 1.0.0 linux
else
    echo "no Linux brimvale-dist${linux_dist:+ at $linux_dist}: brimvale-dist.exe publishes both releases"
    publish 1.0.0 windows
fi

# The launcher is pointed at the test backend through its settings, as a player would; a profile
# with a space and a letter beyond ASCII, and extra arguments, make the game's command line worth
# quoting.
mkdir -p "$data/config"
printf '{"server_url": "%s", "profile": "joueur é", "extra_args": ["--windowed", "--lang=en"]}' \
    "$origin" >"$data/config/launcher.json"

cli() { # OUTPUT COMMAND...
    local out=$1
    shift
    "$wine" "$bin/brimvale-cli.exe" --events "$@" >"$out" 2>>"$work/cli.err" </dev/null
}

cli "$work/install.out" check_update -- apply_update || fail "install: $(cat "$work/install.out")"
expect_installed 1.0.0
echo "install of 1.0.0 from nginx into the local application data folder: ok"

publish 1.1.0 windows
cli "$work/update.out" check_update -- apply_update -- check_update -- launch_game ||
    fail "update: $(cat "$work/update.out")"
plan=$(sed -n 1p "$work/update.out")
[ "$(json "$plan" 'd.actions.filter(a => a.kind === "patch").map(a => a.file.path).sort().join(" ")')" = \
    "bin/brimvale-game.exe data/world.pak" ] || fail "patched files: $plan"
[ "$(json "$plan" 'd.actions.filter(a => a.kind === "full").map(a => a.file.path).sort().join(" ")')" = \
    "README data/new-quest.dat" ] || fail "whole files: $plan"
[ "$(json "$plan" 'd.removed.join(" ")')" = "data/legacy.txt" ] || fail "removed: $plan"
grep -q '"GET /patches/' "$access_log" || fail "no patch was downloaded"
# hpatchz.exe ran once for each patched file.
[ "$(grep -c '"phase":"apply"' "$work/cli.err")" -eq 2 ] || fail "patches applied: $(grep -c '"phase":"apply"' "$work/cli.err")"
expect_installed 1.1.0
[ ! -e "$install_dir/data/legacy.txt" ] || fail "the dropped file is still there"
[ "$(json "$(sed -n 3p "$work/update.out")" d.up_to_date)" = true ] || fail "not up to date after the update"
echo "update to 1.1.0 through patches applied by hpatchz.exe: ok ($(json "$plan" d.download_bytes) of $(json "$plan" d.full_bytes) bytes)"

# The game got one argument for each of the launcher's, spaces and all, and runs in the install
# folder; the launcher reported the same command line with Windows paths.
launch="$data/config/client/joueur é/last-launch.json"
wait_for 30 test -s "$launch" || fail "the game did not start"
config_dir="$win_data\\config\\client\\joueur é"
expected=$(node -e 'console.log(JSON.stringify(process.argv.slice(1)))' -- -- "--config-dir=$config_dir" \
    "--profile=joueur é" --channel=stable --windowed --lang=en)
[ "$(json "$launch" d.args)" = "$expected" ] || fail "game arguments: $(json "$launch" d.args)"
[ "$(json "$launch" d.cwd)" = "$win_install_dir" ] || fail "game directory: $(json "$launch" d.cwd)"
started=$(sed -n 4p "$work/update.out")
[ "$(json "$started" 'd.command[0]')" = "$win_install_dir\\bin\\brimvale-game.exe" ] ||
    fail "program started: $(json "$started" 'd.command[0]')"
[ "$(json "$started" 'JSON.stringify(d.command.slice(1))')" = "$expected" ] ||
    fail "reported command line: $started"
echo "game started with its command line: ok"

"$wine" "$bin/brimvale-dist.exe" verify --root "$(winpath "$site")" --public-key "$(dev_key public)" \
    >"$work/verify.out" 2>"$work/verify.err" || fail "verify: $(cat "$work/verify.out")"
echo "published tree verifies: $(tail -n 1 "$work/verify.out")"
