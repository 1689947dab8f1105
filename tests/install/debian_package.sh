#!/usr/bin/env bash
# debian_package.sh BUILD: `cpack -G DEB` of the build, its control data and contents,
# lintian without errors, then a whole exchange as an ordinary user from the package
# extracted into a scratch root. Exits 77 (skipped) where the Debian tools are missing.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAILED: $*"; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed (scripts/setup installs it)"; exit 77; }
done

scratch=$(mktemp -d /tmp/ostrel-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" > "$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log"; fail "cpack"; }
package=$(ls "$scratch"/out/ostrel_*.deb)
development=$(ls "$scratch"/out/ostrel-dev_*.deb)

dpkg-deb -I "$package" > "$scratch/info"
cat "$scratch/info"
grep -q '^ Depends:.*libc6' "$scratch/info" || fail "no dependencies from the shared libraries"
grep -q '^ Depends:.*libssl3' "$scratch/info" || fail "libssl3 missing from the dependencies"
if [ -n "$(sed -n 's/^OSTREL_CODESIGN_DEV_PKI:[A-Z]*=//p' "$build/CMakeCache.txt")" ]; then
  grep -q 'Signed with the development identity' "$scratch/info" || fail "the description hides the identity"
else
  grep -q "Signed with the operator's identity" "$scratch/info" || fail "the description hides the identity"
fi

dpkg-deb -c "$package" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3 > "$scratch/contents"
expected="-rwxr-xr-x root/root ./usr/bin/ostrel-codesign
-rwxr-xr-x root/root ./usr/bin/ostrel-host
lrwxrwxrwx root/root ./usr/lib/libostrel-host.so.0
-rw-r--r-- root/root ./usr/lib/libostrel-host.so.0.9.0
-rwxr-xr-x root/root ./usr/libexec/ostrel/ostrel-starter
-rwxr-xr-x root/root ./usr/libexec/ostrel/ostrel-tavrin
-rw-r--r-- root/root ./usr/share/doc/ostrel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ostrel/copyright
-rw-r--r-- root/root ./usr/share/doc/ostrel/operators.md
-rw-r--r-- root/root ./usr/share/man/man1/ostrel-codesign.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/ostrel-host.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/ostrel-starter.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/ostrel-tavrin.8.gz"
[ "$(cat "$scratch/contents")" = "$expected" ] || fail "package contents differ:"$'\n'"$(cat "$scratch/contents")"
[ -z "$(dpkg-deb -c "$package" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"')" ] || fail "a directory is not 0755"

dpkg-deb -c "$development" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3 > "$scratch/dev-contents"
expected="-rw-r--r-- root/root ./usr/include/ostrel/host.h
-rw-r--r-- root/root ./usr/lib/libostrel-host.a
lrwxrwxrwx root/root ./usr/lib/libostrel-host.so
-rw-r--r-- root/root ./usr/lib/pkgconfig/ostrel-host.pc
-rw-r--r-- root/root ./usr/share/doc/ostrel-dev/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ostrel-dev/copyright"
[ "$(cat "$scratch/dev-contents")" = "$expected" ] || fail "development package contents differ:"$'\n'"$(cat "$scratch/dev-contents")"
dpkg-deb -I "$development" > "$scratch/dev-info"
grep -q '^ Depends: ostrel (= ' "$scratch/dev-info" || fail "ostrel-dev does not depend on its runtime"

for deb in "$package" "$development"; do
  status=0
  lintian --fail-on error "$deb" > "$scratch/lintian" 2>&1 || status=$?
  grep -v 'running with root privileges' "$scratch/lintian" || true
  [ "$status" -eq 0 ] || fail "lintian reports errors in $deb"
done

dpkg-deb -x "$package" "$scratch/root"
chmod 0755 "$scratch/root"
"$scratch/root/usr/bin/ostrel-codesign" display "$scratch/root/usr/libexec/ostrel/ostrel-tavrin" \
  | grep '^Certificate' || fail "ostrel-codesign display refused the packaged relay"
bash "$here/exchange_as_user.sh" "$build" "$scratch/root"
