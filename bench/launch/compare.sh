#!/bin/bash
# The launch against its neighbours, one exchange each, in a private network and mount
# namespace against the service stand-ins (ostrel-tls-fixture on 127.0.0.1:443,
# ostrel-dns-fixture on 127.0.0.1:53): the relay alone, one exchange through a running
# broker, ostrel-host with a fresh broker, curl with the same POST, and "s" to "S". Wall
# time, CPU time, context switches and page faults per exchange, on their own and with two
# busy processes beside them; given a second build (built with the same CA bundle path), its
# rows too, in the same interleaved rounds. Medians and ratios by launch_compare.
#
#   bench/launch/compare.sh BUILD_DIR [RUNS [BASELINE_BUILD_DIR]]
#                                                 (root; RUNS defaults to 30)
set -euo pipefail
build=$(realpath "${1:?usage: compare.sh BUILD_DIR [RUNS [BASELINE_BUILD_DIR]]}")
runs=${2:-30}
baseline=${3:+$(realpath "$3")}

if [[ "${OSTREL_BENCH_INSIDE:-}" != 1 ]]; then
  exec env OSTREL_BENCH_INSIDE=1 unshare --net --mount --propagation private "$0" "$build" \
    "$runs" ${baseline:+"$baseline"}
fi

. "$(dirname "$0")/stand_ins.sh"

"$build/bench/launch/launch_compare" "$runs" "$build/bin" "$work/request" \
  ${baseline:+"$baseline/bin"} -- \
  "$(command -v curl)" -s -o /dev/null --fail --tlsv1.3 --cacert "$work/root.pem" \
  --resolve "$host:443:127.0.0.1" -H 'Content-Type: application/octet-stream' \
  --data-binary "@$work/request" "https://$host/"
