#!/usr/bin/env bash
# Install benchmark: a fresh install through the launcher's own command path (check_update, then
# apply_update, in bench_install) against curl downloading the same files followed by sha256sum
# over them, both from nginx (scripts/serve) on a loopback port in the same run. The launcher runs
# twice, with and without the flush of every new file before its rename, to show what that costs.
#
#   bench/install.sh [LARGE_MIB [LARGE_COUNT [SMALL_COUNT]]]
#
# LARGE_MIB    size of the large release in MiB (default 1024)
# LARGE_COUNT  number of files it is split into (default 200)
# SMALL_COUNT  number of 4 KiB files of the small release (default 5000)
# $BENCH_ROUNDS    rounds of each measurement, the best time counts (default 1)
# $BENCH_BUILD_DIR Release build directory (default build/bench; configured and built here)
#
# Both sides start from nothing: an empty launcher data directory, an empty output directory.
# The served files are in the page cache, and `sync` runs before every measurement so no run pays
# for the writes of the one before.
set -euo pipefail
cd "$(dirname "$0")/.."

large_mib=${1:-1024}
large_count=${2:-200}
small_count=${3:-5000}
rounds=${BENCH_ROUNDS:-1}
build_dir=${BENCH_BUILD_DIR:-build/bench}
# The development key of tests/support/dev_key: bench_install signs with its secret half.
pubkey=$(sed -n 's/^public=//p' tests/support/dev_key)

for tool in cmake curl sha256sum python3 /usr/sbin/nginx; do
    command -v "$tool" >/dev/null || { echo "install.sh: $tool is missing" >&2; exit 1; }
done
quietly() { # COMMAND...: its output only when it fails
    local output
    output=$("$@" 2>&1) || { printf '%s\n' "$output" >&2; exit 1; }
}
quietly cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMVALE_BUILD_TESTS=OFF \
    -DBRIMVALE_BUILD_GUI=OFF -DBRIMVALE_PUBKEY="$pubkey"
quietly cmake --build "$build_dir" --target bench_install hpatchz -j2
bench=$(realpath "$build_dir/bin/bench_install")
resources=$(realpath "$build_dir/bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/brimvale-install-bench-XXXXXX")
cleanup() {
    scripts/serve --stop "$work/nginx" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"

# nginx cannot listen on port 0: take a free port from the kernel, retry if it is taken meanwhile.
for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    rm -rf "$work/nginx"
    if scripts/serve --lifetime 14400 --prefix "$work/nginx" "$work/www" "$port" >/dev/null 2>&1; then
        break
    fi
    [ "$attempt" -lt 5 ] || { echo "install.sh: nginx did not start" >&2; exit 1; }
done
origin=http://127.0.0.1:$port

echo "publishing ${large_mib} MiB in ${large_count} files and ${small_count} files of 4 KiB in $work"
"$bench" tree "$work/www" "$origin" large "$large_count" $((large_mib * 1024 * 1024)) >"$work/large.list"
"$bench" tree "$work/www" "$origin" small "$small_count" $((small_count * 4096)) >"$work/small.list"
for case in large small; do
    while read -r url sha _; do
        printf 'url = "%s"\noutput = "%s"\n' "$url" "$work/out/$sha"
    done <"$work/$case.list" >"$work/$case.curl"
    while read -r _ sha _; do
        printf '%s  %s\n' "$sha" "$sha"
    done <"$work/$case.list" >"$work/$case.sums"
done
# Warm the page cache so neither side pays for nginx reading the files from disk.
cat "$work/www/files"/* >/dev/null

fresh() {
    rm -rf "$work/data" "$work/out"
    mkdir -p "$work/out"
    sync
}
seconds() { # LOG COMMAND...: runs the command, its output to LOG, and prints its wall time
    local log=$1 start
    shift
    start=$EPOCHREALTIME
    "$@" >"$log"
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}
# Keeps the fastest time of NAME in best_NAME and that run's output in $work/NAME.best.
measure() { # NAME COMMAND...
    local name=$1 took var=best_$1
    shift
    fresh
    took=$(seconds "$work/$name.log" "$@")
    if [ -z "${!var}" ] || awk -v a="$took" -v b="${!var}" 'BEGIN { exit !(a < b) }'; then
        printf -v "$var" '%s' "$took"
        cp "$work/$name.log" "$work/$name.best"
    fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

peer() { # CASE: one curl process over one connection, then every digest checked
    curl -sS --fail --config "$work/$1.curl"
    (cd "$work/out" && sha256sum --quiet -c "$work/$1.sums")
}
ours() { # CASE flush|no-flush
    "$bench" install "$origin" "$1" "$work/data" "$resources" "$2"
}

report() { # CASE TITLE
    local case=$1
    best_peer= best_plain= best_flush=
    for _ in $(seq "$rounds"); do
        measure peer peer "$case"
        measure plain ours "$case" no-flush
        measure flush ours "$case" flush
    done
    fresh
    echo "$2"
    printf '  %-34s %9s s\n' "curl + sha256sum" "$best_peer"
    printf '  %-34s %9s s   ratio %s   (%s)\n' "launcher, no flush before rename" "$best_plain" \
        "$(ratio "$best_plain" "$best_peer")" "$(cat "$work/plain.best")"
    printf '  %-34s %9s s   ratio %s   (%s)\n' "launcher, flush before rename" "$best_flush" \
        "$(ratio "$best_flush" "$best_peer")" "$(cat "$work/flush.best")"
    awk -v f="$best_flush" -v p="$best_plain" \
        'BEGIN { printf "  flush before rename costs %.3f s (%+.0f%% over no flush)\n", f - p, (f - p) / p * 100 }'
}

report large "${large_mib} MiB in ${large_count} files:"
report small "${small_count} files of 4 KiB:"
