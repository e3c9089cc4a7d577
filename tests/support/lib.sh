# shellcheck shell=bash
# What the shell tests share: failing with the logs that explain it, skipping, clean-up on exit,
# bounded waits, JSON values, a private home, nginx on a free loopback port, the development key,
# the virtual display and the launcher's window. A test sources it first:
#
#   # shellcheck source=tests/support/lib.sh
#   source "$(dirname "$0")/../support/lib.sh"
#
# and runs under `set -euo pipefail` (set here too). Tests that check everything before they
# report (note_failure, end_of_checks) take back -e with `set +e` after sourcing.
set -euo pipefail

# The source tree this library belongs to.
source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# ---- failing and skipping

# Ends the test: FAIL and the message on standard error, then whatever the test's own
# on_failure function (when it defines one) prints to say where things stood.
fail() { # MESSAGE...
    echo "FAIL: $*" >&2
    if declare -F on_failure >/dev/null; then
        on_failure >&2 || true
    fi
    exit 1
}

# For tests that run every check before they report: counts a failed check and goes on.
failures=0
note_failure() { # MESSAGE...
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The verdict of note_failure's checks: status 1 when any failed.
end_of_checks() {
    if ((failures > 0)); then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}

# Ends the test as skipped (CTest's SKIP_RETURN_CODE 77).
skip() { # REASON...
    echo "skipped: $*"
    exit 77
}

# Skips the test unless every program is there.
require_programs() { # PROGRAM...
    local program
    for program in "$@"; do
        command -v "$program" >/dev/null 2>&1 || skip "$program is missing"
    done
}

# ---- clean-up

# Commands run when the test ends, however it ends, the last registered first.
exit_actions=()
at_exit() { # COMMAND [ARGUMENT...]
    exit_actions+=("$(printf '%q ' "$@")")
}
run_exit_actions() {
    local i
    for ((i = ${#exit_actions[@]} - 1; i >= 0; i--)); do
        eval "${exit_actions[i]}" >/dev/null 2>&1 || true
    done
}
trap run_exit_actions EXIT
# timeout(1) ends a test that hangs with SIGTERM; say so, and clean up on the way out.
trap 'fail "timed out"' TERM

# Sets work to a fresh directory, removed when the test ends.
new_work_dir() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/brimvale-test-XXXXXX")
    at_exit rm -rf -- "$work"
}

# HOME and the XDG folders inside DIR, so nothing of the user's is read or written; no session
# bus there: GTK keeps its settings in memory and skips the accessibility bus.
use_private_home() { # DIR
    export HOME=$1/home XDG_DATA_HOME=$1/data XDG_CONFIG_HOME=$1/config XDG_CACHE_HOME=$1/cache
    export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
    mkdir -p "$HOME"
}

# ---- waiting and reading

# Runs COMMAND every 0.2 s until it succeeds; fails (status 1) once SECONDS have passed.
wait_for() { # SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# A value out of a JSON document (a file's or the text itself): a JavaScript expression on `d`.
# Strings print as they are, everything else as JSON.
json() { # FILE_OR_TEXT EXPRESSION
    node -e 'const fs = require("fs"); const t = process.argv[1];
             const d = JSON.parse(fs.existsSync(t) ? fs.readFileSync(t, "utf8") : t);
             const v = eval(process.argv[2]);
             process.stdout.write(typeof v === "string" ? v : JSON.stringify(v));' "$1" "$2"
}

# One value of the development key in tests/support/dev_key that the test builds trust (its
# secret exists for tests only).
dev_key() { # seed|public
    sed -n "s/^$1=//p" "$source_root/tests/support/dev_key"
}

# ---- nginx

# A loopback port nobody listened on a moment ago.
free_port() {
    node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
                 console.log(s.address().port); s.close(); });'
}

# Serves a tree with scripts/serve from PREFIX on a free loopback port and sets served_port;
# another program taking the port first costs a retry. The server stops when the test ends, and
# by itself after LIFETIME seconds. Extra arguments (--tls CERT KEY) go to scripts/serve, whose
# output is in PREFIX.out.
# shellcheck disable=SC2034 # read by the tests
served_port=
serve_tree() { # ROOT PREFIX LIFETIME [SERVE ARGUMENT...]
    local root=$1 prefix=$2 lifetime=$3 port attempt
    shift 3
    for attempt in 1 2 3 4 5; do
        port=$(free_port)
        rm -rf "$prefix"
        if "$source_root/scripts/serve" --lifetime "$lifetime" --prefix "$prefix" "$@" "$root" "$port" \
            >"$prefix.out" 2>&1; then
            at_exit stop_nginx "$prefix"
            # shellcheck disable=SC2034 # read by the tests
            served_port=$port
            return 0
        fi
        echo "serve_tree: attempt $attempt on port $port failed" >&2
    done
    cat "$prefix.out" >&2
    return 1
}

stop_nginx() { # PREFIX
    if [ -f "$1/nginx.pid" ]; then
        "$source_root/scripts/serve" --stop "$1" >/dev/null 2>&1
    fi
}

# ---- the launcher's releases

# Fails unless the install folder holds every file of the release directory with the same bytes
# and its install state names the release's version and tracks exactly its files.
expect_release_installed() { # RELEASE_DIR INSTALL_DIR VERSION
    local release=$1 install=$2 state=$2/.brimvale-install.json file path tracked released
    [ "$(json "$state" d.version)" = "$3" ] || fail "the install state names $(json "$state" d.version)"
    while IFS= read -r -d '' file; do
        path=${file#"$release"/}
        cmp -s "$file" "$install/$path" || fail "$path differs from release $3"
    done < <(find "$release" -type f -print0)
    tracked=$(json "$state" 'Object.keys(d.files).length')
    released=$(find "$release" -type f | wc -l)
    [ "$tracked" -eq "$released" ] || fail "tracked $tracked files, release $3 has $released"
}

# ---- the display and the window

# Runs the test again inside a virtual X server of 1280 x 800 unless it already runs in one.
# Call it as `inside_xvfb "$0" "$@"`; skips when xvfb-run is missing.
inside_xvfb() { # SCRIPT [ARGUMENT...]
    if [ -n "${BRIMVALE_INSIDE_XVFB:-}" ]; then
        return 0
    fi
    require_programs xvfb-run
    export BRIMVALE_INSIDE_XVFB=1
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
}

# The launcher's main window, or nothing while none is shown.
main_window() {
    xdotool search --onlyvisible --name '^Brimvale$' 2>/dev/null | head -n 1
}

window_shown() {
    [ -n "$(main_window)" ]
}

# The page has painted once the main window holds more than its plain background colour.
window_painted() {
    local window colours
    window=$(main_window)
    [ -n "$window" ] || return 1
    colours=$(import -window "$window" png:- 2>/dev/null | convert - -format %k info:) || return 1
    ((colours > 50))
}

# A picture of the whole screen as DIR/NAME.png, once it has stopped changing (two views 0.3 s
# apart alike; at most 10 s, after which it is taken as it is): pages fade in, dialogs draw
# after they appear.
screenshot() { # DIR NAME
    local last='' now deadline=$((SECONDS + 10))
    mkdir -p "$1"
    while ((SECONDS < deadline)); do
        now=$(import -window root rgb:- 2>/dev/null | md5sum)
        [ "$now" != "$last" ] || break
        last=$now
        sleep 0.3
    done
    import -window root "$1/$2.png"
}

# Whether the process has ended.
process_ended() { # PID
    ! kill -0 "$1" 2>/dev/null
}

# Waits at most a minute for a background process of this shell to end; fails unless it ended
# with STATUS. WHAT names it in the failure.
expect_exit_status() { # PID STATUS [WHAT]
    local what=${3:-process $1} status=0
    wait_for 60 process_ended "$1" || fail "$what did not end"
    wait "$1" || status=$?
    [ "$status" -eq "$2" ] || fail "$what ended with status $status, expected $2"
}
