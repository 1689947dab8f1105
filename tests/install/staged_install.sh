#!/usr/bin/env bash
# staged_install.sh BUILD: `cmake --install` into staging roots with DESTDIR, under a umask
# that lets the group write and under one that shuts out everyone else; either way the set
# in place with the package's modes (0755 directories and programs, 0644 data), the
# installed relay signed with the build's identity, and a whole exchange as an ordinary user
# from the root installed under umask 077.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAILED: $*"; exit 1; }

stages=()
trap 'rm -rf "${stages[@]}"' EXIT

installed() {
  mask=$1
  stage=$(mktemp -d /tmp/ostrel-stage-XXXXXX)
  stages+=("$stage")
  chmod 0755 "$stage"
  (umask "$mask" && DESTDIR=$stage cmake --install "$build" --prefix /usr > /dev/null)

  # Libraries in the multiarch directory, as Debian lays them out.
  multiarch=$(gcc -print-multiarch)
  expected="usr/bin/ostrel-codesign 755
usr/bin/ostrel-host 755
usr/include/ostrel/host.h 644
usr/lib/python3/dist-packages/ostrel/__init__.py 644
usr/lib/python3/dist-packages/ostrel/_broker.py 644
usr/lib/python3/dist-packages/ostrel/_connect.py 644
usr/lib/python3/dist-packages/ostrel/_kit.py 644
usr/lib/python3/dist-packages/ostrel/_reasons.py 644
usr/lib/python3/dist-packages/ostrel/_records.py 644
usr/lib/python3/dist-packages/ostrel/py.typed 644
usr/lib/systemd/system/ostrel-starter-check.service 644
usr/lib/systemd/system/ostrel-starter.socket 644
usr/lib/systemd/system/ostrel-starter@.service 644
usr/lib/$multiarch/libostrel-host.a 644
usr/lib/$multiarch/libostrel-host.so.0.9.0 644
usr/lib/$multiarch/pkgconfig/ostrel-host-static.pc 644
usr/lib/$multiarch/pkgconfig/ostrel-host.pc 644
usr/libexec/ostrel/ostrel-check 755
usr/libexec/ostrel/ostrel-starter 755
usr/libexec/ostrel/ostrel-tavrin 755
usr/share/doc/libostrel-host0/changelog.gz 644
usr/share/doc/libostrel-host0/copyright 644
usr/share/doc/ostrel-dev/changelog.gz 644
usr/share/doc/ostrel-dev/copyright 644
usr/share/doc/ostrel-dev/hosts.md 644
usr/share/doc/ostrel/changelog.gz 644
usr/share/doc/ostrel/copyright 644
usr/share/doc/ostrel/design.md 644
usr/share/doc/ostrel/operators.md 644
usr/share/doc/python3-ostrel/changelog.gz 644
usr/share/doc/python3-ostrel/copyright 644
usr/share/man/man1/ostrel-codesign.1.gz 644
usr/share/man/man1/ostrel-host.1.gz 644
usr/share/man/man3/libostrel-host.3.gz 644
usr/share/man/man8/ostrel-starter.8.gz 644
usr/share/man/man8/ostrel-tavrin.8.gz 644"
  found=$(cd "$stage" && find . -type f -printf '%P %m\n' | sort)
  [ "$found" = "$expected" ] || fail "umask $mask: installed files differ:"$'\n'"$found"
  # Every directory the install made: 0755, whatever the umask.
  narrow=$(cd "$stage" && find . -mindepth 1 -type d ! -perm 0755 -printf '%P %m\n')
  [ -z "$narrow" ] || fail "umask $mask: directories not 0755:"$'\n'"$narrow"
  [ -z "$(find "$stage" ! -type l -perm /022)" ] || fail "group- or world-writable: $(find "$stage" ! -type l -perm /022)"
  cmp -s "$build/bin/ostrel-tavrin" "$stage/usr/libexec/ostrel/ostrel-tavrin" \
    || fail "the installed relay is not the signed one"

  "$stage/usr/bin/ostrel-codesign" display "$stage/usr/libexec/ostrel/ostrel-tavrin" > "$stage/display" \
    || fail "ostrel-codesign display refused the installed relay"
  team=$(sed -n 's/^OSTREL_TEAM_ID:[A-Z]*=//p' "$build/CMakeCache.txt")
  grep -q "^Certificate [0-9]: .*OU=$team" "$stage/display" || fail "the relay's signer is not of team $team"
}

# A umask that lets the group write: the install must not.
installed 0002
# One that shuts out everyone else: the install must still be usable by every user.
installed 0077

bash "$here/exchange_as_user.sh" "$build" "$stage"
