# The service stand-ins of the launch benchmarks, sourced inside a private network and mount
# namespace with `build` set: the test PKI, a resolv.conf naming 127.0.0.1, the test root where
# the build's relay looks for its CA bundle, ostrel-dns-fixture on 127.0.0.1:53 and
# ostrel-tls-fixture on 127.0.0.1:443 for `host`, and a short request record in
# "$work/request". Everything goes when the shell exits.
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
