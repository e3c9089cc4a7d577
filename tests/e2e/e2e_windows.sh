#!/usr/bin/env bash
# The Windows programs end to end under wine64: two releases published with brimvale-dist and
# served by nginx on this machine, installed and updated through patches by brimvale-cli.exe,
# and the demo game built for Windows started by it.
#
#   e2e_windows.sh WINDOWS_BIN_DIR DIST WINEPREFIX
#
# WINDOWS_BIN_DIR holds brimvale-cli.exe, hpatchz.exe and brimvale-demo-game.exe; DIST is the
# publisher to use: a Linux brimvale-dist, or brimvale-dist.exe, which runs under wine64 too.
# Exits 77 (skipped) when nginx or the publisher is missing.
set -euo pipefail

bin=$(realpath "$1")
dist=$2
export WINEPREFIX=$3 WINEDEBUG=-all
here=$(cd "$(dirname "$0")/../.." && pwd)
wine=/usr/lib/wine/wine64

[ -x /usr/sbin/nginx ] || { echo "nginx is not installed"; exit 77; }
[ -x "$dist" ] || { echo "no publisher at $dist (build brimvale-dist in the dev preset)"; exit 77; }

fail() {
    echo "FAIL: $*" >&2
    [ -f "${access_log:-}" ] && { echo "--- nginx access log ---" >&2; tail -n 20 "$access_log" >&2; }
    for log in "$work"/*.err; do
        [ -s "$log" ] && { echo "--- $log ---" >&2; tail -n 30 "$log" >&2; }
    done
    exit 1
}

wait_for() { # SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# A value out of a JSON document: json FILE_OR_TEXT EXPRESSION (JavaScript on `d`).
json() {
    node -e 'const fs = require("fs"); const t = process.argv[1];
             const d = JSON.parse(fs.existsSync(t) ? fs.readFileSync(t, "utf8") : t);
             const v = eval(process.argv[2]);
             process.stdout.write(typeof v === "string" ? v : JSON.stringify(v));' "$1" "$2"
}

work=$(mktemp -d)
nginx_prefix=$work/nginx
cleanup() {
    if [ -f "$nginx_prefix/nginx.pid" ]; then
        "$here/scripts/serve" --stop "$nginx_prefix" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'fail "timed out"' TERM

# The launcher's data lives in the local application data folder of the Wine prefix's user.
user=$(id -un)
local_app_data_windows="C:\\users\\$user\\AppData\\Local"
data=$WINEPREFIX/drive_c/users/$user/AppData/Local/Brimvale
rm -rf "$data"
install_dir=$data/client/stable
state_file=$install_dir/.brimvale-install.json

port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
                  console.log(s.address().port); s.close(); });')
origin=http://127.0.0.1:$port
site=$work/site
secret=$work/secret.key
(umask 077 && sed -n 's/^seed=//p' "$here/tests/support/dev_key" >"$secret")

# Two small releases: the game built for Windows, a large data file that changes a little (a
# patch), a file that goes, one that comes and a README that changes.
releases=$work/releases
mkdir -p "$releases/1.0.0/bin" "$releases/1.0.0/data"
cp "$bin/brimvale-demo-game.exe" "$releases/1.0.0/bin/brimvale-game.exe"
head -c 400000 /dev/urandom >"$releases/1.0.0/data/world.pak"
printf 'an old file\n' >"$releases/1.0.0/data/legacy.txt"
printf 'Brimvale 1.0.0\n' >"$releases/1.0.0/README"
cp -a "$releases/1.0.0" "$releases/1.1.0"
rm "$releases/1.1.0/data/legacy.txt"
printf 'a new quest' | dd of="$releases/1.1.0/data/world.pak" bs=1 seek=1000 conv=notrunc status=none
head -c 3000 /dev/urandom >"$releases/1.1.0/data/new-quest.dat"
printf 'Brimvale 1.1.0\n' >"$releases/1.1.0/README"

publish() { # VERSION
    local command=("$dist")
    [[ "$dist" == *.exe ]] && command=("$wine" "$dist")
    "${command[@]}" publish --root "$site" --secret-key "$secret" --base-url "$origin" \
        --channel stable --version "$1" --entry-point bin/brimvale-game.exe \
        "$releases/$1" >"$work/publish-$1.out" 2>"$work/publish-$1.err" || fail "publish $1"
}

# Every file of the release is installed with the same bytes, and nothing else is tracked.
expect_installed() { # VERSION
    local release=$releases/$1
    [ "$(json "$state_file" d.version)" = "$1" ] || fail "install state names $(json "$state_file" d.version)"
    while IFS= read -r -d '' file; do
        local path=${file#"$release"/}
        cmp -s "$file" "$install_dir/$path" || fail "$path differs from release $1"
    done < <(find "$release" -type f -print0)
    local tracked released
    tracked=$(json "$state_file" 'Object.keys(d.files).length')
    released=$(find "$release" -type f | wc -l)
    [ "$tracked" -eq "$released" ] || fail "tracked $tracked files, release $1 has $released"
}

publish 1.0.0
"$here/scripts/serve" --prefix "$nginx_prefix" --lifetime 600 "$site" "$port" >"$work/serve.out" 2>&1 ||
    fail "nginx did not start: $(cat "$work/serve.out")"
access_log=$nginx_prefix/access.log

mkdir -p "$data/config"
printf '{"server_url": "%s"}' "$origin" >"$data/config/launcher.json"

cli() {
    "$wine" "$bin/brimvale-cli.exe" "$@" 2>>"$work/cli.err" </dev/null
}

cli check_update -- apply_update >"$work/install.out" || fail "install: $(cat "$work/install.out")"
expect_installed 1.0.0
echo "install of 1.0.0 from nginx: ok"

publish 1.1.0
cli check_update -- apply_update >"$work/update.out" || fail "update: $(cat "$work/update.out")"
plan=$(head -n 1 "$work/update.out")
[ "$(json "$plan" 'd.actions.filter(a => a.kind === "patch").map(a => a.file.path).join(" ")')" = \
    "data/world.pak" ] || fail "patched files: $plan"
grep -q '"GET /patches/' "$access_log" || fail "no patch was downloaded"
expect_installed 1.1.0
[ ! -e "$install_dir/data/legacy.txt" ] || fail "the dropped file is still there"
[ "$(json "$(cli check_update)" d.up_to_date)" = true ] || fail "not up to date after the update"
echo "update to 1.1.0 through a patch applied by hpatchz.exe: ok"

cli launch_game >"$work/launch.out" || fail "launch: $(cat "$work/launch.out")"
launch=$data/config/client/default/last-launch.json
wait_for 30 test -s "$launch" || fail "the game did not start"
config_windows="$local_app_data_windows\\Brimvale\\config\\client\\default"
expected=$(node -e 'process.stdout.write(JSON.stringify(["--", "--config-dir=" + process.argv[1],
                    "--profile=default", "--channel=stable"]))' "$config_windows")
[ "$(json "$launch" d.args)" = "$expected" ] || fail "game arguments: $(json "$launch" d.args)"
[ "$(json "$launch" d.cwd)" = "$local_app_data_windows\\Brimvale\\client\\stable" ] ||
    fail "game directory: $(json "$launch" d.cwd)"
echo "the Windows game started with its command line: ok"
