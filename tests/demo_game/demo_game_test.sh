#!/usr/bin/env bash
# Starts the demo game the way the launcher does and checks what it records: every argument as
# one string (spaces and non-UTF-8 bytes included), its working directory, the same JSON on
# standard output and in last-launch.json of a configuration directory it creates.
#
#   tests/demo_game/demo_game_test.sh GAME
set -uo pipefail

game=${1:?usage: demo_game_test.sh GAME}
command -v python3 >/dev/null || { echo "skipped: python3 is missing"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/demo-game-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

config="$work/config dir/client/my profile"
mkdir -p "$work/install"
(cd "$work/install" && "$game" -- "--config-dir=$config" "--profile=my profile" --channel=stable \
    --windowed $'--name=\xff') >"$work/out"
status=$?
[ "$status" = 0 ] || fail "exit status $status"
head -n 1 "$work/out" | grep -qE '^Brimvale demo game [0-9]+\.[0-9]+\.[0-9]+$' || fail "no banner"
tail -n 1 "$work/out" >"$work/printed"
cmp -s "$work/printed" "$config/last-launch.json" || fail "last-launch.json differs from the output"
python3 - "$config/last-launch.json" "$config" "$work/install" <<'PY' || fail "wrong record"
import json, os, sys
record = json.load(open(sys.argv[1], encoding="utf-8"))
expected = ["--", "--config-dir=" + sys.argv[2], "--profile=my profile", "--channel=stable",
            "--windowed", "--name=\ufffd"]
assert list(record) == ["args", "cwd"], record
assert record["args"] == expected, record["args"]
assert record["cwd"] == os.path.realpath(sys.argv[3]), record["cwd"]
PY

# Without --config-dir= it only prints; with an empty one it fails.
(cd "$work" && "$game" --windowed) >"$work/out" || fail "exit status $? without --config-dir="
grep -qF '{"args":["--windowed"],"cwd":' "$work/out" || fail "wrong output without --config-dir="
"$game" "--config-dir=" >/dev/null 2>&1 && fail "an empty --config-dir= was accepted"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
