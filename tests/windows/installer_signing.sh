#!/usr/bin/env bash
# The installer made and signed as a studio would, with a throwaway certificate made here: a test
# CA, a code-signing certificate it issued (its key under a password) and a second CA nobody
# trusts. Checks that the installer, its programs and re-signed programs verify against the test
# CA and not against the other one, that a damaged signed file fails verification, that the
# password never shows in the output, and that signing without credentials or with a wrong
# password fails and leaves the file as it was.
#
#   installer_signing.sh OUT_DIR MAKE_INSTALLER_ARGUMENT...
#
# Leaves OUT_DIR/brimvale-launcher-setup-<version>.exe and OUT_DIR/certs/ca.pem for
# installer_test.sh. Exits 77 (skipped) when makensis, osslsigncode or openssl is missing.
set -euo pipefail
out=$1
shift
# shellcheck source=tests/support/lib.sh
source "$(dirname "$0")/../support/lib.sh"
set +e
require_programs makensis osslsigncode openssl

sign=$source_root/scripts/sign-windows
rm -rf "$out"
certs=$out/certs
mkdir -p "$certs"
password='throwaway pass phrase'
printf '%s\n' "$password" >"$certs/password"

# ---- the throwaway certificates
(
    set -e
    cd "$certs"
    cat >extensions.cnf <<'EOF'
[code_signing]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
    for ca in ca other-ca; do
        openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca.key" -out "$ca.pem" -days 2 \
            -subj "/CN=Brimvale test $ca" -addext "basicConstraints=critical,CA:true" \
            -addext "keyUsage=critical,keyCertSign,cRLSign"
    done
    openssl req -newkey rsa:2048 -keyout studio.key -passout file:password -out studio.csr \
        -subj "/CN=Brimvale test studio"
    openssl x509 -req -in studio.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile extensions.cnf -extensions code_signing -out studio.pem
    # (One file named for both passwords would be read a line for each.)
    export password
    openssl pkcs12 -export -in studio.pem -inkey studio.key -passin env:password \
        -passout env:password -out studio.p12
) >"$out/certs.log" 2>&1 || fail "could not make the test certificates: $(cat "$out/certs.log")"

# Whether FILE verifies with CA_FILE as the one trusted root.
verifies() { # FILE CA_FILE
    osslsigncode verify -CAfile "$2" -in "$1" >"$out/verify.log" 2>&1
}

# The version and the programs among the installer's arguments. The programs go in as unsigned
# copies, whatever a developer did to the build's own: the installer signs them with the test
# certificate then, and installer_test.sh checks that.
version=
program=
previous=
arguments=()
mkdir -p "$out/programs"
for argument in "$@"; do
    case $previous in
    --version) version=$argument ;;
    --main | --icon) ;;
    *)
        if [[ $argument != --* ]]; then
            copy=$out/programs/$(basename "$argument")
            osslsigncode remove-signature -in "$argument" -out "$copy" >/dev/null 2>&1 || cp "$argument" "$copy"
            argument=$copy
            [ -n "$program" ] || program=$copy
        fi
        ;;
    esac
    arguments+=("$argument")
    previous=$argument
done
if [ -z "$version" ] || [ ! -f "$program" ]; then
    fail "no version or no program among the arguments: $*"
fi

# ---- refusals: the file stays as it was
cp "$program" "$out/unsigned.exe"
refusals=(
    "no credentials|no signing certificate|"
    "a wrong password|could not sign|BRIMVALE_SIGN_CERT=$certs/studio.pem BRIMVALE_SIGN_KEY=$certs/studio.key BRIMVALE_SIGN_PASSWORD=wrong"
    "a PKCS#12 file and a key|not both|BRIMVALE_SIGN_PKCS12=$certs/studio.p12 BRIMVALE_SIGN_KEY=$certs/studio.key"
)
for refusal in "${refusals[@]}"; do
    IFS='|' read -r name expected settings <<<"$refusal"
    read -ra environment <<<"$settings"
    cp "$out/unsigned.exe" "$out/refused.exe"
    if env -u BRIMVALE_SIGN_CERT -u BRIMVALE_SIGN_KEY -u BRIMVALE_SIGN_PKCS12 -u BRIMVALE_SIGN_PASSWORD \
        -u BRIMVALE_SIGN_PASSWORD_FILE "${environment[@]}" "$sign" "$out/refused.exe" \
        </dev/null >"$out/refused.log" 2>&1; then
        note_failure "signing with $name succeeded"
    fi
    grep -q "$expected" "$out/refused.log" || note_failure "signing with $name: expected \"$expected\", got: $(cat "$out/refused.log")"
    cmp -s "$out/unsigned.exe" "$out/refused.exe" || note_failure "signing with $name changed the file"
    [ ! -e "$out/refused.exe.signing" ] || note_failure "signing with $name left its temporary"
done

# ---- the installer, signed with the certificate and key, the password from the environment
log=$out/make-installer.log
installer=$out/brimvale-launcher-setup-$version.exe
if BRIMVALE_SIGN_CERT=$certs/studio.pem BRIMVALE_SIGN_KEY=$certs/studio.key BRIMVALE_SIGN_PASSWORD=$password \
    "$source_root/scripts/make-windows-installer" --out "$installer" --sign "${arguments[@]}" </dev/null >"$log" 2>&1; then
    verifies "$installer" "$certs/ca.pem" || note_failure "the installer does not verify: $(cat "$out/verify.log")"
    if verifies "$installer" "$certs/other-ca.pem"; then
        note_failure "the installer verifies against a CA that did not issue its certificate"
    fi
else
    note_failure "making the signed installer failed: $(cat "$log")"
fi
grep -qF "$password" "$log" && note_failure "the password shows in the output"

# ---- a program signed with a PKCS#12 file and a password file, then signed again
cp "$program" "$out/program.exe"
for round in first second; do
    if ! BRIMVALE_SIGN_PKCS12=$certs/studio.p12 BRIMVALE_SIGN_PASSWORD_FILE=$certs/password \
        "$sign" "$out/program.exe" </dev/null >"$out/sign.log" 2>&1; then
        note_failure "signing with the PKCS#12 file ($round time) failed: $(cat "$out/sign.log")"
    elif ! verifies "$out/program.exe" "$certs/ca.pem"; then
        note_failure "the program signed a $round time does not verify: $(cat "$out/verify.log")"
    elif ! grep -q "Number of verified signatures: 1$" "$out/verify.log"; then
        note_failure "the program signed a $round time carries other than one signature: $(cat "$out/verify.log")"
    fi
done

# ---- damage: one byte of the program's code, one of its signature
# The certificate table's place in the file: the PE32+ data directory entry 4.
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
pe=$(u32 "$out/program.exe" 60)
table=$(u32 "$out/program.exe" $((pe + 24 + 112 + 4 * 8)))
table_size=$(u32 "$out/program.exe" $((pe + 24 + 112 + 4 * 8 + 4)))
((table > 0 && table_size > 0)) || note_failure "the signed program has no certificate table"
damages=("code|4096" "signature|$((table + table_size / 2))")
for damage in "${damages[@]}"; do
    IFS='|' read -r name offset <<<"$damage"
    cp "$out/program.exe" "$out/damaged.exe"
    byte=$(od -An -tu1 -j "$offset" -N1 "$out/damaged.exe" | tr -d ' ')
    printf '%b' "\\$(printf '%03o' $((byte ^ 0xff)))" | dd of="$out/damaged.exe" bs=1 seek="$offset" conv=notrunc status=none
    cmp -s "$out/program.exe" "$out/damaged.exe" && note_failure "the $name damage changed nothing"
    if verifies "$out/damaged.exe" "$certs/ca.pem"; then
        note_failure "a program with a damaged byte of its $name verifies"
    fi
done
rm -rf "$out/programs" "$out/unsigned.exe" "$out/refused.exe" "$out/program.exe" "$out/damaged.exe"
end_of_checks
