#!/usr/bin/env bash
# debian_package.sh BUILD: `cpack -G DEB` of the build: the four packages, their control
# data and contents, lintian without errors or warnings, a whole exchange as an ordinary
# user from the packages extracted into a scratch root, then the packages installed with
# `dpkg -i` and an exchange from Python as an ordinary user. Exits 77 (skipped) where the Debian tools are missing.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAILED: $*"; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture lintian; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed (scripts/setup installs it)"; exit 77; }
done

scratch=$(mktemp -d /tmp/ostrel-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" > "$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
package=$scratch/out/ostrel_${version}_$arch.deb
library=$scratch/out/libostrel-host0_${version}_$arch.deb
development=$scratch/out/ostrel-dev_${version}_$arch.deb
python=$scratch/out/python3-ostrel_${version}_all.deb
made=$(cd "$scratch/out" && ls -- *.deb | sort)
[ "$made" = "$(printf '%s\n' "${library##*/}" "${development##*/}" "${package##*/}" "${python##*/}" | sort)" ] \
  || fail "cpack made other packages:"$'\n'"$made"

dpkg-deb -I "$package" > "$scratch/info"
cat "$scratch/info"
grep -q '^ Depends:.*libc6' "$scratch/info" || fail "no dependencies from the shared libraries"
grep -q '^ Depends:.*libssl3' "$scratch/info" || fail "libssl3 missing from the dependencies"
grep -q "^ Depends:.*libostrel-host0 (= $version)" "$scratch/info" || fail "ostrel does not depend on libostrel-host0"
# The service's units handled as dh_installsystemd handles a socket unit; its group made.
dpkg-deb -e "$package" "$scratch/control"
grep -q "deb-systemd-helper enable 'ostrel-starter.socket'" "$scratch/control/postinst" \
  || fail "the postinst does not enable the socket"
grep -q "deb-systemd-invoke stop 'ostrel-starter.socket'" "$scratch/control/prerm" \
  || fail "the prerm does not stop the socket"
grep -q "deb-systemd-helper purge 'ostrel-starter.socket'" "$scratch/control/postrm" \
  || fail "the postrm does not purge the socket's state"
grep -q "addgroup --system --quiet ostrel" "$scratch/control/postinst" || fail "no group for the socket"
bash "$here/package_identity.sh" "$build" "$package" || fail "the description names another identity"

contents() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3 > "$scratch/contents"
  [ "$(cat "$scratch/contents")" = "$2" ] || fail "$1: contents differ:"$'\n'"$(cat "$scratch/contents")"
  [ -z "$(dpkg-deb -c "$1" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"')" ] || fail "$1: a directory is not 0755"
}
contents "$package" "-rwxr-xr-x root/root ./usr/bin/ostrel-codesign
-rwxr-xr-x root/root ./usr/bin/ostrel-host
-rw-r--r-- root/root ./usr/lib/systemd/system/ostrel-starter-check.service
-rw-r--r-- root/root ./usr/lib/systemd/system/ostrel-starter.socket
-rw-r--r-- root/root ./usr/lib/systemd/system/ostrel-starter@.service
-rwxr-xr-x root/root ./usr/libexec/ostrel/ostrel-check
-rwxr-xr-x root/root ./usr/libexec/ostrel/ostrel-starter
-rwxr-xr-x root/root ./usr/libexec/ostrel/ostrel-tavrin
-rw-r--r-- root/root ./usr/share/doc/ostrel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ostrel/copyright
-rw-r--r-- root/root ./usr/share/doc/ostrel/design.md
-rw-r--r-- root/root ./usr/share/doc/ostrel/operators.md
-rw-r--r-- root/root ./usr/share/man/man1/ostrel-codesign.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/ostrel-host.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/ostrel-starter.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/ostrel-tavrin.8.gz"
contents "$library" "lrwxrwxrwx root/root ./usr/lib/$multiarch/libostrel-host.so.0
-rw-r--r-- root/root ./usr/lib/$multiarch/libostrel-host.so.$version
-rw-r--r-- root/root ./usr/share/doc/libostrel-host0/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/libostrel-host0/copyright"
contents "$development" "-rw-r--r-- root/root ./usr/include/ostrel/host.h
-rw-r--r-- root/root ./usr/lib/$multiarch/libostrel-host.a
lrwxrwxrwx root/root ./usr/lib/$multiarch/libostrel-host.so
-rw-r--r-- root/root ./usr/lib/$multiarch/pkgconfig/ostrel-host-static.pc
-rw-r--r-- root/root ./usr/lib/$multiarch/pkgconfig/ostrel-host.pc
-rw-r--r-- root/root ./usr/share/doc/ostrel-dev/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ostrel-dev/copyright
-rw-r--r-- root/root ./usr/share/doc/ostrel-dev/hosts.md
-rw-r--r-- root/root ./usr/share/man/man3/libostrel-host.3.gz"
contents "$python" "-rw-r--r-- root/root ./usr/lib/python3/dist-packages/ostrel/__init__.py
-rw-r--r-- root/root ./usr/lib/python3/dist-packages/ostrel/_broker.py
-rw-r--r-- root/root ./usr/lib/python3/dist-packages/ostrel/_connect.py
-rw-r--r-- root/root ./usr/lib/python3/dist-packages/ostrel/_kit.py
-rw-r--r-- root/root ./usr/lib/python3/dist-packages/ostrel/_reasons.py
-rw-r--r-- root/root ./usr/lib/python3/dist-packages/ostrel/_records.py
-rw-r--r-- root/root ./usr/lib/python3/dist-packages/ostrel/py.typed
-rw-r--r-- root/root ./usr/share/doc/python3-ostrel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/python3-ostrel/copyright"

# The library: ldconfig by trigger, not by maintainer scripts; its shlibs name its package.
dpkg-deb -I "$library" > "$scratch/library-info"
dpkg-deb -e "$library" "$scratch/library-control"
[ "$(cat "$scratch/library-control/triggers")" = "activate-noawait ldconfig" ] || fail "no ldconfig trigger"
[ "$(cat "$scratch/library-control/shlibs")" = "libostrel-host 0 libostrel-host0 (>= $version)" ] \
  || fail "shlibs: $(cat "$scratch/library-control/shlibs")"
ls "$scratch/library-control" | grep -q '^post\|^pre' && fail "maintainer scripts in libostrel-host0"
grep -q '^ Depends:.*libc6' "$scratch/library-info" || fail "libostrel-host0 has no dependencies"
dpkg-deb -I "$development" > "$scratch/dev-info"
grep -q "^ Depends: libostrel-host0 (= $version)" "$scratch/dev-info" || fail "ostrel-dev does not depend on its library"
dpkg-deb -I "$python" > "$scratch/python-info"
grep -q '^ Architecture: all$' "$scratch/python-info" || fail "python3-ostrel is not for every architecture"
grep -q "^ Depends:.*python3:any" "$scratch/python-info" || fail "python3-ostrel does not depend on python3"
grep -q "^ Depends:.*libostrel-host0 (= $version)" "$scratch/python-info" \
  || fail "python3-ostrel does not depend on its library"

# Clean at warning level: any error or warning fails.
for deb in "$package" "$library" "$development" "$python"; do
  status=0
  lintian --fail-on error,warning "$deb" > "$scratch/lintian" 2>&1 || status=$?
  grep -v 'running with root privileges' "$scratch/lintian" || true
  [ "$status" -eq 0 ] || fail "lintian reports errors or warnings in $deb"
done

for deb in "$package" "$library" "$development"; do dpkg-deb -x "$deb" "$scratch/root"; done
chmod 0755 "$scratch/root"
"$scratch/root/usr/bin/ostrel-codesign" display "$scratch/root/usr/libexec/ostrel/ostrel-tavrin" \
  | grep '^Certificate' || fail "ostrel-codesign display refused the packaged relay"
bash "$here/exchange_as_user.sh" "$build" "$scratch/root"

status=0
bash "$here/python_package.sh" "$build" "$package" "$library" "$python" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "python3-ostrel installed with dpkg -i"
# The Python package's own skip (its reason printed above) makes the whole test a skip.
exit "$status"
