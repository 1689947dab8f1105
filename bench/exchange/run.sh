#!/bin/bash
# One whole exchange, process against process, in a private network and mount namespace:
#   ostrel-tavrin         the relay (DNS over TCP, sandbox, strict checks), empty environment,
#                         with a pinned CA file of two certificates (the test root and one more)
#   ostrel-tavrin bundle  the same relay with the system bundle and the test root appended
#   ostrel-tavrin-other   the same with the other OpenSSL linkage (static or shared), pinned
#   curl --tlsv1.3        the same POST with the same CA file (address given, no DNS)
#   exchange_floor        a minimal OpenSSL client (address given, no DNS, no sandbox)
# against ostrel-tls-fixture on 127.0.0.1:443 and ostrel-dns-fixture on 127.0.0.1:53.
# Wall time by hyperfine; CPU time and peak RSS as medians from wait4 (measure.py).
#
#   bench/exchange/run.sh BUILD_DIR [RUNS]      (root; RUNS defaults to 50)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR [RUNS]}")
runs=${2:-50}
here=$(dirname "$(realpath "$0")")

if [[ "${OSTREL_BENCH_INSIDE:-}" != 1 ]]; then
  exec env OSTREL_BENCH_INSIDE=1 unshare --net --mount --propagation private "$0" "$build" "$runs"
fi

ip link set lo up
work=$(mktemp -d /tmp/ostrel-exchange-bench-XXXXXX)
"$build/tests/fixtures/pki/ostrel-test-pki" "$work"
printf 'nameserver 127.0.0.1\n' > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
system_bundle=/etc/ssl/certs/ca-certificates.crt
[[ -r "$system_bundle" ]] || { echo "no system bundle at $system_bundle" >&2; exit 1; }
awk '/-----BEGIN/ { n++ } n == 1' "$system_bundle" | cat "$work/root.pem" - > "$work/pinned.pem"
cat "$system_bundle" "$work/root.pem" > "$work/bundle.pem"
# The relay reads the bundle path it was built with: a link set before each run to one of
# the two files.
ca=$(sed -n 's/^OSTREL_CA_BUNDLE:[A-Z]*=//p' "$build/CMakeCache.txt")
mkdir -p "$(dirname "$ca")"
mount -t tmpfs tmpfs "$(dirname "$ca")"
cp "$work/pinned.pem" "$work/bundle.pem" "$(dirname "$ca")/"
pinned="ln -sfn $(dirname "$ca")/pinned.pem $ca"
bundled="ln -sfn $(dirname "$ca")/bundle.pem $ca"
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

relay="env -i $build/relay/ostrel-tavrin < $work/request"
other="env -i $build/bench/exchange/ostrel-tavrin-other < $work/request"
curl="curl -s --tlsv1.3 --cacert $work/root.pem --resolve $host:443:127.0.0.1 -H 'Content-Type: application/octet-stream' --data-binary @$work/request https://$host/"
floor="$build/bench/exchange/exchange_floor 127.0.0.1 443 $work/root.pem $host < $work/request"

for link in "$pinned" "$bundled"; do
  $link
  for command in "$relay" "$other" "$curl" "$floor"; do
    size=$(bash -c "$command" | wc -c)
    [[ "$size" == 409 ]] || { echo "not a 409-byte answer ($size): $link; $command" >&2; exit 1; }
  done
done

hyperfine --warmup 5 --runs "$runs" --style basic --export-json "$work/hyperfine.json" \
  --prepare "$pinned" -n relay "$relay" --prepare "$bundled" -n relay-bundle "$relay" \
  --prepare "$pinned" -n relay-other "$other" --prepare "$pinned" -n curl "$curl" \
  --prepare "$pinned" -n floor "$floor"
python3 "$here/measure.py" "$runs" "$work/hyperfine.json" --ratio relay-bundle relay \
  --prepare relay "$pinned" --prepare relay-bundle "$bundled" --prepare relay-other "$pinned" \
  relay "$relay" relay-bundle "$relay" relay-other "$other" curl "$curl" floor "$floor"
