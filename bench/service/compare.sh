#!/usr/bin/env bash
# An exchange through a fresh connection to the broker service against ostrel-host with a
# fresh broker of its own, side by side in interleaved rounds, against the stand-in service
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

# Interleaved rounds, the order alternating, so that the machine's load changes reach both.
python3 - "$runs" "$build/bin/ostrel-host" "$socket" "$build/bin/ostrel-starter" "$work/request" <<'PY'
import statistics, subprocess, sys, time
runs, host, socket, broker, request = int(sys.argv[1]), *sys.argv[2:]
forms = {"service connection": [host, "--unix-socket", socket, request],
         "fresh broker": [host, "--broker", broker, request]}
times = {name: [] for name in forms}
for round in range(runs + 3):
    order = list(forms) if round % 2 == 0 else list(reversed(forms))
    for name in order:
        began = time.perf_counter()
        subprocess.run(forms[name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        if round >= 3:  # warm-up rounds left out
            times[name].append((time.perf_counter() - began) * 1000)
medians = {name: statistics.median(values) for name, values in times.items()}
for name, ms in medians.items():
    print(f"{name}: median {ms:.2f} ms over {runs} runs")
ratios = [a / b for a, b in zip(times["service connection"], times["fresh broker"])]
print(f"ratio of medians, service connection / fresh broker: "
      f"{medians['service connection'] / medians['fresh broker']:.2f}; "
      f"median of the rounds' ratios: {statistics.median(ratios):.2f}")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
