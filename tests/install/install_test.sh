#!/usr/bin/env bash
# Installs the "cli" and "dist" components into a fresh prefix, then uses them as a person would:
# the program, `man brimvale-cli`, `man hpatchz` and `man brimvale-dist`, and the completion of
# the verbs.
set -euo pipefail
build=$1
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"
new_work_dir
prefix=$work
chmod 755 "$prefix"

cmake --install "$build" --component cli --prefix "$prefix" >/dev/null
for program in brimvale-cli hpatchz; do
    [ -x "$prefix/bin/$program" ] || fail "$program is not installed"
done
"$prefix/bin/brimvale-cli" --version | grep -qx 'brimvale-cli [0-9.]*' || fail "--version"

for page in brimvale-cli hpatchz; do
    text=$(MANPATH="$prefix/share/man" MANWIDTH=100 man -P cat "$page" 2>&1) || fail "man $page: $text"
    grep -q "^SYNOPSIS" <<<"$text" || fail "man $page has no synopsis: $text"
done
text=$(MANPATH="$prefix/share/man" MANWIDTH=100 man -P cat brimvale-cli)
for wanted in "EXIT STATUS" "status --check-only: an update is waiting" "NO_COLOR" \
    "brimvale-cli VERB [OPTION]"; do
    grep -qF -- "$wanted" <<<"$text" || fail "man brimvale-cli lacks '$wanted'"
done

# The publishing tool is a component of its own; its page carries every subcommand's options.
cmake --install "$build" --component dist --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/brimvale-dist" ] || fail "brimvale-dist is not installed"
text=$(MANPATH="$prefix/share/man" MANWIDTH=100 man -P cat brimvale-dist)
for wanted in "COMMAND PUBLISH" "--base-url" "COMMAND VERIFY"; do
    grep -qF -- "$wanted" <<<"$text" || fail "man brimvale-dist lacks '$wanted'"
done

completion="$prefix/share/bash-completion/completions/brimvale-cli"
[ -f "$completion" ] || fail "no completion installed"
completed=$(bash --norc --noprofile -c "source '$completion'
    COMP_WORDS=(brimvale-cli up); COMP_CWORD=1; _brimvale_cli; echo \"\${COMPREPLY[*]}\"")
[ "$completed" = update ] || fail "brimvale-cli up<TAB> gave '$completed'"
echo "install_test: ok"
