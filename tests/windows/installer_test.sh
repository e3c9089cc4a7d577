#!/usr/bin/env bash
# The signed installer of installer_signing.sh under wine64, as a player and a script use it:
#   1. a silent install with the desktop shortcut (/S /DESKTOP) puts the programs, the uninstaller
#      and both shortcuts in place, every program signed, and registers the uninstaller under the
#      user's Uninstall key; the installed brimvale-cli.exe runs;
#   2. while a program of the install folder runs, a silent install and a silent uninstall fail
#      and change nothing; then a silent uninstall removes the programs, what a self-update left,
#      the shortcuts and the key, and keeps the game and the settings, a game folder the player
#      chose, and a file of the player's in the programs' folder (and so the folder);
#   3. a silent install without /DESKTOP makes no desktop shortcut, and a silent uninstall with
#      /REMOVEDATA removes the launcher's data folder (settings and the game in it) and the
#      programs' folder, and still keeps the folder the player chose.
#
#   installer_test.sh OUT_DIR WINEPREFIX WINE64 VERSION PROGRAM.exe...
#
# OUT_DIR is installer_signing.sh's. The Wine prefix is the installer's own, made on the first
# run: the installer writes to the user's registry, Start menu and desktop, which another test's
# prefix should not see, and whose desktop must not be the machine's own (a new prefix links its
# user folders to the home folder; they are made plain folders here). The first program is the
# one the shortcuts start. Exits 77 (skipped) when wine64 or osslsigncode is missing.
set -euo pipefail
out=$(realpath "$1")
WINEPREFIX=$(realpath -m "$2")
wine=$3
version=$4
shift 4
programs=("$@")
main=${programs[0]}
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"
set +e

[ -x "$wine" ] || skip "wine64 is not installed"
require_programs osslsigncode
installer=$out/brimvale-launcher-setup-$version.exe
[ -f "$installer" ] || fail "no installer at $installer (installer_signing.sh makes it)"
wineserver=$(dirname "$wine")/wineserver
# No menu entries on this machine for the shortcuts the installer makes.
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"

new_work_dir
log=$work/wine.log
on_failure() {
    echo "--- wine output ---"
    tail -n 30 "$log"
}

# A Windows program in the prefix, its output in the log. Wine's own service processes inherit
# their first program's output, so it never goes to the test's.
run_wine() {
    echo "\$ wine $*" >>"$log"
    "$wine" "$@" </dev/null >>"$log" 2>&1
}

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    run_wine wineboot --init || fail "could not make the Wine prefix $WINEPREFIX"
    "$wineserver" --wait
fi
at_exit "$wineserver" -k
user=$(id -un)
home=$WINEPREFIX/drive_c/users/$user
for folder in "$home"/*; do
    if [ -L "$folder" ]; then
        rm "$folder" && mkdir "$folder"
    fi
done

install_dir=$home/AppData/Local/Programs/Brimvale\ Launcher
win_install_dir="C:\\users\\$user\\AppData\\Local\\Programs\\Brimvale Launcher"
start_menu_link=$home/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs/Brimvale\ Launcher.lnk
desktop_link=$home/Desktop/Brimvale\ Launcher.lnk
data=$home/AppData/Local/Brimvale
chosen=$WINEPREFIX/drive_c/Games/Brimvale
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrimvaleLauncher'

# What an earlier run that failed half-way may have left.
rm -rf "$install_dir" "$data" "$chosen" "$start_menu_link" "$desktop_link"
run_wine reg delete "$key" /f

# Waits until every program of the prefix has ended: the uninstaller runs from a copy of itself
# that outlives the program started.
wait_for_prefix() {
    timeout 120 "$wineserver" --wait || fail "the Wine prefix's programs did not end"
}

# ---- 1. install with the desktop shortcut
run_wine "$installer" /S /DESKTOP || fail "the silent install failed"
for program in "${programs[@]}" uninstall.exe; do
    if [ ! -f "$install_dir/$program" ]; then
        note_failure "$program was not installed"
    elif ! osslsigncode verify -CAfile "$out/certs/ca.pem" -in "$install_dir/$program" >"$work/verify.log" 2>&1; then
        note_failure "the installed $program does not verify: $(tail -n 5 "$work/verify.log")"
    fi
done
for link in "$start_menu_link" "$desktop_link"; do
    if [ ! -f "$link" ]; then
        note_failure "no shortcut $link"
    elif ! grep -qa "$main" "$link"; then
        note_failure "the shortcut $link does not start $main"
    fi
done

"$wine" reg query "$key" </dev/null >"$work/key.txt" 2>>"$log" || note_failure "the uninstaller is not registered under $key"
tr -d '\r' <"$work/key.txt" >"$work/key"
values=(
    "DisplayName|REG_SZ|Brimvale Launcher"
    "DisplayVersion|REG_SZ|$version"
    "Publisher|REG_SZ|Brimvale"
    "InstallLocation|REG_SZ|$win_install_dir"
    "UninstallString|REG_SZ|\"$win_install_dir\\uninstall.exe\""
    "QuietUninstallString|REG_SZ|\"$win_install_dir\\uninstall.exe\" /S"
    "DisplayIcon|REG_SZ|$win_install_dir\\$main"
    "NoModify|REG_DWORD|0x1"
    "NoRepair|REG_DWORD|0x1"
)
for value in "${values[@]}"; do
    IFS='|' read -r name type expected <<<"$value"
    line="    $name    $type    $expected"
    grep -qxF -- "$line" "$work/key" || note_failure "expected \"$line\" in the Uninstall key: $(cat "$work/key")"
done
# The size in KiB, at least that of the programs.
size=$(sed -n 's/^    EstimatedSize    REG_DWORD    //p' "$work/key")
programs_kib=$(($(cat "${programs[@]/#/$install_dir/}" 2>/dev/null | wc -c) / 1024))
((${size:-0} >= programs_kib && programs_kib > 0)) ||
    note_failure "EstimatedSize ${size:-missing} is below the programs' $programs_kib KiB"

"$wine" "$install_dir/brimvale-cli.exe" --version </dev/null >"$work/version.txt" 2>>"$log"
grep -q "^brimvale-cli $version" "$work/version.txt" ||
    note_failure "the installed brimvale-cli.exe --version printed: $(cat "$work/version.txt")"

# ---- 2. uninstall, keeping the game and the settings
mkdir -p "$data/config" "$data/client/stable" "$chosen"
echo '{"channel": "stable"}' >"$data/config/launcher.json"
echo game >"$data/client/stable/game.pak"
echo game >"$chosen/game.pak"
echo notes >"$install_dir/notes.txt"
echo displaced >"$install_dir/$main.old"

# While a program of the install folder runs (a console stands in for it, under its name),
# neither a new install nor the uninstaller changes anything: both end at once, unsuccessfully.
busy=${programs[-1]}
mv "$install_dir/$busy" "$work/$busy"
cp "$WINEPREFIX/drive_c/windows/system32/cmd.exe" "$install_dir/$busy"
mkfifo "$work/console"
"$wine" "$install_dir/$busy" <"$work/console" >"$work/console.out" 2>&1 &
console=$!
exec 3>"$work/console"
# Its prompt shows once it runs.
wait_for 60 grep -q '>' "$work/console.out" || fail "the stand-in program did not start"
snapshot() { (cd "$install_dir" && sha256sum -- *) && "$wine" reg query "$key" </dev/null 2>/dev/null; }
snapshot >"$work/before"
if run_wine "$installer" /S; then
    note_failure "a silent install over a running program succeeded"
fi
# Run in place (_?=, the last argument: the rest of the command line, so the folder's name is
# given in pieces Wine joins with spaces, unquoted), the uninstaller's status is its own.
read -ra in_place <<<"_?=$win_install_dir"
if run_wine "$install_dir/uninstall.exe" /S "${in_place[@]}"; then
    note_failure "a silent uninstall with a running program succeeded"
fi
snapshot >"$work/after"
cmp -s "$work/before" "$work/after" || note_failure "a run refused for a running program changed: $(diff "$work/before" "$work/after")"
echo exit >&3
exec 3>&-
wait "$console"
mv -f "$work/$busy" "$install_dir/$busy"

run_wine "$install_dir/uninstall.exe" /S || note_failure "the silent uninstall failed"
wait_for_prefix
for program in "${programs[@]}" uninstall.exe "$main.old"; do
    [ ! -e "$install_dir/$program" ] || note_failure "the uninstall left $program"
done
for link in "$start_menu_link" "$desktop_link"; do
    [ ! -e "$link" ] || note_failure "the uninstall left the shortcut $link"
done
if run_wine reg query "$key"; then
    note_failure "the uninstall left the key $key"
fi
for kept in "$data/config/launcher.json" "$data/client/stable/game.pak" "$chosen/game.pak" "$install_dir/notes.txt"; do
    [ -f "$kept" ] || note_failure "the uninstall removed $kept without being asked"
done

# ---- 3. install without the desktop shortcut, uninstall removing the data
rm "$install_dir/notes.txt"
run_wine "$installer" /S || fail "the second silent install failed"
[ -f "$start_menu_link" ] || note_failure "the second install made no Start menu shortcut"
[ ! -e "$desktop_link" ] || note_failure "an install without /DESKTOP made a desktop shortcut"
run_wine "$install_dir/uninstall.exe" /S /REMOVEDATA || note_failure "the silent uninstall with /REMOVEDATA failed"
wait_for_prefix
[ ! -e "$data" ] || note_failure "the uninstall with /REMOVEDATA left $data"
[ ! -e "$install_dir" ] || note_failure "the uninstall left the programs' folder"
[ -f "$chosen/game.pak" ] || note_failure "the uninstall with /REMOVEDATA removed the folder the player chose"
if run_wine reg query "$key"; then
    note_failure "the second uninstall left the key $key"
fi
rm -rf "$chosen"
end_of_checks
