#!/usr/bin/env bash
# Download benchmark: the launcher's Downloader against curl, both fetching the same files from
# nginx on a loopback port in the same run.
#
#   bench/download.sh [LARGE_MIB] [SMALL_COUNT]
#
# LARGE_MIB    size of the one large file in MiB (default 1024, or $BENCH_LARGE_MIB)
# SMALL_COUNT  number of 4 KiB files (default 5000, or $BENCH_SMALL_COUNT)
# $BENCH_ROUNDS rounds of each measurement, the best time counts (default 1)
# $BENCH_BUILD_DIR Release build directory (default build/bench; configured and built if needed)
#
# Large file: one fetch through Downloader (download, digest check) against curl writing the file
# followed by sha256sum. Small files: one Downloader fetching and verifying every file over its
# one connection, against one curl process fetching every URL over its one connection.
set -euo pipefail
cd "$(dirname "$0")/.."

large_mib=${1:-${BENCH_LARGE_MIB:-1024}}
small_count=${2:-${BENCH_SMALL_COUNT:-5000}}
rounds=${BENCH_ROUNDS:-1}
build_dir=${BENCH_BUILD_DIR:-build/bench}

if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMVALE_BUILD_TESTS=OFF \
        -DBRIMVALE_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build_dir" --target bench_download -j2 >/dev/null
bench=$(realpath "$build_dir/bin/bench_download")

work=$(mktemp -d "${TMPDIR:-/tmp}/brimvale-bench-XXXXXX")
nginx_pid=
cleanup() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# nginx workers may run as another user; they only need to read the served tree.
chmod 755 "$work"
mkdir -p "$work/www/small" "$work/nginx/logs" "$work/nginx/temp"

echo "preparing ${large_mib} MiB and ${small_count} x 4 KiB of random data in $work"
head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$work/www/large.bin"
head -c $((small_count * 4096)) /dev/urandom | split -b 4096 -a 6 -d - "$work/www/small/f"
chmod -R a+rX "$work/www"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"

cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    client_body_temp_path $work/nginx/temp/body;
    proxy_temp_path $work/nginx/temp/proxy;
    fastcgi_temp_path $work/nginx/temp/fastcgi;
    uwsgi_temp_path $work/nginx/temp/uwsgi;
    scgi_temp_path $work/nginx/temp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e stderr &
nginx_pid=$!
for _ in $(seq 100); do
    if curl -sf -o /dev/null "$base/large.bin" -r 0-0; then
        break
    fi
    sleep 0.1
done

# The lists: one for the large file, one for the small files; curl gets a config file.
large_sha=$(sha256sum "$work/www/large.bin" | cut -d' ' -f1)
echo "$base/large.bin $large_sha $((large_mib * 1024 * 1024))" >"$work/large.list"
(cd "$work/www/small" && sha256sum f*) | while read -r sha name; do
    echo "$base/small/$name $sha 4096"
done >"$work/small.list"
while read -r url _ _; do
    printf 'url = "%s"\noutput = "%s"\n' "$url" "$work/out/${url##*/}"
done <"$work/small.list" >"$work/small.curl"

seconds() { # runs a command, prints its wall time in seconds
    local start=$EPOCHREALTIME
    "$@" >/dev/null
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

ours_large() { "$bench" "$work/cache" "$work/large.list"; }
peer_large() {
    curl -sS --fail -o "$work/out/large.bin" "$base/large.bin"
    local sha
    sha=$(sha256sum "$work/out/large.bin" | cut -d' ' -f1)
    [ "$sha" = "$large_sha" ] || { echo "curl: digest mismatch" >&2; return 1; }
}
ours_small() { "$bench" "$work/cache" "$work/small.list"; }
peer_small() { curl -sS --fail --config "$work/small.curl"; }
fresh() { rm -rf "$work/cache" "$work/out"; mkdir -p "$work/out"; }

# Warm the page cache so neither side pays for nginx reading the files from disk.
cat "$work/www/large.bin" "$work/www/small"/* >/dev/null

ours_l= peer_l= ours_s= peer_s=
for _ in $(seq "$rounds"); do
    fresh; peer_l=$(best "$peer_l" "$(seconds peer_large)")
    fresh; ours_l=$(best "$ours_l" "$(seconds ours_large)")
    fresh; peer_s=$(best "$peer_s" "$(seconds peer_small)")
    fresh; ours_s=$(best "$ours_s" "$(seconds ours_small)")
done
fresh

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "large file, ${large_mib} MiB: Downloader ${ours_l} s, curl + sha256sum ${peer_l} s," \
    "ratio $(ratio "$ours_l" "$peer_l")"
echo "small files, ${small_count} x 4 KiB: Downloader ${ours_s} s, curl ${peer_s} s," \
    "ratio $(ratio "$ours_s" "$peer_s")"
