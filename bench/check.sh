#!/usr/bin/env bash
# Check benchmark: check_update of an install of FILES tracked files, CHANGED_PERCENT of which the
# new release changes, with PATCHES patches listed per file, against the same release listing no
# patches, in the same run; then a whole check of a current install against find over the same
# tree; then the peak memory of one check of a large manifest.
#
#   bench/check.sh [FILES [PATCHES [CHANGED_PERCENT]]]   default 38000 3 20
#   $BENCH_RSS_FILES    files of the release whose check's peak memory is measured (default 70000,
#                       with PATCHES patches each: an envelope of about 200 MiB); 0 skips it
#   $BENCH_FIND_FILES   files of the current install checked against find (default 30000, with
#                       PATCHES patches listed each); 0 skips it
#   $BENCH_ROUNDS       rounds of each check; the best counts (default 3)
#   $BENCH_BUILD_DIR    Release build directory (default build/bench; configured and built here)
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-38000}
patches=${2:-3}
changed=${3:-20}
rss_files=${BENCH_RSS_FILES:-70000}
find_files=${BENCH_FIND_FILES:-30000}
rounds=${BENCH_ROUNDS:-3}
build_dir=${BENCH_BUILD_DIR:-build/bench}
# The development key of tests/support/dev_key: bench_check signs with its secret half.
pubkey=$(sed -n 's/^public=//p' tests/support/dev_key)

quietly() { # COMMAND...: its output only when it fails
    local output
    output=$("$@" 2>&1) || { printf '%s\n' "$output" >&2; exit 1; }
}
quietly cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMVALE_BUILD_TESTS=OFF \
    -DBRIMVALE_BUILD_GUI=OFF -DBRIMVALE_PUBKEY="$pubkey"
quietly cmake --build "$build_dir" --target bench_check -j2

"$build_dir/bin/bench_check" "$files" "$patches" "$changed" "$rounds"
if [ "$find_files" -gt 0 ]; then
    "$build_dir/bin/bench_check" --find "$find_files" "$patches" "$rounds"
fi
if [ "$rss_files" -gt 0 ]; then
    "$build_dir/bin/bench_check" --rss "$rss_files" "$patches"
fi
