#!/usr/bin/env bash
# units.sh BUILD: the service's units as installed (prefix /usr), checked by systemd's own
# tools: `systemd-analyze verify` loads them as the manager would, and `systemd-analyze
# security --offline=true` rates the broker's unit and the check's at 2.0 or below.
set -euo pipefail
if [ -z "${OSTREL_ISOLATED:-}" ]; then
  exec env OSTREL_ISOLATED=1 unshare --mount -- bash "$0" "$@"
fi
build=$1
fail() { echo "FAILED: $*"; exit 1; }
command -v systemd-analyze > /dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }

mount --make-rprivate /
work=$(mktemp -d)
mount -t tmpfs -o mode=0755 tmpfs "$work"
DESTDIR=$work/root cmake --install "$build" --prefix /usr --component runtime > /dev/null
units=$work/root/usr/lib/systemd/system
# ExecStart= must name programs that are there: the staged ones, where the unit names them.
mount -t overlay overlay -o "lowerdir=$work/root/usr/libexec:/usr/libexec" /usr/libexec

grep -qx 'ListenStream=/run/ostrel/starter.sock' "$units/ostrel-starter.socket" || fail "socket path"
grep -qx 'ExecStart=/usr/libexec/ostrel/ostrel-starter' "$units/ostrel-starter@.service" \
  || fail "the service does not run the installed broker"

# verify wants an instance of a template.
checked=$work/checked
mkdir "$checked"
cp "$units/ostrel-starter.socket" "$units/ostrel-starter-check.service" "$checked/"
cp "$units/ostrel-starter@.service" "$checked/ostrel-starter@0-1-1.service"
cp "$units/ostrel-starter@.service" "$checked/"
status=0
(cd "$checked" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
  ostrel-starter.socket ostrel-starter@0-1-1.service ostrel-starter-check.service) \
  > "$work/verify" 2>&1 || status=$?
cat "$work/verify"
[ "$status" -eq 0 ] || fail "systemd-analyze verify exited $status"
grep -q 'ostrel' "$work/verify" && fail "systemd-analyze verify found fault with the units"

for unit in ostrel-starter@0-1-1.service ostrel-starter-check.service; do
  systemd-analyze security --offline=true --no-pager "$checked/$unit" > "$work/security" 2>&1 || true
  level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security")
  echo "$unit: exposure $level"
  [ -n "$level" ] || { cat "$work/security"; fail "no exposure level for $unit"; }
  awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }' \
    || { cat "$work/security"; fail "$unit rates $level, above 2.0"; }
done
echo "units verified; exposure at most 2.0"
