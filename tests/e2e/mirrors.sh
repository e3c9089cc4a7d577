#!/usr/bin/env bash
# A release served by three copies of its tree, each by its own nginx: the base URL the manifest
# names answers 500 for every file, the first mirror holds one damaged file, the second mirror is
# right. The launcher must install the release with every digest right, log each address it left,
# and serve a player pointed at the second mirror from that mirror alone.
#
#   mirrors.sh BIN_DIR     BIN_DIR holds brimvale-cli, brimvale-dist and hpatchz of a build that
#                          trusts the development test key. Exits 77 (skipped) without nginx.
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
declare -A url
for copy in base damaged good; do
    mkdir -p "$work/$copy"
done
serve_tree "$work/base" "$work/nginx-base" 600 --answer 500 /files/ || fail "nginx (base) did not start"
url[base]=http://127.0.0.1:$served_port
serve_tree "$work/damaged" "$work/nginx-damaged" 600 || fail "nginx (damaged) did not start"
url[damaged]=http://127.0.0.1:$served_port
serve_tree "$work/good" "$work/nginx-good" 600 || fail "nginx (good) did not start"
url[good]=http://127.0.0.1:$served_port

# A small release: a program, text that compresses, bytes that do not.
release=$work/release
mkdir -p "$release/bin" "$release/data"
printf '#!/bin/sh\necho game\n' >"$release/bin/game"
chmod +x "$release/bin/game"
seq 1 20000 >"$release/data/lines.txt"
head -c 300000 /dev/urandom >"$release/data/world.pak"
printf 'Brimvale\n' >"$release/README"

secret=$work/secret.key
(umask 077 && dev_key seed >"$secret")
tree=$work/published
"$bin/brimvale-dist" publish --root "$tree" --secret-key "$secret" --base-url "${url[base]}" \
    --mirror "${url[damaged]}" --mirror "${url[good]}" --channel stable --version 1.0.0 \
    --entry-point bin/game "$release" >"$work/publish.out" 2>"$work/publish.err" || fail "publish"
for copy in base damaged good; do
    cp -a "$tree/." "$work/$copy/"
done
# The first mirror's copy of the world file is damaged (in every form it is stored in).
world=$(sha256sum "$release/data/world.pak" | cut -d' ' -f1)
for stored in "$work/damaged/files/$world"*; do
    printf 'X' | dd of="$stored" bs=1 seek=1000 conv=notrunc status=none
done

player() { # NAME SERVER_URL: a player of their own whose launcher is pointed at SERVER_URL
    use_private_home "$work/$1"
    data=$XDG_DATA_HOME/Brimvale
    mkdir -p "$data/config"
    printf '{"server_url": "%s"}' "$2" >"$data/config/launcher.json"
    "$bin/brimvale-cli" --events check_update -- apply_update >"$work/$1.out" 2>"$work/$1.err" ||
        fail "$1's update: $(cat "$work/$1.out")"
    expect_release_installed "$release" "$data/client/stable" 1.0.0
}
logged() { # PLAYER: the log lines of the player's run
    node -e 'for (const line of require("fs").readFileSync(process.argv[1], "utf8").split("\n")) {
                 let e;
                 try { e = JSON.parse(line); } catch { continue; }
                 if (e.event === "brimvale://log") console.log(e.payload);
             }' "$work/$1.err"
}

player first "${url[base]}"
files=$(find "$release" -type f | wc -l)
lines=$(logged first)
left_base=$(grep -c "^could not download ${url[base]}/files/[0-9a-f.zst]* (bad response from ${url[base]}/files/[0-9a-f.zst]*: HTTP 500); trying ${url[damaged]}/files/" <<<"$lines" || true)
[ "$left_base" -eq "$files" ] || fail "left the base $left_base times for $files files: $lines"
left_damaged=$(grep "^could not download ${url[damaged]}/files/" <<<"$lines" || true)
if [ "$(wc -l <<<"$left_damaged")" -ne 1 ] ||
    [[ $left_damaged != *"$world"*"hash mismatch"*"; trying ${url[good]}/files/$world"* ]]; then
    fail "the damaged file was not left once for the right copy: $lines"
fi
echo "base failing, one mirror damaged: installed with every digest right, $((files + 1)) fallbacks logged"

requests_at_base=$(wc -l <"$work/nginx-base/access.log")
requests_at_damaged=$(wc -l <"$work/nginx-damaged/access.log")
player second "${url[good]}"
[ "$(wc -l <"$work/nginx-base/access.log")" -eq "$requests_at_base" ] || fail "the second player contacted the base"
[ "$(wc -l <"$work/nginx-damaged/access.log")" -eq "$requests_at_damaged" ] ||
    fail "the second player contacted the first mirror"
[ -z "$(logged second)" ] || fail "the second player left an address: $(logged second)"
echo "a player pointed at the second mirror: served by it alone"
end_of_checks
