#!/usr/bin/env bash
# What a hostile patch can cost: hpatchz applying patches crafted to be as costly as their format
# lets them (bench_patch_cost writes them), against well-formed patches of the same output size
# and against `zstd -d --patch-from` (the peer of bench/hpatchz.sh), all in the same run. Every
# run passes the size expected of the output (--max-size, as the launcher does); every output is
# compared with the file it must be, and every refusal must leave no output.
#
#   bench/patch_cost.sh                 builds what it needs in $BENCH_BUILD_DIR (Release)
#   MIB=16 REPEAT=3                     output size of every patch; runs per row
#
# Columns: wall seconds (fastest run), CPU seconds of that run, its ratio to the well-formed
# patch of our format, and the peak resident memory of all runs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BENCH_BUILD_DIR:-build/bench}
mib=${MIB:-16}
repeat=${REPEAT:-3}
for tool in zstd /usr/bin/time cmake; do
    command -v "$tool" >/dev/null || { echo "patch_cost.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMVALE_BUILD_TESTS=OFF \
        -DBRIMVALE_BUILD_GUI=OFF >/dev/null
fi
if ! log=$(cmake --build "$build_dir" --target hpatchz brimvale-diff bench_patch_cost -j2 2>&1); then
    echo "$log" >&2
    exit 1
fi
hpatchz=$(realpath "$build_dir/bin/hpatchz")
diff_tool=$(realpath "$build_dir/bin/brimvale-diff")
craft=$(realpath "$build_dir/bin/bench_patch_cost")

work=$(mktemp -d "${TMPDIR:-/tmp}/patch-cost-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$craft" . "$mib"
"$diff_tool" old good.new good.bvp >/dev/null
zstd -q -f --patch-from=old --long=27 -19 good.new -o good.zst 2>/dev/null
size=$((mib * 1024 * 1024))

base=""
# measure NAME EXPECTED COMMAND...: EXPECTED is the file the output must equal, "refused", or
# "any" (the output is not compared).
measure() {
    local name=$1 expected=$2 best="" cpu="" peak=0 seconds user system kib status result
    shift 2
    for _ in $(seq "$repeat"); do
        rm -f out
        status=0
        /usr/bin/time -f '%e %U %S %M' -o timing "$@" >/dev/null 2>errors || status=$?
        if [ "$expected" = refused ]; then
            # /usr/bin/time adds its own line about the exit status.
            if [ "$status" -eq 0 ] || [ -e out ]; then
                echo "patch_cost.sh: $name was not refused cleanly" >&2
                exit 1
            fi
            result=$(grep -v '^Command exited' errors | head -n 1 | sed 's/^hpatchz: //; s/^zstd: //')
        else
            [ "$status" -eq 0 ] || { cat errors >&2; exit 1; }
            if [ "$expected" != any ] && ! cmp -s out "$expected"; then
                echo "patch_cost.sh: $name made a different file" >&2
                exit 1
            fi
            result=applied
        fi
        read -r seconds user system kib < <(tail -n 1 timing)
        if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$seconds
            cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
        fi
        if [ "$kib" -gt "$peak" ]; then peak=$kib; fi
    done
    [ -n "$base" ] || base=$best
    printf '%-42s %7s %6s %7s %8.1f  %s\n' "$name" "$best" "$cpu" \
        "$(awk -v a="$best" -v b="$base" 'BEGIN { printf "%.1fx", (b > 0 ? a / b : 0) }')" \
        "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "${result:0:60}"
}

echo "output $mib MiB; old $mib MiB; well-formed patches: ours $(stat -c %s good.bvp) bytes," \
    "zstd --patch-from -19 $(stat -c %s good.zst) bytes"
printf '%-42s %7s %6s %7s %8s  %s\n' "patch, applier (best of $repeat)" "wall s" "cpu s" "ratio" \
    "RSS MiB" "result"
hp() { measure "$1" "$2" "$hpatchz" --max-size="${4:-$size}" -f old "$3" out; }
hp "well-formed, ours: hpatchz" good.new good.bvp
hp "well-formed, zstd: hpatchz" good.new good.zst
measure "well-formed, zstd: zstd -d" good.new zstd -q -d -f --long=27 --patch-from=old good.zst -o out
hp "thrash (1-byte records, 2 blocks)" thrash.new thrash.bvp
hp "stride (1-byte records over all OLD)" stride.new stride.bvp
hp "windows (3 streams past 1 MiB windows)" windows.new windows.bvp
hp "wide (3 streams declaring 128 MiB)" refused wide.bvp
hp "zstd at the 128 MiB window: hpatchz" good.new zstd-max.zst
measure "zstd at the 128 MiB window: zstd -d" good.new \
    zstd -q -d -f --memory=128MB --patch-from=old zstd-max.zst -o out
hp "zstd declaring 2 GiB: hpatchz" refused zstd-2g.zst
measure "zstd declaring 2 GiB: zstd -d" good.new \
    zstd -q -d -f --memory=2048MB --patch-from=old zstd-2g.zst -o out
hp "zstd making 1 GiB: hpatchz" refused zstd-flood.zst
measure "zstd making 1 GiB: zstd -d" any zstd -q -d -f --patch-from=old zstd-flood.zst -o out
