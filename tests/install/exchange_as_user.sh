#!/usr/bin/env bash
# exchange_as_user.sh BUILD ROOT: with ostrel installed under ROOT (ROOT/usr/bin/ostrel-host
# and so on), runs `ostrel-host --check` and one whole exchange from there as an ordinary
# user without capabilities (uid and gid 65534), against the stand-in service, in a fresh
# network and mount namespace of its own. Then a host program built against ROOT's kit with
# pkg-config alone, in a scratch directory, makes an exchange as that user with the broker
# its kit finds by itself (ostrel_start(NULL)): ROOT's tree is shown at /usr/libexec, where
# the packages put it. Needs root to set that up.
set -euo pipefail
if [ -z "${OSTREL_ISOLATED:-}" ]; then
  exec env OSTREL_ISOLATED=1 unshare --net --mount -- bash "$0" "$@"
fi
build=$1
root=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
connections=4  # the check's handshake, the exchange, the C host's two
source "$top/scripts/stand-in-service"

fail() { echo "FAILED: $*"; exit 1; }
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all -- "$@"; }

as_user grep -q '^CapEff:[[:space:]]*0*$' /proc/self/status || fail "the user still holds capabilities"

status=0
as_user "$root/usr/bin/ostrel-host" --check > "$work/check" 2>&1 || status=$?
cat "$work/check"
if grep -q '^FAIL \(landlock\|seccomp\|ptrace\):' "$work/check"; then
  echo "skipped: this kernel cannot confine the relay or let the broker trace it"
  exit 77
fi
[ "$status" -eq 0 ] || fail "ostrel-host --check exited $status"
grep -q "^ok   relay: $root/usr/libexec/ostrel/ostrel-tavrin is signed" "$work/check" \
  || fail "the check did not find the installed relay"

status=0
as_user "$root/usr/bin/ostrel-host" - < "$work/request" > "$work/answer" 2> "$work/status" || status=$?
cat "$work/status"
[ "$status" -eq 0 ] || fail "the exchange exited $status"
[ "$(cat "$work/status")" = "ostrel-tavrin: answered" ] || fail "unexpected status line"
[ "$(stat -c %s "$work/answer")" -eq 409 ] || fail "the answer is not 409 bytes"
grep -q "^POST / HTTP/1.1" "$work/seen" || fail "the service saw no request"
echo "exchange as uid 65534 from $root: answered"

# The C host, against the kit as installed under ROOT: shared, and linked in.
multiarch=$(gcc -print-multiarch)
export PKG_CONFIG_LIBDIR=$root/usr/lib/$multiarch/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
broker=$(pkg-config --variable=broker ostrel-host)
broker=${broker#"$root"}  # pkgconf puts the sysroot in front of it
[ "$broker" = /usr/libexec/ostrel/ostrel-starter ] || fail "pkg-config names the broker $broker"
[ -x "$root$broker" ] || fail "no broker at $root$broker"
scratch=$(mktemp -d)
mount -t tmpfs -o mode=0755 tmpfs "$scratch"
cp "$work/request" "$scratch/request"
chmod 0644 "$scratch/request"
cc -std=c99 -o "$scratch/c-host" "$top/tests/host_c/c_host.c" $(pkg-config --cflags --libs ostrel-host)
cc -std=c99 -o "$scratch/c-host-static" "$top/tests/host_c/c_host.c" \
  $(pkg-config --cflags --libs ostrel-host-static)
mount -t overlay overlay -o "lowerdir=$root/usr/libexec:/usr/libexec" /usr/libexec
for host in c-host c-host-static; do
  libraries=$root/usr/lib/$multiarch
  [ "$host" = c-host ] || libraries=  # the kit is inside
  status=0
  (cd "$scratch" && as_user env LD_LIBRARY_PATH="$libraries" "./$host" request) \
    > "$work/answer" 2> "$work/status" || status=$?
  cat "$work/status"
  [ "$status" -eq 0 ] || fail "$host exited $status"
  [ "$(cat "$work/status")" = "ostrel-tavrin: answered"$'\n'"reason: no failure" ] \
    || fail "$host: unexpected status line"
  [ "$(stat -c %s "$work/answer")" -eq 409 ] || fail "$host: the answer is not 409 bytes"
done
echo "C host in a scratch directory as uid 65534, broker found by the kit: answered"
