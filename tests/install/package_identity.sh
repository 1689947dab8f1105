#!/usr/bin/env bash
# package_identity.sh BUILD DEB: the package's description names the identity that signed
# its relay. Judged from what the build was given, not from how it chose: with an operator
# certificate configured (OSTREL_SIGNING_CERT), the operator's identity and that
# certificate's subject; without, the development identity.
set -euo pipefail
build=$1
deb=$2
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
description=$(dpkg-deb -f "$deb" Description)
cert=$(setting OSTREL_SIGNING_CERT)
if [ -n "$cert" ]; then
  expected="Signed with the operator's identity:"
  subject=$(openssl x509 -noout -subject -nameopt RFC2253 -in "$cert" | sed 's/^subject=//')
else
  expected="Signed with the development identity of its build, not for production:"
  subject=$(openssl x509 -noout -subject -nameopt RFC2253 -in "$build/codesign/dev-pki-$(setting OSTREL_TEAM_ID)/leaf.pem" | sed 's/^subject=//')
fi
# Continuation lines of a control field start with a space.
if ! grep -qxF " $expected" <<< "$description" || ! grep -qxF " $subject." <<< "$description"; then
  echo "the description does not say \"$expected $subject\":"
  echo "$description"
  exit 1
fi
