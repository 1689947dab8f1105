#!/bin/bash
# The launch against its neighbours, one exchange each, in a private network and mount
# namespace against the service stand-ins (ostrel-tls-fixture on 127.0.0.1:443,
# ostrel-dns-fixture on 127.0.0.1:53): the relay alone, one exchange through a running
# broker, ostrel-host with a fresh broker, curl with the same POST, and "s" to "S". Wall
# time, CPU time and context switches per exchange, on their own and with two busy
# processes beside them; given a second build (built with the same CA bundle path), its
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

ip link set lo up
work=$(mktemp -d /tmp/ostrel-launch-bench-XXXXXX)
"$build/tests/fixtures/pki/ostrel-test-pki" "$work"
printf 'nameserver 127.0.0.1\n' > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
# The relay trusts the bundle path it was built with; the test root stands there.
bundle=$(sed -n 's/^OSTREL_CA_BUNDLE:[A-Z]*=//p' "$build/CMakeCache.txt")
mkdir -p "$(dirname "$bundle")"
mount -t tmpfs tmpfs "$(dirname "$bundle")"
cp "$work/root.pem" "$bundle"
{ printf '\001F'; head -c 131 /dev/urandom; } > "$work/request"

host=service.ostrel.test
"$build/tests/fixtures/dns/ostrel-dns-fixture" 127.0.0.1 "$host" 127.0.0.1 > "$work/dns.log" &
dns=$!
"$build/tests/fixtures/tls/ostrel-tls-fixture" --cert "$work/service.pem" --key "$work/service.key" \
  --connections 1000000 > "$work/tls.log" &
tls=$!
trap 'kill "$dns" "$tls" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  grep -q ready "$work/dns.log" 2>/dev/null && grep -q ready "$work/tls.log" 2>/dev/null && break
  sleep 0.1
done

"$build/bench/launch/launch_compare" "$runs" "$build/bin" "$work/request" \
  ${baseline:+"$baseline/bin"} -- \
  "$(command -v curl)" -s -o /dev/null --fail --tlsv1.3 --cacert "$work/root.pem" \
  --resolve "$host:443:127.0.0.1" -H 'Content-Type: application/octet-stream' \
  --data-binary "@$work/request" "https://$host/"
