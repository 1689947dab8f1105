#!/usr/bin/env bash
# python_package.sh LIBRARY_DEB PYTHON_DEB: installs the two packages with `dpkg -i` beside
# whatever this machine has, in a mount namespace of its own where /usr, /etc and dpkg's
# database are overlays on a scratch tmpfs (the machine itself is left untouched), then
# imports ostrel as an ordinary user (uid and gid 65534) with Debian's python3 from a
# directory of no importance. Needs root.
set -euo pipefail
if [ -z "${OSTREL_ISOLATED:-}" ]; then
  exec env OSTREL_ISOLATED=1 unshare --mount -- bash "$0" "$@"
fi
library=$1
python=$2
fail() { echo "FAILED: $*"; exit 1; }

mount --make-rprivate /
layers=$(mktemp -d)
mount -t tmpfs -o mode=0755 tmpfs "$layers"
for dir in /usr /etc /var/lib/dpkg /var/log; do
  mkdir -p "$layers$dir/upper" "$layers$dir/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layers$dir/upper,workdir=$layers$dir/work" "$dir" \
    || { echo "skipped: no overlay file system here"; exit 77; }
done

dpkg -i "$library" "$python" || fail "dpkg -i"
[ -z "$(find /usr/lib/python3/dist-packages/ostrel -name '__pycache__')" ] \
  || fail "byte code left in the package's directory"
cd /
status=0
setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all -- env -i /usr/bin/python3 -c '
import ostrel
print("import ostrel as uid 65534:", ostrel.__file__, "version", ostrel.version)
assert ostrel.ANSWER_SIZE == 409
' || status=$?
[ "$status" -eq 0 ] || fail "python3 -c 'import ostrel' as uid 65534 exited $status"
