#!/usr/bin/env bash
# Serves a small hand-made release tree with scripts/serve (real nginx on a loopback port) and
# checks what a launcher and a cache see: content types, caching headers, Range answers, no
# compression, nothing served outside the published addresses, and a clean stop.
#
#   tests/serve/serve_test.sh SOURCE_DIR
#
# Exits 77 (skipped) when nginx, curl or Node.js is missing.
set -uo pipefail

source_dir=${1:?usage: serve_test.sh SOURCE_DIR}
serve=$source_dir/scripts/serve
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"
# Every check runs; the verdict comes at the end.
set +e
require_programs /usr/sbin/nginx curl node

new_work_dir
prefix=$work/nginx

# The tree: compressible text everywhere, so a server that compressed anything would show it.
root=$work/root
file_sha=$(printf '%064d' 0 | tr 0 a)
from_sha=$(printf '%064d' 0 | tr 0 b)
to_sha=$(printf '%064d' 0 | tr 0 c)
mkdir -p "$root/api/dist/v1/manifest/client" "$root/api/dist/v1/manifest/launcher" \
    "$root/files" "$root/patches" "$root/releases/stable"
dev_key public | tr -d '\n' >"$root/api/dist/v1/pubkey"
seq 1 400 | sed 's/^/{"manifest line": /; s/$/}/' >"$root/api/dist/v1/manifest/client/stable"
cp "$root/api/dist/v1/manifest/client/stable" "$root/api/dist/v1/manifest/client/ptr"
cp "$root/api/dist/v1/manifest/client/stable" "$root/api/dist/v1/manifest/launcher/stable"
seq 100000 100999 | tr -d '\n' >"$root/files/$file_sha"
seq 100000 100099 >"$root/files/$file_sha.zst"
seq 200000 200300 >"$root/patches/$from_sha-$to_sha"
echo '{"release_id": "r1"}' >"$root/releases/stable/r1.json"
echo 'not published' >"$root/stray.txt"
: >"$root/.brimvale-dist.lock"
echo 'not a digest' >"$root/files/short"

serve_tree "$root" "$prefix" 120 || fail "scripts/serve did not start nginx"
port=$served_port
base=http://127.0.0.1:$port
pid=$(cat "$prefix/nginx.pid")
grep -qF "access log: $prefix/access.log" "$prefix.out" || note_failure "the access log's path is not printed"
grep -qF "kill $pid" "$prefix.out" || note_failure "how to stop nginx is not printed"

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
    [ "$status" = "$want_status" ] || { note_failure "$path: HTTP $status, expected $want_status"; continue; }
    [ -z "${h[content-encoding]-}" ] || note_failure "$path: compressed (${h[content-encoding]-})"
    if [ "$want_status" = 200 ]; then
        [ "${h[content-type]-}" = "$want_type" ] || note_failure "$path: content type ${h[content-type]-}"
        [ "${h[cache-control]-}" = "$want_cache" ] || note_failure "$path: cache-control ${h[cache-control]-}"
        [ -n "${h[etag]-}" ] || note_failure "$path: no etag"
        cmp -s "$work/body" "$root/$want_file" || note_failure "$path: the body differs from $want_file"
    else
        [ -z "${h[cache-control]-}" ] || note_failure "$path: error answer with cache-control ${h[cache-control]-}"
    fi
done <<CASES
/api/dist/v1/pubkey|200|text/plain|$short|api/dist/v1/pubkey
/api/dist/v1/manifest/client/stable|200|application/json|$short|api/dist/v1/manifest/client/stable
/api/dist/v1/manifest/client/ptr|200|application/json|$short|api/dist/v1/manifest/client/ptr
/api/dist/v1/manifest/launcher/stable|200|application/json|$short|api/dist/v1/manifest/launcher/stable
/files/$file_sha|200|application/octet-stream|$immutable|files/$file_sha
/files/$file_sha.zst|200|application/octet-stream|$immutable|files/$file_sha.zst
/patches/$from_sha-$to_sha|200|application/octet-stream|$immutable|patches/$from_sha-$to_sha
/api/dist/v1/manifest/client/beta|404
/api/dist/v1/manifest/client/|404
/api/dist/v1/manifest/launcher/ptr|404
/api/dist/v1/|404
/files/|404
/files/short|404
/files/${file_sha}x|404
/files/${file_sha}.zstx|404
/files/${file_sha}.gz|404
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
    [ "$status" = 206 ] || { note_failure "range $range: HTTP $status"; continue; }
    [ "${h[content-range]-}" = "bytes $first-$last/$size" ] ||
        note_failure "range $range: content-range ${h[content-range]-}"
    [ -z "${h[content-encoding]-}" ] || note_failure "range $range: compressed"
    [ "${h[cache-control]-}" = "$immutable" ] || note_failure "range $range: cache-control ${h[cache-control]-}"
    tail -c +$((first + 1)) "$root/files/$file_sha" | head -c $((last - first + 1)) >"$work/expected"
    cmp -s "$work/body" "$work/expected" || note_failure "range $range: wrong bytes"
done
request "/patches/$from_sha-$to_sha" -H 'Range: bytes=10-19'
if [ "$status" != 206 ] || [ "$(cat "$work/body")" != "$(head -c 20 "$root/patches/$from_sha-$to_sha" | tail -c 10)" ]; then
    note_failure "range on a patch: HTTP $status"
fi

# A manifest revalidates cheaply: its ETag gives 304, still marked no-cache.
request /api/dist/v1/manifest/client/stable
etag=${h[etag]-}
request /api/dist/v1/manifest/client/stable -H "If-None-Match: $etag"
[ "$status" = 304 ] || note_failure "If-None-Match: HTTP $status"
[ "${h[cache-control]-}" = "$short" ] || note_failure "304 without the manifest's cache-control"

# The access log lists every request in the order served, with the Range header. nginx writes a
# request's line only after the answer has gone out, so the client can be done first.
last_request_logged() {
    tail -n 1 "$prefix/access.log" | grep -q '"GET /api/dist/v1/manifest/client/stable HTTP/1.1" 304'
}
wait_for 10 last_request_logged || note_failure "the access log does not end with the last request"
grep -q "\"GET /files/$file_sha HTTP/1.1\" 206 [0-9]* \"bytes=4096-\"" "$prefix/access.log" ||
    note_failure "the access log does not show the Range request"

# The plain server speaks HTTP/1.1 to every client: the launcher's and curl's default.
[ "$(curl -sS -o /dev/null -w '%{http_version}' "$base/files/$file_sha")" = 1.1 ] ||
    note_failure "the plain server does not answer in HTTP/1.1"

# Stopping ends the master and its workers.
"$serve" --stop "$prefix" >/dev/null || note_failure "--stop failed"
kill -0 "$pid" 2>/dev/null && note_failure "nginx $pid still runs after --stop"
pgrep -f -- "-c $prefix/nginx.conf" >/dev/null && note_failure "an nginx process of $prefix is still running"
curl -s -o /dev/null "$base/api/dist/v1/pubkey" && note_failure "something still answers on port $port"

# A server given a lifetime stops by itself. The lifetime leaves room for a slow start on a busy
# machine: scripts/serve must see nginx listening before the lifetime ends it.
if serve_tree "$root" "$work/short" 3; then
    short_pid=$(cat "$work/short/nginx.pid")
    wait_for 15 process_ended "$short_pid" || note_failure "nginx $short_pid outlived its lifetime"
else
    note_failure "scripts/serve --lifetime 3 did not start"
fi

# With --tls the server block of deploy/nginx/brimvale.conf serves HTTPS with HTTP/2 (chosen by
# ALPN), and HTTP/1.1 to a client that asks for it, with the same headers and bytes.
if command -v openssl >/dev/null; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.pem" >/dev/null 2>&1 ||
        note_failure "openssl cannot make a test certificate"
    if serve_tree "$root" "$work/tls" 120 --tls "$work/tls.pem" "$work/tls.key"; then
        tls_port=$served_port
        base=https://127.0.0.1:$tls_port
        for version in --http2 --http1.1; do
            request "/files/$file_sha" "$version" --cacert "$work/tls.pem" -w '%{http_code} %{http_version}'
            case $version in --http2) want="200 2" ;; *) want="200 1.1" ;; esac
            [ "$status" = "$want" ] || note_failure "TLS $version: $status, expected $want"
            [ "${h[cache-control]-}" = "$immutable" ] || note_failure "TLS $version: cache-control ${h[cache-control]-}"
            cmp -s "$work/body" "$root/files/$file_sha" || note_failure "TLS $version: the body differs"
        done
        request "/api/dist/v1/manifest/client/stable" --http2 --cacert "$work/tls.pem"
        [ "${h[cache-control]-}" = "$short" ] || note_failure "TLS manifest: cache-control ${h[cache-control]-}"
        request "/releases/stable/r1.json" --http2 --cacert "$work/tls.pem"
        [ "$status" = 404 ] || note_failure "TLS: the release history answers $status"
        "$serve" --stop "$work/tls" >/dev/null || note_failure "--stop of the TLS server failed"
    else
        note_failure "scripts/serve --tls did not start"
    fi
    "$serve" --tls "$work/missing.pem" "$work/tls.key" "$root" "$port" >/dev/null 2>&1 &&
        note_failure "a missing certificate was accepted"
fi

# Bad invocations are refused before nginx starts.
"$serve" "$work/missing" "$port" >/dev/null 2>&1 && note_failure "a missing tree was accepted"
"$serve" "$root" 0 >/dev/null 2>&1 && note_failure "port 0 was accepted"
"$serve" "$root" 70000 >/dev/null 2>&1 && note_failure "port 70000 was accepted"
mkdir -p "$work/bad\"name"
"$serve" "$work/bad\"name" "$port" >/dev/null 2>&1 && note_failure "a tree path with a quote was accepted"

end_of_checks
