#!/usr/bin/env bash
# Patch benchmark: our patch format (brimvale-diff makes, hpatchz applies) against bsdiff/bspatch,
# `xdelta3 -9` and `zstd --patch-from --long -19`, all in the same run, on pairs of consecutive
# releases of public binaries (bench/patch-corpus.sh downloads them into build/patch-corpus, once),
# a synthetic game-data pair (an archive with inserted, overwritten and moved blocks), a pair of
# 1 KiB files, and a release of 2,000 small changed files (each tool run once per file; the row
# sums the patches and the times, and gives the largest peak memory of one run).
# Every single-file pair is also patched without the code transform (`brimvale-diff
# --no-transform`, with the first thread count of $THREADS, the peers' one by default): the
# "÷ plain" column gives each of our patches as a fraction of that one, the transform's gain on
# executables (and, on other content, a check that it costs nothing).
# For each pair and tool: the patch size as % of NEW, the time to make it (wall and CPU seconds)
# and the peak resident memory of making it, the same three of applying it. Every result is
# compared with NEW byte for byte.
#
#   bench/patch.sh [--no-large] [PAIR...]   --no-large: skip the chromium pair; PAIR: names of
#                                           pairs under build/patch-corpus, tiny-1k or
#                                           small-files (default: all)
#   $BENCH_BUILD_DIR                        Release build directory (default build/bench)
#   $GAME_MIB                               size of the synthetic archive (default 256)
#   $THREADS                                brimvale-diff thread counts to run (default "1 2")
#   $BENCH_ROUNDS                           runs of each command (default 1): the times are the
#                                           fastest run's, the memory the largest of any run
#   $SKIP_BSDIFF=1                          leave bsdiff out (it needs ~17 bytes of memory per
#                                           byte of OLD and tens of minutes on large pairs)
#   $BASELINE_BIN                           a directory holding brimvale-diff and hpatchz of
#                                           another revision, measured beside ("baseline" rows,
#                                           2 threads)
set -euo pipefail
cd "$(dirname "$0")/.."
BASELINE_BIN=${BASELINE_BIN:+$(realpath "$BASELINE_BIN")}

large=()
if [ "${1:-}" = "--no-large" ]; then
    large=(--no-large)
    shift
fi
build_dir=${BENCH_BUILD_DIR:-build/bench}
game_mib=${GAME_MIB:-256}
rounds=${BENCH_ROUNDS:-1}
read -ra thread_counts <<< "${THREADS:-1 2}"
plain_threads=${thread_counts[0]}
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
entries=$((game_mib / 4))
game_about="synthetic archive of $entries entries of 4 MiB: inserted, overwritten and moved"
# Made again when $GAME_MIB asks for another size than the one made before.
if [ ! -s "$game/new" ] || [ "$(cat "$game/about" 2>/dev/null)" != "$game_about" ]; then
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
    echo "$game_about" > "$game/about"
fi

# A pair of 1 KiB files: what making a patch costs before any work on the content.
tiny=$corpus/tiny-1k
if [ ! -s "$tiny/new" ]; then
    mkdir -p "$tiny"
    head -c 1024 /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' 7)" -iv 0 \
        2>/dev/null > "$tiny/old"
    { head -c 500 "$tiny/old"; printf 'a new line of a small file\n'; tail -c 497 "$tiny/old"; } \
        > "$tiny/new"
    echo "1 KiB of bytes with a line inserted" > "$tiny/about"
fi

# 2,000 small text files (scripts, tables, configuration) of 1 to 16 KiB; in the new release,
# each has a few lines edited and one inserted.
small=$corpus/small-files
if [ ! -s "$small/new/1999" ]; then
    rm -rf "$small"
    mkdir -p "$small/old" "$small/new"
    awk -v dir="$small" 'BEGIN {
        srand(11)
        for (f = 0; f < 2000; ++f) {
            lines = 20 + int(rand() * 380)
            edit = int(rand() * lines)
            for (i = 0; i < lines; ++i) {
                line = sprintf("set %s_%d = %d  # weight %d, flags 0x%x", (f % 3 ? "quest" : "item"), i,
                               int(rand() * 100000), int(rand() * 100), int(rand() * 65536))
                print line > (dir "/old/" f)
                if (i % 97 == edit % 97) line = line " changed"
                if (i == edit) print "set added_" i " = 1" > (dir "/new/" f)
                print line > (dir "/new/" f)
            }
            close(dir "/old/" f)
            close(dir "/new/" f)
        }
    }'
    echo "2000 text files of 1 to 16 KiB, a few lines edited and one inserted in each" \
        > "$small/about"
fi

pairs=("$@")
if [ ${#pairs[@]} = 0 ]; then
    pairs=(tiny-1k small-files esbuild-go esbuild-windows rollup-native-lib jsc-native-lib
           swc-native-lib biome-rust game-data)
    [ ${#large[@]} = 0 ] && pairs+=(chromium)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/patch-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a command $rounds times under /usr/bin/time; leaves "wall cpu peak_MiB" in $measured: the
# fastest run's times (another developer's build slows the others) and the largest peak memory.
measure() {
    local round
    : > "$work/timings"
    for ((round = 0; round < rounds; ++round)); do
        /usr/bin/time -f '%e %U %S %M' -o "$work/timing" "$@" >/dev/null 2>"$work/errors" ||
            { cat "$work/errors" >&2; return 1; }
        cat "$work/timing" >> "$work/timings"
    done
    measured=$(awk 'NR == 1 || $1 < wall { wall = $1; cpu = $2 + $3 }
                    $4 > kib { kib = $4 }
                    END { printf "%.2f %.2f %.1f", wall, cpu, kib / 1024 }' "$work/timings")
}

check() { # OUT NEW TOOL
    cmp -s "$1" "$2" || { echo "patch.sh: $3 produced a different file" >&2; exit 1; }
    rm -f "$1"
}

# PAIR TOOL PATCH_BYTES NEW_BYTES MAKE_MEASURED APPLY_MEASURED [PLAIN_BYTES]
row() {
    local make_wall make_cpu make_mib apply_wall apply_cpu apply_mib
    read -r make_wall make_cpu make_mib <<< "$5"
    read -r apply_wall apply_cpu apply_mib <<< "$6"
    printf '%-17s %-24s %11s %8s %8s %9s %9s %9s %9s %9s %9s\n' "$1" "$2" "$3" \
        "$(awk -v a="$3" -v b="$4" 'BEGIN { printf "%.2f", b ? 100 * a / b : 0 }')" \
        "$(awk -v a="$3" -v b="${7:-0}" 'BEGIN { if (b) printf "%.3f", a / b; else print "-" }')" \
        "$make_wall" "$make_cpu" "$make_mib" "$apply_wall" "$apply_cpu" "$apply_mib"
}

# How each tool makes a patch (OLD NEW PATCH) and applies one (OLD PATCH OUT), as the array
# $command; $long and $source_window are set per pair below.
make_command() { # TOOL OLD NEW PATCH
    case $1 in
    brimvale-1) command=("$diff_tool" -j 1 "$2" "$3" "$4") ;;
    brimvale-2) command=("$diff_tool" -j 2 "$2" "$3" "$4") ;;
    brimvale-plain) command=("$diff_tool" -j "$plain_threads" --no-transform "$2" "$3" "$4") ;;
    baseline) command=("$BASELINE_BIN/brimvale-diff" -j 2 "$2" "$3" "$4") ;;
    zstd) command=(zstd -q -f -19 --long="$long" --patch-from="$2" "$3" -o "$4") ;;
    xdelta3) command=(xdelta3 -9 -e -f -B "$source_window" -s "$2" "$3" "$4") ;;
    bsdiff) command=(bsdiff "$2" "$3" "$4") ;;
    esac
}
apply_command() { # TOOL OLD PATCH OUT
    case $1 in
    brimvale-*) command=("$hpatchz" -f "$2" "$3" "$4") ;;
    baseline) command=("$BASELINE_BIN/hpatchz" -f "$2" "$3" "$4") ;;
    zstd) command=(zstd -q -d -f --long="$long" --memory=2048MB --patch-from="$2" "$3" -o "$4") ;;
    xdelta3) command=(xdelta3 -d -f -B "$source_window" -s "$2" "$3" "$4") ;;
    bsdiff) command=(bspatch "$2" "$4" "$3") ;;
    esac
}
make_with() { make_command "$@" && "${command[@]}"; }
apply_with() { apply_command "$@" && "${command[@]}"; }
export -f make_command apply_command make_with apply_with
export diff_tool hpatchz BASELINE_BIN plain_threads
label() {
    case $1 in
    brimvale-1) echo "brimvale (1 thread)" ;;
    brimvale-2) echo "brimvale (2 threads)" ;;
    brimvale-plain)
        if [ "$plain_threads" = 1 ]; then echo "no transform (1 thread)"
        else echo "no transform ($plain_threads threads)"; fi ;;
    baseline) echo "baseline (2 threads)" ;;
    zstd) echo "zstd -19 --long=$long" ;;
    xdelta3) echo "xdelta3 -9" ;;
    bsdiff) echo "bsdiff" ;;
    esac
}

printf '%-17s %-24s %11s %8s %8s %9s %9s %9s %9s %9s %9s\n' pair tool "patch B" "% new" \
    "÷ plain" "make s" "make cpu" "make MiB" "apply s" "apply cpu" "apply MiB"
for pair in "${pairs[@]}"; do
    if [ "$pair" = small-files ]; then
        files=$(find "$small/new" -type f | wc -l)
        new_total=$(cat "$small"/new/* | wc -c)
        long=27
        source_window=16777216
        export long source_window
        small_tools=(brimvale-1)
        [ -n "${BASELINE_BIN:-}" ] && small_tools+=(baseline)
        for tool in "${small_tools[@]}" zstd xdelta3 bsdiff; do
            [ "$tool" = bsdiff ] && [ "${SKIP_BSDIFF:-0}" = 1 ] && continue
            rm -rf "$work/small" && mkdir -p "$work/small/patch" "$work/small/out"
            # shellcheck disable=SC2016 # the loops expand their own arguments
            measure bash -c 'for ((i = 0; i < $2; ++i)); do
                make_with "$0" "$1/old/$i" "$1/new/$i" "$3/patch/$i" || exit 1; done' \
                "$tool" "$small" "$files" "$work/small"
            made=$measured
            # shellcheck disable=SC2016
            measure bash -c 'for ((i = 0; i < $2; ++i)); do
                apply_with "$0" "$1/old/$i" "$3/patch/$i" "$3/out/$i" || exit 1; done' \
                "$tool" "$small" "$files" "$work/small"
            diff -rq "$small/new" "$work/small/out" >/dev/null ||
                { echo "patch.sh: $tool produced different files" >&2; exit 1; }
            row "$pair" "$(label "$tool")" "$(cat "$work"/small/patch/* | wc -c)" "$new_total" \
                "$made" "$measured"
        done
        rm -rf "$work/small"
        continue
    fi
    old=$corpus/$pair/old
    new=$corpus/$pair/new
    if [ ! -s "$old" ] || [ ! -s "$new" ]; then
        echo "patch.sh: no pair $pair" >&2
        exit 1
    fi
    both=$(( $(stat -c %s "$old") + $(stat -c %s "$new") ))
    long=10
    while [ $((1 << long)) -lt "$both" ] && [ "$long" -lt 31 ]; do long=$((long + 1)); done
    old_bytes=$(stat -c %s "$old")
    new_bytes=$(stat -c %s "$new")
    # xdelta3 looks for matches in a source window of this size; the whole old file at most.
    source_window=$(( old_bytes < (1 << 31) ? old_bytes : (1 << 31) ))
    [ "$source_window" -lt 16777216 ] && source_window=16777216

    # The untransformed patch first: the others' sizes are given against it.
    tools=(brimvale-plain)
    for threads in "${thread_counts[@]}"; do tools+=("brimvale-$threads"); done
    [ -n "${BASELINE_BIN:-}" ] && tools+=(baseline)
    tools+=(zstd xdelta3)
    [ "${SKIP_BSDIFF:-0}" = 1 ] || tools+=(bsdiff)
    for tool in "${tools[@]}"; do
        make_command "$tool" "$old" "$new" "$work/patch"
        measure "${command[@]}"
        made=$measured
        apply_command "$tool" "$old" "$work/patch" "$work/out"
        measure "${command[@]}"
        check "$work/out" "$new" "$tool"
        patch_bytes=$(stat -c %s "$work/patch")
        [ "$tool" = brimvale-plain ] && plain_bytes=$patch_bytes
        case $tool in
        brimvale-* | baseline) against=$plain_bytes ;;
        *) against= ;;
        esac
        row "$pair" "$(label "$tool")" "$patch_bytes" "$new_bytes" "$made" "$measured" "$against"
        rm -f "$work/patch"
    done
done
