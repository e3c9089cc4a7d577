#!/usr/bin/env bash
# Starts the demo game the way the launcher does and checks what it records: every argument as
# one string (spaces and non-UTF-8 bytes included), its working directory, the same JSON on
# standard output and in last-launch.json of a configuration directory it creates.
#
#   tests/demo_game/demo_game_test.sh GAME
set -uo pipefail

game=${1:?usage: demo_game_test.sh GAME}
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"
# Every check runs; the verdict comes at the end.
set +e
require_programs python3
new_work_dir

config="$work/config dir/client/my profile"
mkdir -p "$work/install"
(cd "$work/install" && "$game" -- "--config-dir=$config" "--profile=my profile" --channel=stable \
    --windowed $'--name=\xff') >"$work/out"
status=$?
[ "$status" = 0 ] || note_failure "exit status $status"
head -n 1 "$work/out" | grep -qE '^Brimvale demo game [0-9]+\.[0-9]+\.[0-9]+$' || note_failure "no banner"
tail -n 1 "$work/out" >"$work/printed"
cmp -s "$work/printed" "$config/last-launch.json" || note_failure "last-launch.json differs from the output"
python3 - "$config/last-launch.json" "$config" "$work/install" <<'PY' || note_failure "wrong record"
import json, os, sys
record = json.load(open(sys.argv[1], encoding="utf-8"))
expected = ["--", "--config-dir=" + sys.argv[2], "--profile=my profile", "--channel=stable",
            "--windowed", "--name=\ufffd"]
assert list(record) == ["args", "cwd"], record
assert record["args"] == expected, record["args"]
assert record["cwd"] == os.path.realpath(sys.argv[3]), record["cwd"]
PY

# Without --config-dir= it only prints; with an empty one it fails.
(cd "$work" && "$game" --windowed) >"$work/out" || note_failure "exit status $? without --config-dir="
grep -qF '{"args":["--windowed"],"cwd":' "$work/out" || note_failure "wrong output without --config-dir="
"$game" "--config-dir=" >/dev/null 2>&1 && note_failure "an empty --config-dir= was accepted"

end_of_checks
