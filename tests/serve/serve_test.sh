#!/usr/bin/env bash
# Serves a small hand-made release tree with scripts/serve (real nginx on a loopback port) and
# checks what a launcher and a cache see: content types, caching headers, Range answers, no
# compression, nothing served outside the published addresses, and a clean stop.
#
#   tests/serve/serve_test.sh SOURCE_DIR
#
# Exits 77 (skipped) when nginx or curl is missing.
set -uo pipefail

source_dir=${1:?usage: serve_test.sh SOURCE_DIR}
serve=$source_dir/scripts/serve
for program in /usr/sbin/nginx curl python3; do
    if ! command -v "$program" >/dev/null; then
        echo "skipped: $program is missing"
        exit 77
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/serve-test-XXXXXX")
prefix=$work/nginx
cleanup() {
    "$serve" --stop "$prefix" >/dev/null 2>&1
    [ -d "$work/short" ] && "$serve" --stop "$work/short" >/dev/null 2>&1
    [ -d "$work/tls" ] && "$serve" --stop "$work/tls" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The tree: compressible text everywhere, so a server that compressed anything would show it.
root=$work/root
file_sha=$(printf '%064d' 0 | tr 0 a)
from_sha=$(printf '%064d' 0 | tr 0 b)
to_sha=$(printf '%064d' 0 | tr 0 c)
mkdir -p "$root/api/dist/v1/manifest/client" "$root/api/dist/v1/manifest/launcher" \
    "$root/files" "$root/patches" "$root/releases/stable"
sed -n 's/^public=//p' "$source_dir/tests/support/dev_key" | tr -d '\n' >"$root/api/dist/v1/pubkey"
seq 1 400 | sed 's/^/{"manifest line": /; s/$/}/' >"$root/api/dist/v1/manifest/client/stable"
cp "$root/api/dist/v1/manifest/client/stable" "$root/api/dist/v1/manifest/client/ptr"
cp "$root/api/dist/v1/manifest/client/stable" "$root/api/dist/v1/manifest/launcher/stable"
seq 100000 100999 | tr -d '\n' >"$root/files/$file_sha"
seq 200000 200300 >"$root/patches/$from_sha-$to_sha"
echo '{"release_id": "r1"}' >"$root/releases/stable/r1.json"
echo 'not published' >"$root/stray.txt"
: >"$root/.brimvale-dist.lock"
echo 'not a digest' >"$root/files/short"

# nginx cannot listen on port 0; take a port the kernel hands out and retry if someone else
# takes it first.
started=
for _ in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    rm -rf "$prefix"
    if "$serve" --lifetime 120 --prefix "$prefix" "$root" "$port" >"$work/serve.out" 2>&1; then
        started=1
        break
    fi
done
if [ -z "$started" ]; then
    cat "$work/serve.out"
    echo "FAIL: scripts/serve did not start nginx"
    exit 1
fi
base=http://127.0.0.1:$port
pid=$(cat "$prefix/nginx.pid")
grep -qF "access log: $prefix/access.log" "$work/serve.out" || fail "the access log's path is not printed"
grep -qF "kill $pid" "$work/serve.out" || fail "how to stop nginx is not printed"

# One request; sets $status, the response headers in h (lower-case names) and the body in
# $work/body.
declare -A h
request() { # PATH [CURL ARGS...]
    local path=$1 line name
    shift
    status=$(curl -sS --path-as-is -o "$work/body" -D "$work/head" -w '%{http_code}' "$@" "$base$path")
    h=()
    while IFS= read -r line; do
        line=${line%$'\r'}
        if [[ $line == *:* ]]; then
            name=${line%%:*}
            h[${name,,}]=${line#*: }
        fi
    done <"$work/head"
}

# Path, status, content type, Cache-Control, file whose bytes are the body ("-" for none).
immutable='public, max-age=31536000, immutable'
short='public, max-age=60'
while IFS='|' read -r path want_status want_type want_cache want_file; do
    request "$path" -H 'Accept-Encoding: gzip, deflate, br'
    [ "$status" = "$want_status" ] || { fail "$path: HTTP $status, expected $want_status"; continue; }
    [ -z "${h[content-encoding]-}" ] || fail "$path: compressed (${h[content-encoding]-})"
    if [ "$want_status" = 200 ]; then
        [ "${h[content-type]-}" = "$want_type" ] || fail "$path: content type ${h[content-type]-}"
        [ "${h[cache-control]-}" = "$want_cache" ] || fail "$path: cache-control ${h[cache-control]-}"
        [ -n "${h[etag]-}" ] || fail "$path: no etag"
        cmp -s "$work/body" "$root/$want_file" || fail "$path: the body differs from $want_file"
    else
        [ -z "${h[cache-control]-}" ] || fail "$path: error answer with cache-control ${h[cache-control]-}"
    fi
done <<CASES
/api/dist/v1/pubkey|200|text/plain|$short|api/dist/v1/pubkey
/api/dist/v1/manifest/client/stable|200|application/json|$short|api/dist/v1/manifest/client/stable
/api/dist/v1/manifest/client/ptr|200|application/json|$short|api/dist/v1/manifest/client/ptr
/api/dist/v1/manifest/launcher/stable|200|application/json|$short|api/dist/v1/manifest/launcher/stable
/files/$file_sha|200|application/octet-stream|$immutable|files/$file_sha
/patches/$from_sha-$to_sha|200|application/octet-stream|$immutable|patches/$from_sha-$to_sha
/api/dist/v1/manifest/client/beta|404
/api/dist/v1/manifest/client/|404
/api/dist/v1/manifest/launcher/ptr|404
/api/dist/v1/|404
/files/|404
/files/short|404
/files/${file_sha}x|404
/patches/$from_sha|404
/releases/stable/r1.json|404
/releases/|404
/stray.txt|404
/.brimvale-dist.lock|404
/|404
/files/../releases/stable/r1.json|404
/api/dist/v1/manifest/client/..%2F..%2F..%2F..%2Freleases%2Fstable%2Fr1.json|404
CASES

# Range answers carry exactly the bytes asked for: a middle slice, and the open-ended form the
# launcher sends when it resumes a download.
for range in 1000-1999 4096- 0-0; do
    first=${range%-*}
    last=${range#*-}
    size=$(stat -c %s "$root/files/$file_sha")
    [ -n "$last" ] || last=$((size - 1))
    request "/files/$file_sha" -H "Range: bytes=$range" -H 'Accept-Encoding: gzip'
    [ "$status" = 206 ] || { fail "range $range: HTTP $status"; continue; }
    [ "${h[content-range]-}" = "bytes $first-$last/$size" ] ||
        fail "range $range: content-range ${h[content-range]-}"
    [ -z "${h[content-encoding]-}" ] || fail "range $range: compressed"
    [ "${h[cache-control]-}" = "$immutable" ] || fail "range $range: cache-control ${h[cache-control]-}"
    tail -c +$((first + 1)) "$root/files/$file_sha" | head -c $((last - first + 1)) >"$work/expected"
    cmp -s "$work/body" "$work/expected" || fail "range $range: wrong bytes"
done
request "/patches/$from_sha-$to_sha" -H 'Range: bytes=10-19'
[ "$status" = 206 ] && [ "$(cat "$work/body")" = "$(head -c 20 "$root/patches/$from_sha-$to_sha" | tail -c 10)" ] ||
    fail "range on a patch: HTTP $status"

# A manifest revalidates cheaply: its ETag gives 304, still marked no-cache.
request /api/dist/v1/manifest/client/stable
etag=${h[etag]-}
request /api/dist/v1/manifest/client/stable -H "If-None-Match: $etag"
[ "$status" = 304 ] || fail "If-None-Match: HTTP $status"
[ "${h[cache-control]-}" = "$short" ] || fail "304 without the manifest's cache-control"

# The access log lists every request in the order served, with the Range header. nginx writes a
# request's line only after the answer has gone out, so the client can be done first.
last_request_logged() {
    for _ in $(seq 50); do
        tail -n 1 "$prefix/access.log" |
            grep -q '"GET /api/dist/v1/manifest/client/stable HTTP/1.1" 304' && return 0
        sleep 0.1
    done
    return 1
}
last_request_logged || fail "the access log does not end with the last request"
grep -q "\"GET /files/$file_sha HTTP/1.1\" 206 [0-9]* \"bytes=4096-\"" "$prefix/access.log" ||
    fail "the access log does not show the Range request"

# The plain server speaks HTTP/1.1 to every client: the launcher's and curl's default.
[ "$(curl -sS -o /dev/null -w '%{http_version}' "$base/files/$file_sha")" = 1.1 ] ||
    fail "the plain server does not answer in HTTP/1.1"

# Stopping ends the master and its workers.
"$serve" --stop "$prefix" >/dev/null || fail "--stop failed"
kill -0 "$pid" 2>/dev/null && fail "nginx $pid still runs after --stop"
pgrep -f -- "-c $prefix/nginx.conf" >/dev/null && fail "an nginx process of $prefix is still running"
curl -s -o /dev/null "$base/api/dist/v1/pubkey" && fail "something still answers on port $port"

# A server given a lifetime stops by itself. The lifetime leaves room for a slow start on a busy
# machine: scripts/serve must see nginx listening before the lifetime ends it.
short_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if "$serve" --lifetime 3 --prefix "$work/short" "$root" "$short_port" >"$work/short.out" 2>&1; then
    short_pid=$(cat "$work/short/nginx.pid")
    for _ in $(seq 150); do
        kill -0 "$short_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$short_pid" 2>/dev/null && fail "nginx $short_pid outlived its lifetime"
else
    cat "$work/short.out"
    fail "scripts/serve --lifetime 3 did not start"
fi

# With --tls the server block of deploy/nginx/brimvale.conf serves HTTPS with HTTP/2 (chosen by
# ALPN), and HTTP/1.1 to a client that asks for it, with the same headers and bytes.
if command -v openssl >/dev/null; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.pem" >/dev/null 2>&1 ||
        fail "openssl cannot make a test certificate"
    tls_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    if "$serve" --lifetime 120 --prefix "$work/tls" --tls "$work/tls.pem" "$work/tls.key" "$root" "$tls_port" \
        >"$work/tls.out" 2>&1; then
        base=https://127.0.0.1:$tls_port
        for version in --http2 --http1.1; do
            request "/files/$file_sha" "$version" --cacert "$work/tls.pem" -w '%{http_code} %{http_version}'
            case $version in --http2) want="200 2" ;; *) want="200 1.1" ;; esac
            [ "$status" = "$want" ] || fail "TLS $version: $status, expected $want"
            [ "${h[cache-control]-}" = "$immutable" ] || fail "TLS $version: cache-control ${h[cache-control]-}"
            cmp -s "$work/body" "$root/files/$file_sha" || fail "TLS $version: the body differs"
        done
        request "/api/dist/v1/manifest/client/stable" --http2 --cacert "$work/tls.pem"
        [ "${h[cache-control]-}" = "$short" ] || fail "TLS manifest: cache-control ${h[cache-control]-}"
        request "/releases/stable/r1.json" --http2 --cacert "$work/tls.pem"
        [ "$status" = 404 ] || fail "TLS: the release history answers $status"
        "$serve" --stop "$work/tls" >/dev/null || fail "--stop of the TLS server failed"
    else
        cat "$work/tls.out"
        fail "scripts/serve --tls did not start"
    fi
    "$serve" --tls "$work/missing.pem" "$work/tls.key" "$root" "$tls_port" >/dev/null 2>&1 &&
        fail "a missing certificate was accepted"
fi

# Bad invocations are refused before nginx starts.
"$serve" "$work/missing" "$port" >/dev/null 2>&1 && fail "a missing tree was accepted"
"$serve" "$root" 0 >/dev/null 2>&1 && fail "port 0 was accepted"
"$serve" "$root" 70000 >/dev/null 2>&1 && fail "port 70000 was accepted"
mkdir -p "$work/bad\"name"
"$serve" "$work/bad\"name" "$port" >/dev/null 2>&1 && fail "a tree path with a quote was accepted"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
