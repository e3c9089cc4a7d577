#!/usr/bin/env bash
# Install benchmark: a fresh, durable install through the launcher's own command path
# (check_update, then apply_update with every file flushed before it is put in place, in
# bench_install) against curl downloading the same files followed by one digest pass over them,
# both from nginx (scripts/serve) on a loopback port in the same run.
#
#   bench/install.sh [LARGE_MIB [LARGE_COUNT [SMALL_COUNT]]]
#
# LARGE_MIB    size of the large release in MiB (default 1024)
# LARGE_COUNT  number of files it is split into (default 200)
# SMALL_COUNT  number of 4 KiB files of the small release and of the delayed one (default 5000)
# $BENCH_TINY_COUNTS  file counts of the 1 KiB releases, timed per file (default "1000 10000 50000")
# $BENCH_DELAY_MS     delay added to every request of the delayed case (default 20)
# $BENCH_CASES        which cases run, of "large small tiny delayed" (default all four)
# $BENCH_ROUNDS       rounds of each measurement; the median counts (default 3)
# $BENCH_BUILD_DIR    Release build directory (default build/bench; configured and built here)
#
# The cases:
#   large, small  the launcher against one curl process over one connection, then one
#                 `openssl dgst -sha256` over the files (it uses the CPU's SHA instructions, as the
#                 launcher does) and, as a second column, `sha256sum -c`; the launcher's peak RSS
#                 (GNU time) beside that of a launcher set up but idle
#   tiny          the same for each count of 1 KiB files, as time per file
#   delayed       SMALL_COUNT files of 4 KiB through bench/delay_proxy.py, which adds
#                 $BENCH_DELAY_MS to every request and to every new connection (at least that
#                 long: on a loaded machine the proxy's timers fire late), against
#                 `curl --parallel --parallel-max 8` + openssl
#
# Both sides start from nothing: an empty launcher data directory, an empty output directory.
# The served files are in the page cache, and `sync` runs before every measurement so no run pays
# for the writes of the one before. The peer downloads once per round; both digest passes then
# read what it wrote, each timed on its own and added to the download's time.
#
# A quick run that proves the script works:
#   BENCH_ROUNDS=1 BENCH_TINY_COUNTS="100 1000" bench/install.sh 16 20 500
set -euo pipefail
cd "$(dirname "$0")/.."

large_mib=${1:-1024}
large_count=${2:-200}
small_count=${3:-5000}
tiny_counts=${BENCH_TINY_COUNTS:-1000 10000 50000}
delay_ms=${BENCH_DELAY_MS:-20}
cases=${BENCH_CASES:-large small tiny delayed}
rounds=${BENCH_ROUNDS:-3}
build_dir=${BENCH_BUILD_DIR:-build/bench}
# The development key of tests/support/dev_key: bench_install signs with its secret half.
pubkey=$(sed -n 's/^public=//p' tests/support/dev_key)

for tool in cmake curl openssl sha256sum python3 /usr/sbin/nginx /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "install.sh: $tool is missing" >&2; exit 1; }
done
wants() { [[ " $cases " == *" $1 "* ]]; }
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
proxy_pid=
cleanup() {
    if [ -n "$proxy_pid" ]; then
        kill "$proxy_pid" 2>/dev/null || true
        wait "$proxy_pid" 2>/dev/null || true
    fi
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

# The delayed case reaches nginx through the proxy: its manifest's addresses name the proxy.
proxy_origin=
if wants delayed; then
    python3 bench/delay_proxy.py "$port" "$delay_ms" 14400 >"$work/proxy.port" &
    proxy_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/proxy.port" ] && break
        sleep 0.1
    done
    proxy_port=$(head -n 1 "$work/proxy.port")
    [ -n "$proxy_port" ] || { echo "install.sh: the delaying proxy did not start" >&2; exit 1; }
    proxy_origin=http://127.0.0.1:$proxy_port
fi

publish() { # CASE ORIGIN COUNT BYTES
    "$bench" tree "$work/www" "$2" "$1" "$3" "$4" >"$work/$1.list"
    while read -r url sha _; do
        printf 'url = "%s"\noutput = "%s"\n' "$url" "$work/out/$sha"
    done <"$work/$1.list" >"$work/$1.curl"
    while read -r _ sha _; do
        printf '%s  %s\n' "$sha" "$sha"
    done <"$work/$1.list" >"$work/$1.sums"
}
echo "publishing the releases in $work"
wants large && publish large "$origin" "$large_count" $((large_mib * 1024 * 1024))
wants small && publish small "$origin" "$small_count" $((small_count * 4096))
if wants tiny; then
    for count in $tiny_counts; do
        publish "tiny$count" "$origin" "$count" $((count * 1024))
    done
fi
wants delayed && publish delayed "$proxy_origin" "$small_count" $((small_count * 4096))
# Warm the page cache so neither side pays for nginx reading the files from disk.
find "$work/www/files" -type f -print0 | xargs -0 cat >/dev/null

fresh() {
    rm -rf "$work/data" "$work/out"
    mkdir -p "$work/out"
    sync
}
now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }
median() { # VALUES...
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
per_file_ms() { awk -v t="$1" -v n="$2" 'BEGIN { printf "%.3f", t / n * 1000 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# One openssl process (xargs splits only a list too long for one command line) over every file,
# each digest compared with the file's name, which is its expected digest.
openssl_check() { # COUNT
    (cd "$work/out" && find . -type f -printf '%P\0' | xargs -0 openssl dgst -sha256 -r) |
        awk -v want="$1" '{ name = $2; sub(/^\*/, "", name); if ($1 != name) bad++; n++ }
            END { if (bad > 0 || n != want) { print "digest check failed" > "/dev/stderr"; exit 1 } }'
}

# One round of the peer: sets t_curl, t_openssl, t_sha256sum.
peer_round() { # CASE COUNT [CURL ARGS...]
    local case=$1 count=$2 start
    shift 2
    fresh
    start=$(now)
    curl -sS --no-progress-meter --fail "$@" --config "$work/$case.curl"
    t_curl=$(since "$start")
    start=$(now)
    openssl_check "$count"
    t_openssl=$(since "$start")
    start=$(now)
    (cd "$work/out" && sha256sum --quiet -c "$work/$case.sums")
    t_sha256sum=$(since "$start")
}

# One round of the launcher: sets t_ours and rss_ours (peak resident set, KiB).
ours_round() { # CASE ORIGIN
    local start
    fresh
    start=$(now)
    /usr/bin/time -f %M -o "$work/rss" "$bench" install "$2" "$1" "$work/data" "$resources" flush \
        >"$work/ours.log"
    t_ours=$(since "$start")
    rss_ours=$(cat "$work/rss")
}

# Runs the rounds of CASE and sets the medians m_peer (curl + openssl), m_sum (curl + sha256sum),
# m_ours and m_rss.
measure() { # CASE COUNT ORIGIN [CURL ARGS...]
    local case=$1 count=$2 where=$3
    shift 3
    local peer=() sums=() ours=() rss=()
    for _ in $(seq "$rounds"); do
        peer_round "$case" "$count" "$@"
        peer+=("$(awk -v a="$t_curl" -v b="$t_openssl" 'BEGIN { print a + b }')")
        sums+=("$(awk -v a="$t_curl" -v b="$t_sha256sum" 'BEGIN { print a + b }')")
        ours_round "$case" "$where"
        ours+=("$t_ours")
        rss+=("$rss_ours")
    done
    m_peer=$(median "${peer[@]}")
    m_sum=$(median "${sums[@]}")
    m_ours=$(median "${ours[@]}")
    m_rss=$(median "${rss[@]}")
    fresh
}

idle_rss() {
    fresh
    /usr/bin/time -f %M -o "$work/rss" "$bench" idle "$origin" large "$work/data" "$resources" >/dev/null
    cat "$work/rss"
}

echo "medians of $rounds round(s); the launcher installs durably (every file flushed before its rename)"
if wants large || wants small; then
    idle=$(idle_rss)
    echo "launcher idle: peak RSS $(mib "$idle") MiB"
fi
report_whole() { # CASE COUNT TITLE
    measure "$1" "$2" "$origin"
    echo
    echo "$3:"
    printf '  %-44s %9s s\n' "curl (one connection) + openssl dgst -sha256" "$m_peer"
    printf '  %-44s %9s s\n' "curl (one connection) + sha256sum" "$m_sum"
    printf '  %-44s %9s s   %s x curl+openssl   %s x curl+sha256sum\n' "launcher" "$m_ours" \
        "$(ratio "$m_ours" "$m_peer")" "$(ratio "$m_ours" "$m_sum")"
    printf '  %-44s %9s MiB (idle %s MiB, +%s MiB)\n' "launcher peak RSS" "$(mib "$m_rss")" \
        "$(mib "$idle")" "$(awk -v a="$m_rss" -v b="$idle" 'BEGIN { printf "%.1f", (a - b) / 1024 }')"
}
wants large && report_whole large "$large_count" "${large_mib} MiB in ${large_count} files"
wants small && report_whole small "$small_count" "${small_count} files of 4 KiB"

if wants tiny; then
    echo
    echo "1 KiB files, time per file:"
    printf '  %8s %16s %16s %16s %7s\n' files "curl+openssl" "curl+sha256sum" launcher ratio
    for count in $tiny_counts; do
        measure "tiny$count" "$count" "$origin"
        printf '  %8s %13s ms %13s ms %13s ms %7s\n' "$count" "$(per_file_ms "$m_peer" "$count")" \
            "$(per_file_ms "$m_sum" "$count")" "$(per_file_ms "$m_ours" "$count")" \
            "$(ratio "$m_ours" "$m_peer")"
    done
fi

if wants delayed; then
    measure delayed "$small_count" "$proxy_origin" --parallel --parallel-max 8
    echo
    echo "${small_count} files of 4 KiB, ${delay_ms} ms added to every request:"
    printf '  %-44s %9s s\n' "curl --parallel --parallel-max 8 + openssl" "$m_peer"
    printf '  %-44s %9s s   %s x curl+openssl\n' "launcher" "$m_ours" "$(ratio "$m_ours" "$m_peer")"
fi
