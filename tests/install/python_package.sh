#!/usr/bin/env bash
# python_package.sh BUILD PACKAGE_DEB LIBRARY_DEB PYTHON_DEB: installs the packages with
# `dpkg -i` beside whatever this machine has, in network and mount namespaces of their own
# where /usr, /etc and dpkg's database are overlays on a scratch tmpfs (the machine itself is
# left untouched); then, as an ordinary user (uid and gid 65534) with Debian's python3 and
# an empty environment, imports ostrel and makes one exchange with the installed broker
# (ostrel.Broker()) against the stand-in service. Needs root.
set -euo pipefail
if [ -z "${OSTREL_ISOLATED:-}" ]; then
  exec env OSTREL_ISOLATED=1 unshare --net --mount -- bash "$0" "$@"
fi
build=$1
shift
top=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAILED: $*"; exit 1; }
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all -- env -i "$@"; }

mount --make-rprivate /
layers=$(mktemp -d)
mount -t tmpfs -o mode=0755 tmpfs "$layers"
for dir in /usr /etc /var/lib/dpkg /var/log; do
  mkdir -p "$layers$dir/upper" "$layers$dir/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layers$dir/upper,workdir=$layers$dir/work" \
    "$dir" || { echo "skipped: no overlay file system here"; exit 77; }
done
connections=2  # the check's handshake, then the exchange
source "$top/scripts/stand-in-service"

dpkg -i "$@" || fail "dpkg -i"
cd /
status=0
as_user /usr/bin/python3 -c 'import ostrel; print("import ostrel:", ostrel.__file__, ostrel.version)' \
  || status=$?
[ "$status" -eq 0 ] || fail "python3 -c 'import ostrel' as uid 65534 exited $status"
[ -z "$(find /usr/lib/python3/dist-packages/ostrel -name __pycache__)" ] \
  || fail "importing left byte code in the package's directory"

/usr/bin/ostrel-host --check > "$work/check" 2>&1 || true
if grep -q '^FAIL \(landlock\|seccomp\|ptrace\):' "$work/check"; then
  echo "skipped: the package installs and imports, but this kernel cannot confine the relay or let the broker trace it: no exchange"
  exit 77
fi
as_user /usr/bin/python3 -c '
import sys
import ostrel
with ostrel.Broker() as broker:
    answer = broker.exchange(sys.stdin.buffer.read(), 30)
assert answer.exit_status == ostrel.RELAY_ANSWERED, answer
assert len(answer.body) == ostrel.ANSWER_SIZE, answer
print("exchange as uid 65534 with the installed broker:", answer.status_line)
' < "$work/request" || fail "the exchange from python3 as uid 65534"
