#!/bin/bash
# Remakes the seed corpus of fuzz_anchor_index: small bundles of self-signed certificates
# made for this run (their keys are deleted), plain and damaged.
#   fuzz/tls/make_anchor_seeds.sh
set -euo pipefail
here=$(dirname "$(realpath "$0")")
out=$here/corpus/anchor_index
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# A root with its subject in PrintableString (string_mask default), another naming the same
# subject in UTF8String with other case and spacing, and an RSA one.
printf '[req]\ndistinguished_name=dn\nstring_mask=default\n[dn]\n' > "$work/printable.cnf"
printf '[req]\ndistinguished_name=dn\nstring_mask=utf8only\n[dn]\n' > "$work/utf8.cnf"
certificate() {  # CONFIG SUBJECT KEYSPEC OUT
  openssl req -x509 -config "$1" -subj "$2" -newkey "$3" -nodes -keyout "$work/key" -days 3650 \
    -out "$4" 2>/dev/null
}
certificate "$work/printable.cnf" "/O=Ostrel Seed/CN=Seed Root" ec:<(openssl ecparam -name prime256v1) "$work/a.pem"
certificate "$work/utf8.cnf" "/O=OSTREL  SEED/CN=seed root" ec:<(openssl ecparam -name prime256v1) "$work/b.pem"
certificate "$work/utf8.cnf" "/C=DE/O=Seed/OU=Fuzz/CN=Seed RSA Root" rsa:2048 "$work/c.pem"
rm -f "$work/key"

cat "$work/a.pem" > "$out/one_anchor"
{ echo "# seed anchors"; cat "$work/a.pem"; echo; cat "$work/b.pem" "$work/c.pem"; } > "$out/three_anchors_with_text"
sed 's/$/\r/' "$work/a.pem" > "$out/line_ends_cr_lf"
{ cat "$work/a.pem"; sed '3s/^\(.\{10\}\)./\1!/' "$work/b.pem"; } > "$out/damaged_base64"
{ cat "$work/a.pem"; head -n 5 "$work/c.pem"; } > "$out/cut_short"
