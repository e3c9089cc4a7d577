#!/usr/bin/env bash
# Downloads and unpacks the benchmark corpus of bench/patch.sh into build/patch-corpus (cached):
# pairs of consecutive releases of public binaries from the npm registry and Debian, each pair
# as DIR/old and DIR/new. Run from the repository root.
#
#   bench/patch-corpus.sh [--no-large]     --no-large: skip the chromium pair (~250 MB each)
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=build/patch-corpus
mkdir -p "$corpus"
large=1
[ "${1:-}" = "--no-large" ] && large=0

# npm PACKAGE VERSION_OLD VERSION_NEW FILE_IN_PACKAGE NAME
npm_pair() {
    local package=$1 old=$2 new=$3 file=$4 name=$5 dir=$corpus/$5
    [ -s "$dir/old" ] && [ -s "$dir/new" ] && return 0
    mkdir -p "$dir/tmp"
    for side in old new; do
        local version=$old
        [ "$side" = new ] && version=$new
        rm -rf "$dir/tmp/$side"
        mkdir -p "$dir/tmp/$side"
        (cd "$dir/tmp/$side" && npm pack --silent "$package@$version" >/dev/null)
        tar -xzf "$dir/tmp/$side"/*.tgz -C "$dir/tmp/$side"
        cp "$dir/tmp/$side/package/$file" "$dir/$side"
    done
    rm -rf "$dir/tmp"
    echo "$package $old -> $new ($file)" > "$dir/about"
}

# deb PACKAGE VERSION_OLD VERSION_NEW FILE_IN_PACKAGE NAME
deb_pair() {
    local package=$1 old=$2 new=$3 file=$4 name=$5 dir=$corpus/$5
    [ -s "$dir/old" ] && [ -s "$dir/new" ] && return 0
    mkdir -p "$dir/tmp"
    for side in old new; do
        local version=$old
        [ "$side" = new ] && version=$new
        rm -rf "$dir/tmp/$side"
        mkdir -p "$dir/tmp/$side"
        (cd "$dir/tmp/$side" && apt-get download -qq "$package=$version" >/dev/null 2>&1)
        dpkg-deb -x "$dir/tmp/$side"/*.deb "$dir/tmp/$side/root"
        # shellcheck disable=SC2086 # FILE may be a pattern (a versioned library name)
        cp $dir/tmp/$side/root/$file "$dir/$side"
    done
    rm -rf "$dir/tmp"
    echo "$package $old -> $new ($file)" > "$dir/about"
}

npm_pair @esbuild/linux-x64 0.28.1 0.28.2 bin/esbuild esbuild-go
npm_pair @swc/core-linux-x64-gnu 1.16.21 1.16.22 swc.linux-x64-gnu.node swc-native-lib
npm_pair @biomejs/cli-linux-x64 2.6.10 2.6.11 biome biome-rust
npm_pair @esbuild/win32-x64 0.28.1 0.28.2 esbuild.exe esbuild-windows
npm_pair @rollup/rollup-linux-x64-gnu 4.70.2 4.71.0 rollup.linux-x64-gnu.node rollup-native-lib
deb_pair libjavascriptcoregtk-4.1-0 2.50.6-1~deb12u1 2.50.6-1~deb12u2 \
    'usr/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0.*' jsc-native-lib
if [ "$large" = 1 ]; then
    deb_pair chromium 150.0.7871.100-1~deb12u1 156.0.8078.149-1~deb12u1 usr/lib/chromium/chromium \
        chromium
fi
