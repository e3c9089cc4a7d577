#!/usr/bin/env bash
# Applies one patch with our hpatchz and with `zstd -d --patch-from` in the same run and prints the
# time and peak memory of each. The patch is made by the zstd command line from a ~50 MB old file
# and a new version of it (blocks inserted, removed and rewritten).
#
#   bench/hpatchz.sh [HPATCHZ]        default: build/bench/bin/hpatchz (a Release build)
#   SIZE_MB=50 LEVEL=19 REPEAT=3      environment knobs
set -euo pipefail
cd "$(dirname "$0")/.."

hpatchz=$(realpath "${1:-build/bench/bin/hpatchz}")
size_mb=${SIZE_MB:-50}
level=${LEVEL:-19}
repeat=${REPEAT:-3}
for tool in zstd openssl /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "hpatchz.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x "$hpatchz" ] || { echo "hpatchz.sh: no hpatchz at $hpatchz" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/hpatchz-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Reproducible content: half pseudo-random bytes (like compiled code and packed assets), half text.
half=$((size_mb * 1024 * 1024 / 2))
noise() { # SEED BYTES
    head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$1")" -iv 0 2>/dev/null
}
text() { # BYTES
    awk -v n="$1" 'BEGIN {
        for (i = 1; n > 0; ++i) {
            line = sprintf("record %d of the world table, flags 0x%x\n", i, i % 251)
            if (length(line) > n) line = substr(line, 1, n)
            printf "%s", line
            n -= length(line)
        }
    }'
}
{ noise 1 "$half"; text "$half"; } > old
slice() { dd if=old iflag=skip_bytes,count_bytes skip="$1" count="$2" status=none; }
mb=$((1024 * 1024))
{
    slice 0 $((10 * mb))
    noise 2 $((1 * mb))                     # a new block
    slice $((10 * mb)) $((15 * mb))
    slice $((26 * mb)) $((half * 2))        # a removed block (bytes 25 MB to 26 MB)
    noise 3 $((512 * 1024))                 # appended data
} > new
# Rewrite a few scattered bytes, like changed constants and offsets.
for at in 3000000 $((20 * mb)) $((35 * mb)) $((40 * mb + 17)); do
    printf 'XY' | dd of=new bs=1 seek="$at" conv=notrunc status=none
done

start=$(date +%s.%N)
zstd -q -f --patch-from=old --long=27 -"$level" new -o patch 2>/dev/null
made=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

measure() { # NAME COMMAND...
    local name=$1 best="" cpu="" peak=0 seconds user system kib
    shift
    for _ in $(seq "$repeat"); do
        rm -f out
        /usr/bin/time -f '%e %U %S %M' -o timing "$@" >/dev/null 2>errors || { cat errors >&2; exit 1; }
        cmp -s out new || { echo "hpatchz.sh: $name produced a different file" >&2; exit 1; }
        read -r seconds user system kib < timing
        if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$seconds
            cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
        fi
        if [ "$kib" -gt "$peak" ]; then peak=$kib; fi
    done
    printf '%-34s %8s %8s %16.1f\n' "$name" "$best" "$cpu" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
}

mib() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }'; }
echo "old $(mib old) MiB, new $(mib new) MiB, patch $(mib patch) MiB" \
    "(zstd --patch-from --long=27 -$level, made in $made s)"
# Wall time of the fastest run and the CPU time (user + system) of that run; the peak resident
# memory is the largest of all runs.
printf '%-34s %8s %8s %16s\n' "applier (best of $repeat)" "wall s" "cpu s" "peak RSS (MiB)"
measure "hpatchz -f OLD PATCH NEW" "$hpatchz" -f old patch out
# As the launcher runs it: OLD is an open descriptor the program inherits, named /proc/self/fd/3.
# shellcheck disable=SC2016 # expanded by the inner shell
measure "hpatchz, OLD as /proc/self/fd/3" sh -c 'exec "$0" -f /proc/self/fd/3 patch out 3<old' \
    "$hpatchz"
measure "zstd -d --patch-from=OLD PATCH" zstd -q -d -f --patch-from=old patch -o out
