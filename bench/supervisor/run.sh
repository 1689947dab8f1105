#!/bin/bash
# The relay whose ports the connect supervisor holds against the relay whose ports Landlock
# holds: one whole exchange each (two connects: DNS on 53, TLS on 443), process against
# process, in a private network and mount namespace, against ostrel-tls-fixture on
# 127.0.0.1:443 and ostrel-dns-fixture on 127.0.0.1:53. The two relays differ only in the
# sandbox they carry (tests/supervised builds ostrel-tavrin-supervised). Wall time by
# hyperfine; then both take turns run by run (measure.py) for the medians and their ratio.
#
#   bench/supervisor/run.sh BUILD_DIR [RUNS]      (root; RUNS defaults to 50)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR [RUNS]}")
runs=${2:-50}
here=$(dirname "$(realpath "$0")")

if [[ "${OSTREL_BENCH_INSIDE:-}" != 1 ]]; then
  exec env OSTREL_BENCH_INSIDE=1 unshare --net --mount --propagation private "$0" "$build" "$runs"
fi

ip link set lo up
work=$(mktemp -d /tmp/ostrel-supervisor-bench-XXXXXX)
"$build/tests/fixtures/pki/ostrel-test-pki" "$work"
printf 'nameserver 127.0.0.1\n' > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
# The relay reads the bundle path it was built with: the test root there.
ca=$(sed -n 's/^OSTREL_CA_BUNDLE:[A-Z]*=//p' "$build/CMakeCache.txt")
mkdir -p "$(dirname "$ca")"
mount -t tmpfs tmpfs "$(dirname "$ca")"
cp "$work/root.pem" "$ca"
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

landlock="env -i $build/relay/ostrel-tavrin < $work/request"
supervised="env -i $build/tests/supervised/ostrel-tavrin-supervised < $work/request"
for command in "$landlock" "$supervised"; do
  size=$(bash -c "$command" | wc -c)
  [[ "$size" == 409 ]] || { echo "not a 409-byte answer ($size): $command" >&2; exit 1; }
done

hyperfine --warmup 5 --runs "$runs" --style basic --export-json "$work/hyperfine.json" \
  -n landlock "$landlock" -n supervised "$supervised"
python3 "$here/../exchange/measure.py" "$runs" "$work/hyperfine.json" \
  --ratio supervised landlock supervised "$supervised" landlock "$landlock"
