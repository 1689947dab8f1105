#!/usr/bin/env bash
# An exchange through a fresh connection to the broker service against ostrel-host with a
# fresh broker of its own, side by side in one hyperfine run, against the stand-in service
# in a private network and mount namespace. The service is run as its units run it, on a
# socket by systemd-socket-activate (one broker per connection, as the service's user);
# under systemd an instance's start adds the manager's own work (cgroup, dynamic user,
# sandbox) that this does not measure. Medians and their ratio.
#
#   bench/service/compare.sh BUILD_DIR [RUNS]          (root; RUNS defaults to 40)
set -euo pipefail
if [ -z "${OSTREL_ISOLATED:-}" ]; then
  exec env OSTREL_ISOLATED=1 unshare --net --mount -- bash "$0" "$@"
fi
build=$(realpath "${1:?usage: compare.sh BUILD_DIR [RUNS]}")
runs=${2:-40}
top=$(cd "$(dirname "$0")/../.." && pwd)
connections=1000000
source "$top/scripts/stand-in-service"
chmod 0755 "$work"
chmod 0644 "$work/request"

socket=$work/starter.sock
# The environment a service gets from the manager, not this shell's.
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin systemd-socket-activate --accept --inetd -l "$socket" -- \
  setpriv --reuid=61234 --regid=61234 --clear-groups --inh-caps=-all -- "$build/bin/ostrel-starter" \
  2> /dev/null &
stand_in_pids+=($!)
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done

hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/runs.json" \
  -n "service connection" "$build/bin/ostrel-host --unix-socket $socket $work/request" \
  -n "fresh broker" "$build/bin/ostrel-host --broker $build/bin/ostrel-starter $work/request" \
  > /dev/null
python3 - "$work/runs.json" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
medians = {r["command"]: statistics.median(r["times"]) * 1000 for r in results}
for name, ms in medians.items():
    print(f"{name}: median {ms:.2f} ms")
print(f"ratio service connection / fresh broker: "
      f"{medians['service connection'] / medians['fresh broker']:.2f}")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
