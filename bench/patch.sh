#!/usr/bin/env bash
# Patch benchmark: our patch format (brimvale-diff makes, hpatchz applies) against bsdiff/bspatch,
# `xdelta3 -9` and `zstd --patch-from --long -19`, all in the same run, on pairs of consecutive
# releases of public binaries (bench/patch-corpus.sh downloads them into build/patch-corpus, once)
# and a synthetic game-data pair (an archive with inserted, overwritten and moved blocks).
# For each pair and tool: the patch size as % of NEW, the time to make it (wall and CPU seconds),
# the time to apply it and the peak resident memory of applying. Every result is compared with
# NEW byte for byte.
#
#   bench/patch.sh [--no-large] [PAIR...]   --no-large: skip the chromium pair; PAIR: names of
#                                           pairs under build/patch-corpus (default: all)
#   $BENCH_BUILD_DIR                        Release build directory (default build/bench)
#   $GAME_MIB                               size of the synthetic archive (default 256)
#   $THREADS                                brimvale-diff thread counts to run (default "1 2")
#   $SKIP_BSDIFF=1                          leave bsdiff out (it needs ~17 bytes of memory per
#                                           byte of OLD and tens of minutes on large pairs)
set -euo pipefail
cd "$(dirname "$0")/.."

large=()
if [ "${1:-}" = "--no-large" ]; then
    large=(--no-large)
    shift
fi
build_dir=${BENCH_BUILD_DIR:-build/bench}
game_mib=${GAME_MIB:-256}
for tool in zstd bsdiff bspatch xdelta3 openssl npm apt-get /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "patch.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMVALE_BUILD_TESTS=OFF \
        -DBRIMVALE_BUILD_GUI=OFF >/dev/null
fi
if ! log=$(cmake --build "$build_dir" --target brimvale-diff hpatchz -j2 2>&1); then
    echo "$log" >&2
    exit 1
fi
diff_tool=$(realpath "$build_dir/bin/brimvale-diff")
hpatchz=$(realpath "$build_dir/bin/hpatchz")

bench/patch-corpus.sh "${large[@]}" 2>/dev/null
corpus=$(realpath build/patch-corpus)

# The synthetic game-data pair: an archive of entries, half incompressible (packed textures and
# sounds), half text-like (tables, scripts); the new version inserts entries, overwrites some in
# place and moves a few to other places.
game=$corpus/game-data
if [ ! -s "$game/new" ]; then
    mkdir -p "$game"
    noise() { # SEED BYTES
        head -c "$2" /dev/zero |
            openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$1")" -iv 0 2>/dev/null
    }
    table() { # SEED BYTES
        awk -v n="$2" -v s="$1" 'BEGIN {
            srand(s)
            for (i = 1; n > 0; ++i) {
                line = sprintf("item %d: weight %d, value %d, flags 0x%x\n", i,
                               int(rand() * 100), int(rand() * 5000), int(rand() * 65536))
                if (length(line) > n) line = substr(line, 1, n)
                printf "%s", line
                n -= length(line)
            }
        }'
    }
    entry=$((4 * 1024 * 1024))
    entries=$((game_mib / 4))
    rm -rf "$game/entries"
    mkdir -p "$game/entries"
    for i in $(seq 1 "$entries"); do
        if [ $((i % 2)) = 0 ]; then noise "$i" "$entry"; else table "$i" "$entry"; fi > "$game/entries/$i"
    done
    seq 1 "$entries" | while read -r i; do cat "$game/entries/$i"; done > "$game/old"
    {
        for i in $(seq 1 "$entries"); do
            case $((i % 16)) in
            3) ;;                                              # moved to the end (below)
            5) noise $((1000 + i)) $((entry / 4)); cat "$game/entries/$i" ;; # inserted before
            9) head -c $((entry / 2)) "$game/entries/$i"         # half overwritten in place
               noise $((2000 + i)) $((entry / 2)) ;;
            *) cat "$game/entries/$i" ;;
            esac
        done
        for i in $(seq 1 "$entries"); do
            if [ $((i % 16)) = 3 ]; then cat "$game/entries/$i"; fi
        done
    } > "$game/new"
    rm -rf "$game/entries"
    echo "synthetic archive of $entries entries of 4 MiB: inserted, overwritten and moved" > "$game/about"
fi

pairs=("$@")
if [ ${#pairs[@]} = 0 ]; then
    pairs=(esbuild-go jsc-native-lib swc-native-lib biome-rust game-data)
    [ ${#large[@]} = 0 ] && pairs+=(chromium)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/patch-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a command under /usr/bin/time; leaves "wall cpu peak_MiB" in $measured.
measure() {
    local wall user system kib
    /usr/bin/time -f '%e %U %S %M' -o "$work/timing" "$@" >/dev/null 2>"$work/errors" ||
        { cat "$work/errors" >&2; return 1; }
    read -r wall user system kib < "$work/timing"
    measured=$(awk -v w="$wall" -v u="$user" -v s="$system" -v k="$kib" \
        'BEGIN { printf "%.2f %.2f %.1f", w, u + s, k / 1024 }')
}

row() { # PAIR TOOL PATCH MAKE_MEASURED APPLY_MEASURED
    local size new_size make_wall make_cpu make_mib apply_wall apply_cpu apply_mib
    size=$(stat -c %s "$3")
    new_size=$(stat -c %s "$corpus/$1/new")
    read -r make_wall make_cpu make_mib <<< "$4"
    read -r apply_wall apply_cpu apply_mib <<< "$5"
    printf '%-15s %-22s %11s %8s %9s %9s %9s %9s %9s %9s\n' "$1" "$2" "$size" \
        "$(awk -v a="$size" -v b="$new_size" 'BEGIN { printf "%.2f", b ? 100 * a / b : 0 }')" \
        "$make_wall" "$make_cpu" "$make_mib" "$apply_wall" "$apply_cpu" "$apply_mib"
}

check() { # OUT NEW TOOL
    cmp -s "$1" "$2" || { echo "patch.sh: $3 produced a different file" >&2; exit 1; }
    rm -f "$1"
}

printf '%-15s %-22s %11s %8s %9s %9s %9s %9s %9s %9s\n' pair tool "patch B" "% new" \
    "make s" "make cpu" "make MiB" "apply s" "apply cpu" "apply MiB"
for pair in "${pairs[@]}"; do
    old=$corpus/$pair/old
    new=$corpus/$pair/new
    [ -s "$old" ] && [ -s "$new" ] || { echo "patch.sh: no pair $pair" >&2; exit 1; }
    both=$(( $(stat -c %s "$old") + $(stat -c %s "$new") ))
    long=10
    while [ $((1 << long)) -lt "$both" ] && [ "$long" -lt 31 ]; do long=$((long + 1)); done
    old_bytes=$(stat -c %s "$old")
    # xdelta3 looks for matches in a source window of this size; the whole old file at most.
    source_window=$(( old_bytes < (1 << 31) ? old_bytes : (1 << 31) ))
    [ "$source_window" -lt 16777216 ] && source_window=16777216

    for threads in ${THREADS:-1 2}; do
        measure "$diff_tool" -j "$threads" "$old" "$new" "$work/ours"
        made=$measured
        measure "$hpatchz" -f "$old" "$work/ours" "$work/out"
        check "$work/out" "$new" hpatchz
        row "$pair" "brimvale ($threads thread$([ "$threads" = 1 ] || echo s))" "$work/ours" "$made" "$measured"
    done

    measure zstd -q -f -19 --long="$long" --patch-from="$old" "$new" -o "$work/zstd"
    made=$measured
    measure zstd -q -d -f --long="$long" --memory=2048MB --patch-from="$old" "$work/zstd" -o "$work/out"
    check "$work/out" "$new" zstd
    row "$pair" "zstd -19 --long=$long" "$work/zstd" "$made" "$measured"

    measure xdelta3 -9 -e -f -B "$source_window" -s "$old" "$new" "$work/xdelta"
    made=$measured
    measure xdelta3 -d -f -B "$source_window" -s "$old" "$work/xdelta" "$work/out"
    check "$work/out" "$new" xdelta3
    row "$pair" "xdelta3 -9" "$work/xdelta" "$made" "$measured"

    if [ "${SKIP_BSDIFF:-0}" = 1 ]; then
        continue
    fi
    measure bsdiff "$old" "$new" "$work/bsdiff"
    made=$measured
    measure bspatch "$old" "$work/out" "$work/bsdiff"
    check "$work/out" "$new" bspatch
    row "$pair" "bsdiff" "$work/bsdiff" "$made" "$measured"
    rm -f "$work"/ours "$work"/zstd "$work"/xdelta "$work"/bsdiff
done
