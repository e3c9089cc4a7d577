#!/usr/bin/env bash
# install_test.sh BUILD_DIR: installs the build into a temporary prefix and checks what a Linux
# desktop needs of the launcher: the programs side by side, the desktop entry, the icon in six
# sizes and the AppStream record with the product's identity.
set -euo pipefail
build=$1
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"
new_work_dir
prefix=$work

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/brimvale-launcher" ] || fail "bin/brimvale-launcher is missing"
if [ -n "${EXPECT_HPATCHZ:-}" ]; then
    [ -x "$prefix/bin/hpatchz" ] || fail "bin/hpatchz is missing beside the launcher"
fi
[ ! -e "$prefix/bin/brimvale-launcher-check" ] || fail "a test program was installed"

id=net.brimvale.launcher
desktop=$prefix/share/applications/$id.desktop
for line in "Type=Application" "Name=Brimvale Launcher" "Comment=Brimvale game launcher" \
    "Exec=brimvale-launcher" "Icon=$id"; do
    grep -qx "$line" "$desktop" || fail "$desktop lacks $line"
done

for size in 16 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png
    [ "$(identify -format '%wx%h %[channels]' "$icon")" = "${size}x${size} srgba" ] ||
        fail "$icon is not a ${size} x ${size} RGBA image"
done

metainfo=$prefix/share/metainfo/$id.metainfo.xml
for text in "<id>$id</id>" "<name>Brimvale Launcher</name>" \
    "<summary>Brimvale game launcher</summary>" '<release version="1.0.2"' \
    "<launchable type=\"desktop-id\">$id.desktop</launchable>"; do
    grep -qF "$text" "$metainfo" || fail "$metainfo lacks $text"
done
if command -v appstreamcli >/dev/null 2>&1; then
    appstreamcli validate --pedantic --no-net "$metainfo" >/dev/null || fail "appstreamcli refuses $metainfo"
fi
echo "installed tree: ok"
