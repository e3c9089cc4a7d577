#!/usr/bin/env bash
# Compressed copies benchmark: what a first install downloads from a tree published with
# brimvale-dist, raw against compressed, for a mix of game data, and what compression costs the
# publish. The mix: compressible text and scripts (the generator of dist.sh plus this project's
# own sources), packs that are compressed already (noise), and executables (this project's
# Release programs and the system's shared libraries). The peer, in the same run, is the stock
# `zstd -19 --long=25 -T2` on each file with the same rule (a copy kept only when 5% smaller).
# Then a first install by brimvale-cli of the release from nginx, from the tree with copies and
# from the one without: on loopback, and through a slow link (nginx's limit_rate, which holds each
# connection to the rate; the launcher opens up to 8).
#
#   bench/compress.sh [DATA_MIB]          default 256 MiB of generated text and packs in all
#   $BENCH_LINK_MBIT                      the slow link's rate per connection (default 100 Mbit/s)
#   $BENCH_BUILD_DIR                      Release build directory (default build/bench; configured
#                                         and built here)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

data_mib=${1:-256}
link_mbit=${BENCH_LINK_MBIT:-100}
build_dir=${BENCH_BUILD_DIR:-build/bench}
# The development key of tests/support/dev_key: the installed release is signed with its seed.
pubkey=$(sed -n 's/^public=//p' tests/support/dev_key)
for tool in zstd /usr/bin/time sha256sum node /usr/sbin/nginx; do
    command -v "$tool" >/dev/null || { echo "compress.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

if ! log=$(cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMVALE_BUILD_TESTS=OFF \
    -DBRIMVALE_BUILD_GUI=OFF -DBRIMVALE_PUBKEY="$pubkey" 2>&1); then
    echo "$log" >&2
    exit 1
fi
if ! log=$(cmake --build "$build_dir" --target brimvale-dist brimvale-cli hpatchz bench_dist_data -j2 2>&1); then
    echo "$log" >&2
    exit 1
fi
bin=$(realpath "$build_dir/bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/brimvale-compress-bench-XXXXXX")
stop_server() {
    if [ -f "$work/nginx/nginx.pid" ]; then
        "$repo/scripts/serve" --stop "$work/nginx" >/dev/null 2>&1 || true
    fi
}
trap 'stop_server; rm -rf "$work"' EXIT
cd "$work"
# The trees name the server they are served from; every install below is served on this port.
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
                    console.log(s.address().port); s.close(); });')
origin=http://127.0.0.1:$port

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
(umask 077 && sed -n 's/^seed=//p' "$repo/tests/support/dev_key" > secret.key)
printf '%s\n' "$pubkey" > public.key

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
        --base-url "$origin" --channel stable --version 1.0.0 "$@" game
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

# First installs from nothing, each in a home of its own: on loopback, then through the slow link.
rate=$((link_mbit * 1000000 / 8))
install_from() { # TREE [SERVE ARGUMENT...]
    local tree=$1 home
    shift
    stop_server
    rm -rf "$work/nginx"
    "$repo/scripts/serve" --lifetime 3600 --prefix "$work/nginx" "$@" "$work/$tree" "$port" >/dev/null 2>&1 ||
        { echo "compress.sh: nginx did not start on port $port" >&2; exit 1; }
    home=$(mktemp -d "$work/player-XXXXXX")
    mkdir -p "$home/data/Brimvale/config"
    printf '{"server_url": "%s"}' "$origin" > "$home/data/Brimvale/config/launcher.json"
    HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
        measure "$bin/brimvale-cli" update
    rm -rf "$home"
}
declare -A installed
install_from plain
installed[raw_loop]=$measured
install_from root
installed[comp_loop]=$measured
install_from plain --rate "$rate"
installed[raw_link]=$measured
install_from root --rate "$rate"
installed[comp_link]=$measured
stop_server

echo
row3() { printf '%-46s %8s %8s %9s %8s\n' "$@"; }
row3 "first install by brimvale-cli" "wall s" "cpu s" "peak MiB" "ratio"
for case in loop link; do
    read -r raw_s raw_cpu raw_peak <<< "${installed[raw_$case]}"
    read -r comp_s comp_cpu comp_peak <<< "${installed[comp_$case]}"
    where="loopback"
    if [ "$case" = link ]; then where="$link_mbit Mbit/s per connection"; fi
    row3 "raw files, $where" "$raw_s" "$raw_cpu" "$raw_peak" ""
    row3 "compressed copies, $where" "$comp_s" "$comp_cpu" "$comp_peak" \
        "$(awk -v a="$comp_s" -v b="$raw_s" 'BEGIN { printf "%.3f", a / b }')"
done
