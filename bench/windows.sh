#!/usr/bin/env bash
# Windows benchmark: brimvale-cli.exe under wine64 against brimvale-cli built for Linux with the
# same build settings, in the same run, on a release of many small files served by nginx
# (scripts/serve) on a loopback port: a fresh install (`update`), then `status` of the installed
# release (a check whose quick check looks at every file's size and time), then the start of
# each program alone (`get_state`), which the other two figures include.
#
#   bench/windows.sh [FILES]   default 2005 files of 4 KiB, 50 to a folder
#
# $BENCH_ROUNDS           rounds of each measurement; the median counts (default 3)
# $BENCH_LINUX_BUILD_DIR  Linux build directory (default build/bench-cli; configured and built here
#                         as the windows preset builds: Debug with -g1, the development key)
# $BENCH_WINDOWS_DIR      the windows preset's build directory (default build/windows; built here)
#
# The Windows programs keep their data in the preset's Wine prefix (its local application data
# folder), which is emptied before and after the run; the Linux ones in a private home.
#
# A quick run that proves the script works:
#   BENCH_ROUNDS=1 bench/windows.sh 200
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/support/lib.sh
source tests/support/lib.sh

files=${1:-2005}
rounds=${BENCH_ROUNDS:-3}
linux_build=${BENCH_LINUX_BUILD_DIR:-build/bench-cli}
windows_build=${BENCH_WINDOWS_DIR:-build/windows}
wine=/usr/lib/wine/wine64

require_programs cmake python3 /usr/sbin/nginx "$wine"
quietly() { # COMMAND...: its output only when it fails
    local output
    output=$("$@" 2>&1) || { printf '%s\n' "$output" >&2; exit 1; }
}
quietly cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DBRIMVALE_USE_TEST_KEY=ON -DBRIMVALE_BUILD_GUI=OFF \
    -DBRIMVALE_BUILD_TESTS=OFF
quietly cmake --build "$linux_build" --target brimvale-cli brimvale-dist hpatchz -j2
quietly cmake --preset windows
quietly cmake --build --preset windows --target brimvale-cli hpatchz
linux_bin=$(realpath "$linux_build/bin")
windows_bin=$(realpath "$windows_build/bin")
WINEPREFIX=$(realpath "$windows_build/wine")
export WINEPREFIX WINEDEBUG=-all
[ -f "$WINEPREFIX/system.reg" ] ||
    { echo "windows.sh: no Wine prefix at $WINEPREFIX (run ctest --preset windows once)" >&2; exit 1; }

new_work_dir
use_private_home "$work"
linux_data=$XDG_DATA_HOME/Brimvale
windows_data=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Brimvale
rm -rf "$windows_data"
at_exit rm -rf -- "$windows_data"
# Started once here, the wineserver stays up for the whole run, as for a player whose other
# Windows programs run.
at_exit "$(dirname "$wine")/wineserver" -k
"$wine" "$windows_bin/brimvale-cli.exe" get_state >/dev/null 2>&1

site=$work/site
mkdir -p "$site"
serve_tree "$site" "$work/nginx" 14400 || { cat "$work/nginx.out" >&2; exit 1; }
origin=http://127.0.0.1:$served_port

echo "publishing $files files of 4 KiB in $work"
python3 - "$work/release" "$files" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(2005)
for i in range(count):
    path = os.path.join(root, "data", "%02d" % (i // 50), "file-%04d.dat" % i) if i >= 5 else \
        os.path.join(root, "bin", "part-%d.bin" % i)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(rng.randbytes(4096))
EOF
(umask 077 && dev_key seed >"$work/secret.key")
quietly "$linux_bin/brimvale-dist" publish --root "$site" --secret-key "$work/secret.key" \
    --base-url "$origin" --channel stable --version 1.0.0 --entry-point bin/part-0.bin \
    "$work/release"
for data in "$linux_data" "$windows_data"; do
    mkdir -p "$data/config"
    printf '{"server_url": "%s"}' "$origin" >"$data/config/launcher.json"
done

now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }
median() { # VALUES...
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

linux_cli() { "$linux_bin/brimvale-cli" "$@"; }
windows_cli() { "$wine" "$windows_bin/brimvale-cli.exe" "$@"; }

# Times one command of a side and sets t; fails the benchmark when the command fails.
timed() { # SIDE VERB...
    local side=$1 start
    shift
    sync
    start=$(now)
    "${side}_cli" "$@" >"$work/$side.out" 2>"$work/$side.err" </dev/null ||
        { echo "windows.sh: $side $*: $(cat "$work/$side.out" "$work/$side.err")" >&2; exit 1; }
    t=$(since "$start")
}

declare -A install status start
for side in linux windows; do
    installs=() statuses=() starts=()
    for _ in $(seq "$rounds"); do
        data_var=${side}_data
        rm -rf "${!data_var:?}/client" "${!data_var:?}/cache"
        timed "$side" update
        installs+=("$t")
        timed "$side" status
        grep -q "up to date" "$work/$side.out" ||
            { echo "windows.sh: $side status: $(cat "$work/$side.out")" >&2; exit 1; }
        statuses+=("$t")
        timed "$side" get_state
        starts+=("$t")
    done
    install[$side]=$(median "${installs[@]}")
    status[$side]=$(median "${statuses[@]}")
    start[$side]=$(median "${starts[@]}")
done

echo "medians of $rounds round(s), $files files of 4 KiB"
printf '  %-34s %10s %10s %8s\n' "" "Linux" "wine64" "ratio"
row() { # TITLE LINUX WINDOWS
    printf '  %-34s %8s s %8s s %7sx\n' "$1" "$2" "$3" "$(ratio "$3" "$2")"
}
row "program start (get_state)" "${start[linux]}" "${start[windows]}"
row "install (update)" "${install[linux]}" "${install[windows]}"
row "status" "${status[linux]}" "${status[windows]}"
row "install beyond the program start" "$(minus "${install[linux]}" "${start[linux]}")" \
    "$(minus "${install[windows]}" "${start[windows]}")"
row "status beyond the program start" "$(minus "${status[linux]}" "${start[linux]}")" \
    "$(minus "${status[windows]}" "${start[windows]}")"
