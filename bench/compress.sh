#!/usr/bin/env bash
# Compressed copies benchmark: what a first install downloads from a tree published with
# brimvale-dist, raw against compressed, for a mix of game data, and what compression costs the
# publish. The mix: compressible text and scripts (the generator of dist.sh plus this project's
# own sources), packs that are compressed already (noise), and executables (this project's
# Release programs and the system's shared libraries). The peer, in the same run, is the stock
# `zstd -19 --long=25 -T2` on each file with the same rule (a copy kept only when 5% smaller).
#
#   bench/compress.sh [DATA_MIB]          default 256 MiB of generated text and packs in all
#   $BENCH_BUILD_DIR                      Release build directory (default build/bench; configured
#                                         and built when needed)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

data_mib=${1:-256}
build_dir=${BENCH_BUILD_DIR:-build/bench}
for tool in zstd /usr/bin/time sha256sum; do
    command -v "$tool" >/dev/null || { echo "compress.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMVALE_BUILD_TESTS=OFF \
        -DBRIMVALE_BUILD_GUI=OFF >/dev/null
fi
if ! log=$(cmake --build "$build_dir" --target brimvale-dist brimvale-cli hpatchz bench_dist_data -j2 2>&1); then
    echo "$log" >&2
    exit 1
fi
bin=$(realpath "$build_dir/bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/brimvale-compress-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The release: text/ (generated game data and real sources), packs/ (noise), bin/ (programs).
mkdir -p game/text game/packs game/bin
"$bin/bench_dist_data" gen $((data_mib / 2)) 40 > /dev/null
mv gen/v1/* game/text/
(cd "$repo" && git ls-files -z src tools ui/lib ui/styles scripts | xargs -0 cat) > game/text/sources.txt
for i in $(seq 1 8); do
    head -c $((data_mib * 1048576 / 2 / 8)) /dev/urandom > "game/packs/pack$i.pak"
done
cp "$bin"/brimvale-dist "$bin"/brimvale-cli "$bin"/hpatchz game/bin/
for lib in libcrypto.so.3 libcurl.so.4 libzstd.so.1 libstdc++.so.6 libsqlite3.so.0 libLLVM-14.so.1; do
    path=/usr/lib/x86_64-linux-gnu/$lib
    if [ -f "$path" ]; then cp -L "$path" game/bin/; fi
done
"$bin/brimvale-dist" keygen --secret-key secret.key > public.key

# Runs a command under /usr/bin/time; leaves "wall_seconds cpu_seconds peak_MiB" in $measured
# and its standard output in the file out. The machine may be shared: CPU time is the steadier.
measure() {
    /usr/bin/time -f '%e %U %S %M' -o timing "$@" > out 2> errors || { cat errors >&2; exit 1; }
    measured=$(awk '{ printf "%.2f %.2f %.0f", $1, $2 + $3, $4 / 1024 }' timing)
}
publish() { # ROOT [OPTION...]
    local root=$1
    shift
    measure "$bin/brimvale-dist" publish --root "$root" --secret-key secret.key \
        --base-url https://cdn.example/brimvale --channel stable --version 1.0.0 "$@" game
}
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

publish plain --no-compress
plain_run=$measured
publish root
compressed_run=$measured
measure "$bin/brimvale-dist" verify --root root --public-key "$(cat public.key)"
verify_run=$measured

# Per part of the mix: raw bytes, and what a first install downloads (the copy where there is one).
declare -A raw down peer
peer_seconds=0
peer_cpu=0
peer_peak=0
while IFS= read -r -d '' file; do
    part=${file#game/}
    part=${part%%/*}
    size=$(stat -c %s "$file")
    sha=$(sha256sum "$file" | cut -c1-64)
    copy=root/files/$sha.zst
    got=$size
    if [ -f "$copy" ]; then got=$(stat -c %s "$copy"); fi
    raw[$part]=$(( ${raw[$part]:-0} + size ))
    down[$part]=$(( ${down[$part]:-0} + got ))
    measure zstd -q -f -19 --long=25 -T2 "$file" -o peer.zst
    read -r seconds cpu peak <<< "$measured"
    peer_seconds=$(awk -v a="$peer_seconds" -v b="$seconds" 'BEGIN { printf "%.2f", a + b }')
    peer_cpu=$(awk -v a="$peer_cpu" -v b="$cpu" 'BEGIN { printf "%.2f", a + b }')
    if [ "$peak" -gt "$peer_peak" ]; then peer_peak=$peak; fi
    zsize=$(stat -c %s peer.zst)
    if [ $((zsize * 20)) -gt $((size * 19)) ]; then zsize=$size; fi
    peer[$part]=$(( ${peer[$part]:-0} + zsize ))
done < <(find game -type f -print0 | sort -z)

read -r plain_s plain_cpu plain_peak <<< "$plain_run"
read -r comp_s comp_cpu comp_peak <<< "$compressed_run"
read -r verify_s verify_cpu verify_peak <<< "$verify_run"

row() { printf '%-46s %10s %12s %12s %8s\n' "$@"; }
echo "first install of $(find game -type f | wc -l) files"
row "part of the release" "raw MiB" "download MiB" "zstd -19 MiB" "ratio"
total_raw=0 total_down=0 total_peer=0
for part in text packs bin; do
    row "$part" "$(mib "${raw[$part]}")" "$(mib "${down[$part]}")" "$(mib "${peer[$part]}")" \
        "$(awk -v a="${down[$part]}" -v b="${raw[$part]}" 'BEGIN { printf "%.3f", a / b }')"
    total_raw=$((total_raw + raw[$part]))
    total_down=$((total_down + down[$part]))
    total_peer=$((total_peer + peer[$part]))
done
row "all" "$(mib "$total_raw")" "$(mib "$total_down")" "$(mib "$total_peer")" \
    "$(awk -v a="$total_down" -v b="$total_raw" 'BEGIN { printf "%.3f", a / b }')"
echo
row2() { printf '%-46s %8s %8s %9s\n' "$@"; }
row2 "step" "wall s" "cpu s" "peak MiB"
row2 "publish --no-compress (hash, store)" "$plain_s" "$plain_cpu" "$plain_peak"
row2 "publish with compressed copies" "$comp_s" "$comp_cpu" "$comp_peak"
row2 "verify (every copy decompressed)" "$verify_s" "$verify_cpu" "$verify_peak"
row2 "zstd -19 --long=25 -T2 on each file" "$peer_seconds" "$peer_cpu" "$peer_peak"
