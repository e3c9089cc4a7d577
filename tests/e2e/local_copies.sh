#!/usr/bin/env bash
# Files already on this machine are not fetched again, against nginx:
#  1. The live channel installed, the test channel's release shares most of its files: switching
#     to it downloads only the files that differ (the rest are copied from the live install), and
#     the test install then verifies file by file.
#  2. A run cancelled after some files finished, then a new check and run: no file the first run
#     received in full is requested again.
#
#   local_copies.sh BIN_DIR     BIN_DIR holds brimvale-cli, brimvale-dist and hpatchz of a build
#                               that trusts the development test key. Exits 77 without nginx.
set -euo pipefail

bin=$(realpath "$1")
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"

[ -x /usr/sbin/nginx ] || skip "nginx is not installed"

on_failure() {
    [ -n "${work:-}" ] || return 0
    for log in "$work"/*.err "$work"/nginx-*/access.log; do
        [ -s "$log" ] && { echo "--- $log ---"; tail -n 30 "$log"; }
    done
}

new_work_dir
secret=$work/secret.key
(umask 077 && dev_key seed >"$secret")

# The paths of the GET requests in access log lines (one per line, query-free).
requested_paths() { # LINES
    sed -n 's/^[^"]*"GET \([^ ]*\) HTTP[^"]*".*/\1/p' <<<"$1" | sort -u
}

# ---- 1. switching channels copies what the live install holds

site=$work/site
mkdir -p "$site"
serve_tree "$site" "$work/nginx-site" 600 || fail "nginx did not start: $(cat "$work/nginx-site.out")"
origin=http://127.0.0.1:$served_port
access_log=$work/nginx-site/access.log

live=$work/live
mkdir -p "$live/bin" "$live/data"
printf '#!/bin/sh\necho game\n' >"$live/bin/game"
chmod +x "$live/bin/game"
head -c 700000 /dev/urandom >"$live/data/world.pak"
head -c 300000 /dev/urandom >"$live/data/music.ogg"
seq 1 20000 >"$live/data/lines.txt"
printf 'Brimvale live\n' >"$live/README"
# The test release: the same files but for the README and one new file.
ptr=$work/ptr
cp -a "$live" "$ptr"
printf 'Brimvale test\n' >"$ptr/README"
head -c 200000 /dev/urandom >"$ptr/data/new-quest.dat"

publish() { # CHANNEL VERSION DIR
    "$bin/brimvale-dist" publish --root "$site" --secret-key "$secret" --base-url "$origin" \
        --channel "$1" --version "$2" --entry-point bin/game "$3" >"$work/publish-$1.out" \
        2>"$work/publish-$1.err" || fail "publish $1"
}
publish stable 1.0.0 "$live"
publish ptr 1.1.0 "$ptr"

use_private_home "$work/player"
data=$XDG_DATA_HOME/Brimvale
mkdir -p "$data/config"
settings() { # CHANNEL [DEEP_VERIFY]
    printf '{"server_url": "%s", "channel": "%s", "deep_verify": %s}' "$origin" "$1" "${2:-false}" \
        >"$data/config/launcher.json"
}
cli() { # OUT_NAME ARGS...
    local name=$1
    shift
    "$bin/brimvale-cli" "$@" >"$work/$name.out" 2>>"$work/cli.err"
}

settings stable
cli live check_update -- apply_update || fail "live install: $(cat "$work/live.out")"
expect_release_installed "$live" "$data/client/stable" 1.0.0

settings ptr
served_before=$(wc -l <"$access_log")
cli ptr check_update -- apply_update || fail "test install: $(cat "$work/ptr.out")"
plan=$(head -n 1 "$work/ptr.out")
[ "$(json "$plan" 'd.actions.filter(a => a.kind !== "local").map(a => a.file.path).sort().join(" ")')" = \
    "README data/new-quest.dat" ] || fail "files not copied: $plan"
[ "$(json "$plan" 'd.actions.find(a => a.file.path === "data/world.pak").source')" = \
    "$data/client/stable/data/world.pak" ] || fail "the copy's source: $plan"
[ "$(json "$plan" 'd.disk_bytes')" -eq "$(find "$ptr" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')" ] ||
    fail "disk_bytes: $plan"
[ "$(json "$plan" 'typeof d.free_bytes')" = number ] || fail "free_bytes: $plan"
fetched=$(requested_paths "$(tail -n +"$((served_before + 1))" "$access_log" | grep '"GET /files/')")
expected=$(for path in README data/new-quest.dat; do sha256sum "$ptr/$path" | cut -d' ' -f1; done)
for digest in $expected; do
    grep -q "^/files/$digest" <<<"$fetched" || fail "$digest was not downloaded: $fetched"
done
[ "$(wc -l <<<"$fetched")" -eq 2 ] || fail "fetched more than the two differing files: $fetched"
expect_release_installed "$ptr" "$data/client/ptr" 1.1.0
expect_release_installed "$live" "$data/client/stable" 1.0.0
# Every file of the test install hashed against the release: nothing to do.
settings ptr true
cli verify check_update || fail "deep check: $(cat "$work/verify.out")"
[ "$(json "$(cat "$work/verify.out")" d.up_to_date)" = true ] || fail "not verified: $(cat "$work/verify.out")"
echo "switching to the test channel: only the 2 differing files downloaded, the install verifies"

# ---- 2. a run cancelled and started again

# A slow link, so that the run can be stopped with some files finished and others under way.
slow_site=$work/slow-site
mkdir -p "$slow_site"
serve_tree "$slow_site" "$work/nginx-slow" 600 --rate 400000 ||
    fail "nginx (slow) did not start: $(cat "$work/nginx-slow.out")"
slow_origin=http://127.0.0.1:$served_port
slow_log=$work/nginx-slow/access.log
release=$work/release
mkdir -p "$release/bin" "$release/data"
printf '#!/bin/sh\necho game\n' >"$release/bin/game"
printf 'Brimvale\n' >"$release/README"
for i in 1 2 3 4 5; do
    head -c 1000000 /dev/urandom >"$release/data/part$i.bin"
done
head -c 6000000 /dev/urandom >"$release/data/world.pak"
"$bin/brimvale-dist" publish --root "$slow_site" --secret-key "$secret" --base-url "$slow_origin" \
    --channel stable --version 2.0.0 --entry-point bin/game "$release" >"$work/publish-slow.out" \
    2>"$work/publish-slow.err" || fail "publish the slow release"

use_private_home "$work/resumer"
data=$XDG_DATA_HOME/Brimvale
mkdir -p "$data/config"
printf '{"server_url": "%s"}' "$slow_origin" >"$data/config/launcher.json"
state_file=$data/client/stable/.brimvale-install.json
"$bin/brimvale-cli" check_update -- apply_update >"$work/first.out" 2>"$work/first.err" &
first=$!
at_exit kill "$first"
some_installed() {
    [ -s "$state_file" ] && (($(json "$state_file" 'Object.keys(d.files).length') >= 2))
}
wait_for 120 some_installed || fail "no file was installed"
kill -TERM "$first"
status=0
wait "$first" || status=$?
[ "$status" -ne 0 ] || fail "the first run was not cancelled: it finished"
grep -q cancelled "$work/first.out" "$work/first.err" || fail "the first run did not end as cancelled: $(cat "$work/first.out")"

first_lines=$(cat "$slow_log")
served_before=$(wc -l <<<"$first_lines")
# The files the first run received whole: an answer whose body was the whole stored file.
finished=()
while read -r path status bytes; do
    stored=$slow_site$path
    [ -f "$stored" ] || continue
    if [ "$status" = 200 ] && [ "$bytes" -eq "$(stat -c %s "$stored")" ]; then
        finished+=("$path")
    fi
done < <(sed -n 's/^[^"]*"GET \([^ ]*\) HTTP[^"]*" \([0-9]*\) \([0-9]*\) .*/\1 \2 \3/p' <<<"$first_lines")
((${#finished[@]} >= 2)) || fail "the first run finished fewer than two files: $first_lines"

"$bin/brimvale-cli" check_update -- apply_update >"$work/second.out" 2>"$work/second.err" ||
    fail "second run: $(cat "$work/second.out")"
expect_release_installed "$release" "$data/client/stable" 2.0.0
second=$(requested_paths "$(tail -n +"$((served_before + 1))" "$slow_log" | grep -v '/api/')")
[ -n "$second" ] || fail "the second run fetched nothing: the first was not cut short"
for path in "${finished[@]}"; do
    ! grep -qx "$path" <<<"$second" || fail "$path was fetched again after it finished: $second"
done
echo "cancelled with ${#finished[@]} files finished; the next run fetched only $(wc -l <<<"$second") unfinished ones"
end_of_checks
