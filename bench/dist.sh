#!/usr/bin/env bash
# Publishing benchmark: brimvale-dist publishes a release of 200 files (1 GiB by default), then a
# release in which 10% of the files changed slightly, and verifies the tree. The patches it made
# are compared with the stock `zstd --patch-from --long=N -19` on the same file pairs, in the same
# run (N: the window that covers both versions, as brimvale-dist picks it; two threads for both).
# Compressed copies of whole files are left out (--no-compress): bench/compress.sh measures them.
#
#   bench/dist.sh [TOTAL_MIB] [FILES]     default 1024 MiB in 200 files; e.g. 128 for a quick run
#   $BENCH_BUILD_DIR                      Release build directory (default build/bench; configured
#                                         and built when needed)
set -euo pipefail
cd "$(dirname "$0")/.."

total_mib=${1:-1024}
files=${2:-200}
build_dir=${BENCH_BUILD_DIR:-build/bench}
for tool in zstd /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "dist.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMVALE_BUILD_TESTS=OFF \
        -DBRIMVALE_BUILD_GUI=OFF >/dev/null
fi
if ! log=$(cmake --build "$build_dir" --target brimvale-dist bench_dist_data -j2 2>&1); then
    echo "$log" >&2
    exit 1
fi
dist=$(realpath "$build_dir/bin/brimvale-dist")
generate=$(realpath "$build_dir/bin/bench_dist_data")

work=$(mktemp -d "${TMPDIR:-/tmp}/brimvale-dist-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$generate" release "$total_mib" "$files" > changed.txt
"$dist" keygen --secret-key secret.key > public.key

# Runs a command under /usr/bin/time; leaves "wall_seconds cpu_seconds peak_MiB" in $measured.
# The machine may be shared: CPU time (user + system) is the steadier figure to compare.
measure() {
    /usr/bin/time -f '%e %U %S %M' -o timing "$@" > /dev/null 2> errors || { cat errors >&2; exit 1; }
    measured=$(awk '{ printf "%.2f %.2f %.0f", $1, $2 + $3, $4 / 1024 }' timing)
}
publish() { # ROOT VERSION DIR [OPTION...], measured
    local root=$1 version=$2 release=$3
    shift 3
    measure "$dist" publish --root "$root" --secret-key secret.key --base-url https://cdn.example/brimvale \
        --channel stable --version "$version" --no-compress "$@" "$release"
}
bytes() { find "$@" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

publish root 1.0.0 release/v1
first=$measured
# The same second release without patches, from a hard-linked copy of the tree, separates the
# cost of hashing and storing from the cost of making patches.
cp -al root plain
publish plain 1.1.0 release/v2 --patch-history 0
plain_run=$measured
publish root 1.1.0 release/v2
second=$measured
measure "$dist" verify --root root --public-key "$(cat public.key)"
verified=$measured

ours=$(bytes root/patches)
ours_count=$(find root/patches -type f | wc -l)

# The stock zstd command line on the same pairs, with the same level, window and threads.
mkdir peer
peer_seconds=0
peer_cpu=0
peer_peak=0
changed_bytes=0
while read -r name; do
    old=release/v1/$name
    new=release/v2/$name
    span=$(( $(stat -c %s "$old") + $(stat -c %s "$new") ))
    window=10
    while [ $((1 << window)) -lt "$span" ] && [ "$window" -lt 31 ]; do window=$((window + 1)); done
    measure zstd -q -f -19 -T2 --long="$window" --patch-from="$old" "$new" -o "peer/$(basename "$name").zst"
    read -r seconds cpu peak <<< "$measured"
    peer_seconds=$(awk -v a="$peer_seconds" -v b="$seconds" 'BEGIN { printf "%.2f", a + b }')
    peer_cpu=$(awk -v a="$peer_cpu" -v b="$cpu" 'BEGIN { printf "%.2f", a + b }')
    if [ "$peak" -gt "$peer_peak" ]; then peer_peak=$peak; fi
    changed_bytes=$((changed_bytes + $(stat -c %s "$new")))
done < changed.txt
peer=$(bytes peer)
peer_count=$(find peer -type f | wc -l)

read -r first_s first_cpu first_peak <<< "$first"
read -r plain_s plain_cpu plain_peak <<< "$plain_run"
read -r second_s second_cpu second_peak <<< "$second"
read -r verify_s verify_cpu verify_peak <<< "$verified"
diff_s=$(awk -v a="$second_s" -v b="$plain_s" 'BEGIN { printf "%.2f", a - b }')
diff_cpu=$(awk -v a="$second_cpu" -v b="$plain_cpu" 'BEGIN { printf "%.2f", a - b }')

row() { printf '%-54s %8s %8s %9s\n' "$@"; }
echo "release: $(mib "$(bytes release/v1)") MiB in $files files; second release changes" \
    "$(wc -l < changed.txt) files ($(mib "$changed_bytes") MiB)"
row "step" "wall s" "cpu s" "peak MiB"
row "publish 1.0.0 (hash, store)" "$first_s" "$first_cpu" "$first_peak"
row "publish 1.1.0 without patches (hash, store)" "$plain_s" "$plain_cpu" "$plain_peak"
row "publish 1.1.0 with patches" "$second_s" "$second_cpu" "$second_peak"
row "  of which making and proving patches" "$diff_s" "$diff_cpu" ""
row "verify the tree (every file, every patch applied)" "$verify_s" "$verify_cpu" "$verify_peak"
row "zstd --patch-from --long=N -19 -T2, same pairs" "$peer_seconds" "$peer_cpu" "$peer_peak"
echo
printf '%-54s %6s %12s\n' "patches for the changed files" "count" "bytes"
printf '%-54s %6s %12s\n' "brimvale-dist (libzstd -19, long matching, 2 threads)" "$ours_count" "$ours"
printf '%-54s %6s %12s\n' "zstd --patch-from --long=N -19 -T2" "$peer_count" "$peer"
printf '%-54s %6s %12s\n' "whole changed files" "$(wc -l < changed.txt)" "$changed_bytes"
awk -v a="$ours" -v b="$peer" 'BEGIN { if (b > 0) printf "patch bytes, brimvale-dist / zstd: %.3f\n", a / b }'
