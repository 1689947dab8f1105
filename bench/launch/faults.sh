#!/bin/bash
# Page faults by process of one exchange through ostrel-host: ostrel-host itself, the broker
# it starts and the relay the broker launches. Counted as perf's page-faults event counts
# them, the traps alone: a page made present by one madvise or MAP_POPULATE call is none,
# where rusage counts it as a fault too. Medians over interleaved runs, in a private network
# and mount namespace against the service stand-ins of compare.sh; given a second build
# (built with the same CA bundle path), its figures beside them.
#
#   bench/launch/faults.sh BUILD_DIR [RUNS [BASELINE_BUILD_DIR]]   (root, perf; RUNS: 20)
set -euo pipefail
build=$(realpath "${1:?usage: faults.sh BUILD_DIR [RUNS [BASELINE_BUILD_DIR]]}")
runs=${2:-20}
baseline=${3:+$(realpath "$3")}

if [[ "${OSTREL_BENCH_INSIDE:-}" != 1 ]]; then
  exec env OSTREL_BENCH_INSIDE=1 unshare --net --mount --propagation private "$0" "$build" \
    "$runs" ${baseline:+"$baseline"}
fi

. "$(dirname "$0")/stand_ins.sh"

# One exchange of BIN_DIR's ostrel-host, started bare; prints "relay broker host" faults.
faults_of() {
  local data=$work/faults.data
  perf record -q -o "$data" -e page-faults -c 1 -- env -i "$1/ostrel-host" "$work/request" \
    < "$work/request" > /dev/null 2> "$work/host.err" || { cat "$work/host.err" >&2; return 1; }
  # The relay runs from the broker's sealed copy: its name is that of the copy's memory file
  # ("memfd:ostrel-tavrin", cut to 15 bytes), or the descriptor's number on older kernels.
  perf report -i "$data" --stdio --sort comm -F sample,comm 2> /dev/null | awk '
    /^#/ || NF < 2 { next }
    $2 == "ostrel-starter" { broker += $1; next }
    $2 == "ostrel-host" { host += $1; next }
    $2 ~ /ostrel-ta|^[0-9]+$/ { relay += $1 }
    END { print relay + 0, broker + 0, host + 0 }'
}

builds=("$build/bin" ${baseline:+"$baseline/bin"})
for b in "${!builds[@]}"; do : > "$work/faults.$b"; done
for round in $(seq 0 "$runs"); do
  for b in "${!builds[@]}"; do
    line=$(faults_of "${builds[$b]}")
    # The first round only warms the files and the page cache.
    [ "$round" -gt 0 ] && echo "$line" >> "$work/faults.$b"
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo "$runs interleaved exchanges through ostrel-host: page faults (traps), medians"
printf '  %-12s %8s %8s %8s\n' "" relay broker host
for b in "${!builds[@]}"; do
  printf '  %-12s' "$([ "$b" -eq 0 ] && echo this || echo baseline)"
  for column in 1 2 3; do
    printf ' %8s' "$(cut -d' ' -f"$column" "$work/faults.$b" | median)"
  done
  echo
done
