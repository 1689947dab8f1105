#!/usr/bin/env bash
# links_no_crypto.sh FILE...: the host programs and the host kit's libraries neither need
# nor hold a crypto library. For each FILE: no libssl or libcrypto among the libraries it
# needs, by name or through another library (an archive names none: what it would pull in
# shows as its undefined symbols), and no OpenSSL symbol defined or referred to. That the
# symbol table was read is shown by a symbol each must have (main or ostrel_start).
set -uo pipefail
for tool in readelf nm ldd; do
  command -v "$tool" > /dev/null || { echo "skipped: no $tool here"; exit 77; }
done
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
crypto_library='^lib(ssl|crypto)\.so'
# The prefixes of OpenSSL's public functions and objects.
openssl_symbol='^(SSL|SSL_CTX|TLS|OPENSSL|OSSL|EVP|X509|CRYPTO|BIO|ERR|PEM|CMS|PKCS7|PKCS12|ASN1|BN|EC|ECDSA|RSA|RAND|HMAC|d2i|i2d)_'

for file in "$@"; do
  name=$(basename "$file")
  if [ ! -f "$file" ]; then
    fail "$file: no such file"
    continue
  fi
  if [[ $file != *.a ]]; then
    needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    direct=$(grep -E "$crypto_library" <<< "$needed" | tr '\n' ' ')
    [ -z "$direct" ] || fail "$name needs $direct"
    loaded=$(ldd "$file" | awk '{ print $1 }' | grep -E "$crypto_library" | tr '\n' ' ')
    [ -z "$loaded" ] || fail "$name loads $loaded"
  fi
  # Every symbol, defined or not, of the static and the dynamic table; an archive's member
  # headers have no second field.
  symbols=$({ nm "$file" 2> /dev/null; nm -D "$file" 2> /dev/null; } | awk 'NF >= 2 { print $NF }' |
    sed 's/@.*//' | sort -u)
  if ! grep -qxE 'main|ostrel_start' <<< "$symbols"; then
    fail "$name: no symbol table to read"
    continue
  fi
  openssl=$(grep -E "$openssl_symbol" <<< "$symbols" | head -5 | tr '\n' ' ')
  [ -z "$openssl" ] || fail "$name defines or refers to OpenSSL symbols: $openssl..."
done

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "no crypto library in: $*"
