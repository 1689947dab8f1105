#!/usr/bin/env bash
# confined_hosts.sh BUILD NO_INET CONNECT_HOST UNIT_CONFINEMENT: the broker served on a
# socket as its units serve it (systemd-socket-activate runs the unit's ExecStart for each
# connection, as the service's user, under the unit's system call filter, address
# families, namespaces, no_new_privs, empty capability sets and MemoryDenyWriteExecute=),
# against the stand-in service in a network namespace of the test's own.
# Hosts of another user, denied network as systemd denies it (a seccomp filter refusing
# Internet sockets; a network namespace with nothing but loopback), get the 409-byte answer
# through ostrel-host --unix-socket, ostrel_connect and ostrel.connect(); the relay runs as
# the service's user; a host killed mid-exchange leaves no broker and no relay; garbage and
# silence tie up only their own connection; every refusal says what it is and what to do;
# `--check` names a host's own denial. Needs root.
set -euo pipefail
if [ -z "${OSTREL_ISOLATED:-}" ]; then
  exec env OSTREL_ISOLATED=1 unshare --net --mount -- bash "$0" "$@"
fi
build=$1
no_inet=$2
connect_host=$3
unit_confinement=$4
top=$(cd "$(dirname "$0")/../.." && pwd)
connections=1000
source "$top/scripts/stand-in-service"
fail() { echo "FAILED: $*"; exit 1; }
command -v systemd-socket-activate > /dev/null \
  || { echo "skipped: systemd-socket-activate is not installed"; exit 77; }
"$build/bin/ostrel-host" --check > "$work/check" 2>&1 || true
if grep -q '^FAIL \(landlock\|seccomp\|ptrace\):' "$work/check"; then
  cat "$work/check"
  echo "skipped: this kernel cannot confine the relay or let the broker trace it"
  exit 77
fi

# Users: the service's (as DynamicUser= picks them), a host in the socket's group, and one
# outside it.
service_uid=61234
group=61300
member=61301
outsider=61302
as_member() { setpriv --reuid=$member --regid=$member --groups=$group --inh-caps=-all -- "$@"; }
as_outsider() { setpriv --reuid=$outsider --regid=$outsider --clear-groups --inh-caps=-all -- "$@"; }
chmod 0755 "$work"
chmod 0644 "$work/request"

# The runtime as the package installs it, shown at /usr/libexec where the unit names it.
DESTDIR=$work/root cmake --install "$build" --prefix /usr --component runtime > /dev/null
mount -t overlay overlay -o "lowerdir=$work/root/usr/libexec:/usr/libexec" /usr/libexec
# The hosts run as other users, who may not search the build tree (a clone in a private
# directory): what they run and load is installed here, as the packages install it.
DESTDIR=$work/root cmake --install "$build" --prefix /usr --component library > /dev/null
DESTDIR=$work/root cmake --install "$build" --prefix /usr --component python > /dev/null
host=$work/root/usr/bin/ostrel-host
kit=$(echo "$work"/root/usr/lib/*/libostrel-host.so.0)
python_dir=$work/root/usr/lib/python3/dist-packages
install -m 0755 "$no_inet" "$connect_host" "$work/"
no_inet=$work/$(basename "$no_inet")
connect_host=$work/$(basename "$connect_host")
[ -x "$host" ] && [ -f "$kit" ] && [ -d "$python_dir/ostrel" ] || fail "the staged install is incomplete"
unit=$work/root/usr/lib/systemd/system/ostrel-starter@.service
execstart=$(sed -n 's/^ExecStart=//p' "$unit")
socket=$(sed -n 's/^ListenStream=//p' "$work/root/usr/lib/systemd/system/ostrel-starter.socket")
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 "$(dirname "$socket")"

# The system calls the unit refuses: its SystemCallFilter=~ groups, each expanded by
# systemd's own tables.
calls_of() {
  systemd-analyze syscall-filter --no-pager "$1" | awk 'NR > 1 && !/#/ {for (i = 1; i <= NF; i++) print $i}' \
    | while read -r name; do
        case $name in @*) calls_of "$name" ;; *) echo "$name" ;; esac
      done
}
! grep -q '^SystemCallFilter=[^~]' "$unit" || fail "the unit's system call filter is no longer a deny list"
for group in $(sed -n 's/^SystemCallFilter=~//p' "$unit"); do calls_of "$group"; done | sort -u > "$work/calls"
[ "$(wc -l < "$work/calls")" -gt 50 ] || fail "the unit's system call filter did not expand"
grep -qx mount "$work/calls" && ! grep -qx ptrace "$work/calls" || fail "unexpected system call filter"

# The environment and descriptors systemd gives an Accept=yes instance with
# StandardInput=socket: the connection as 0 and again as 3 (LISTEN_FDS), output to
# /dev/null; the broker must take them as they come.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
env -i PATH="$PATH" LANG=C.UTF-8 systemd-socket-activate --accept --fdname=connection -l "$socket" \
  -E PATH -E LANG -E INVOCATION_ID=5f1a6c0f0e9d4b8c9a7d0e3c2b1a0f9e -E JOURNAL_STREAM=8:41152 \
  -E USER=ostrel-starter -E LOGNAME=ostrel-starter -E HOME=/ -E SHELL=/usr/sbin/nologin \
  -- /bin/sh -c 'exec env -u PWD -u SHLVL setpriv --reuid="$1" --regid="$1" --clear-groups \
    --inh-caps=-all --bounding-set=-all -- "$2" "$3" "$0" 0<&3 1>/dev/null' \
  "$execstart" "$service_uid" "$unit_confinement" "$work/calls" 2> "$work/service.log" &
stand_in_pids+=($!)
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || fail "the socket was not made"
chgrp "$group" "$socket"
chmod 0660 "$socket"

answered() {  # NAME STATUS ANSWER STATUS_FILE
  [ "$2" -eq 0 ] || { cat "$4"; fail "$1 exited $2"; }
  [ "$(stat -c %s "$3")" -eq 409 ] || { cat "$4"; fail "$1: the answer is not 409 bytes"; }
  grep -q '^ostrel-tavrin: answered' "$4" || { cat "$4"; fail "$1: unexpected status line"; }
  echo "$1: answered"
}
python_host() {
  env PYTHONPATH="$python_dir" OSTREL_HOST_LIBRARY="$kit" \
    python3 -c '
import sys, ostrel
request = open(sys.argv[2], "rb").read()
with ostrel.connect(None if sys.argv[1] == "-" else sys.argv[1]) as broker:
    answer = broker.exchange(request, timeout=60)
sys.stdout.buffer.write(answer.body)
sys.stderr.write(answer.status_line)
sys.exit(answer.exit_status)' "$@"
}
python_async_host() {
  env PYTHONPATH="$python_dir" OSTREL_HOST_LIBRARY="$kit" \
    python3 -c '
import asyncio, sys, ostrel
async def main():
    with ostrel.connect(sys.argv[1]) as broker:
        return await broker.exchange_async(open(sys.argv[2], "rb").read(), timeout=60)
answer = asyncio.run(main())
sys.stdout.buffer.write(answer.body)
sys.stderr.write(answer.status_line)
sys.exit(answer.exit_status)' "$@"
}

# Each confinement, each way in: ostrel-host, the C kit, Python (blocking and asyncio; the
# default socket, NULL, for the C kit and the blocking form).
denied_inet() { as_member "$no_inet" "$@"; }
empty_namespace() { unshare --net -- setpriv --reuid=$member --regid=$member --groups=$group --inh-caps=-all -- "$@"; }
for confinement in denied_inet empty_namespace; do
  # The confinement holds: a broker of the host's own gets no answer.
  status=0
  $confinement "$host" --broker /usr/libexec/ostrel/ostrel-starter "$work/request" \
    > "$work/answer" 2> "$work/status" || status=$?
  [ "$status" -ne 0 ] || fail "$confinement: the host's own broker got an answer"
  for way in host c python python_async; do
    status=0
    case $way in
      host) $confinement "$host" --unix-socket "$socket" "$work/request" ;;
      c) $confinement /usr/bin/env LD_LIBRARY_PATH="${kit%/*}" "$connect_host" - "$work/request" ;;
      python) $confinement /bin/bash -c "$(declare -f python_host); python_dir=$python_dir kit=$kit python_host - $work/request" ;;
      python_async) $confinement /bin/bash -c "$(declare -f python_async_host); python_dir=$python_dir kit=$kit python_async_host $socket $work/request" ;;
    esac > "$work/answer" 2> "$work/status" || status=$?
    answered "$confinement, $way" "$status" "$work/answer" "$work/status"
    # No process of the host's to reap: ostrel_end closes the connection and says so.
    [ "$way" != c ] || grep -q '^ended: -1$' "$work/status" || fail "ostrel_end did not return -1"
  done
done

# Processes whose command line begins with PATH, as "pid uid" lines.
running() {
  for entry in /proc/[0-9]*; do
    cmd=$({ tr '\0' ' ' < "$entry/cmdline"; } 2>/dev/null) || continue
    case $cmd in "$1"*) echo "${entry#/proc/} $(awk '/^Uid:/ {print $2}' "$entry/status" 2>/dev/null)" ;; esac
  done
}
gone_within() {  # SECONDS PATH...: none of them running within the bound
  for _ in $(seq $(( $1 * 20 ))); do
    left=""
    for path in "${@:2}"; do left+=$(running "$path"); done
    [ -z "$left" ] && return 0
    sleep 0.05
  done
  echo "$left"
  return 1
}
relay=$(dirname "$execstart")/ostrel-tavrin

# A host that started a relay and holds it (its request unwritten), then is killed.
as_member python3 -c '
import array, socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"s")
fds = array.array("i")
data, control, _, _ = s.recvmsg(1, socket.CMSG_SPACE(3 * fds.itemsize))
print(data.decode(), flush=True)
time.sleep(60)' "$socket" > "$work/holder" &
holder=$!
for _ in $(seq 200); do grep -q S "$work/holder" && break; sleep 0.05; done
grep -q S "$work/holder" || fail "the holding host got no relay"
relays=$(running "$relay")
brokers=$(running "$execstart")
echo "relay (pid uid): $relays; broker: $brokers"
[ -n "$relays" ] || fail "no relay runs for the holding host"
[ "$(awk '{print $2}' <<< "$relays" | sort -u)" = "$service_uid" ] || fail "the relay does not run as the service's user"
[ "$(awk '{print $2}' <<< "$brokers" | sort -u)" = "$service_uid" ] || fail "the broker does not run as the service's user"
kill -KILL "$holder"
wait "$holder" 2>/dev/null || true
# Bounded loosely: a broker or relay that stays is the fault, not one the scheduler kept.
gone_within 10 "$relay" "$execstart" || fail "a broker or relay outlived its killed host"
echo "host killed mid-exchange: no broker, no relay left"

# Silence and garbage: each holds only its own connection while another host is served.
as_member python3 -c '
import socket, sys, time
quiet = socket.socket(socket.AF_UNIX); quiet.connect(sys.argv[1])
noisy = socket.socket(socket.AF_UNIX); noisy.connect(sys.argv[1])
noisy.sendall(b"garbage\x00" * 512)
noisy.settimeout(10)
try:
    assert noisy.recv(16) == b"", "the broker answered garbage"
except ConnectionResetError:
    pass  # closed with bytes unread
print("ready", flush=True)
time.sleep(60)' "$socket" > "$work/quiet" &
quiet=$!
for _ in $(seq 200); do grep -q ready "$work/quiet" && break; sleep 0.05; done
grep -q ready "$work/quiet" || fail "the garbage connection was not closed"
[ "$(running "$execstart" | wc -l)" -eq 1 ] || fail "silence holds more than its one broker"
[ -z "$(running "$relay")" ] || fail "silence holds a relay"
status=0
denied_inet "$host" --unix-socket "$socket" "$work/request" > "$work/answer" 2> "$work/status" || status=$?
answered "beside a silent connection" "$status" "$work/answer" "$work/status"
kill -KILL "$quiet"
wait "$quiet" 2>/dev/null || true
gone_within 10 "$execstart" || fail "the silent connection's broker outlived it"

# A variable beyond what the manager gives: the broker refuses to start (69) before it reads
# a command, and the connection closes at once.
env -i PATH="$PATH" systemd-socket-activate --accept --inetd -l "$work/widened.sock" \
  -E PATH -E LD_LIBRARY_PATH=/tmp -- \
  setpriv --reuid=$service_uid --regid=$service_uid --clear-groups --inh-caps=-all -- "$execstart" \
  2> /dev/null &
stand_in_pids+=($!)
for _ in $(seq 100); do [ -S "$work/widened.sock" ] && break; sleep 0.05; done
status=0
"$host" --unix-socket "$work/widened.sock" "$work/request" > /dev/null 2> "$work/widened" \
  || status=$?
grep -q "closed the connection at once" "$work/widened" || { cat "$work/widened"; fail "a broker with LD_LIBRARY_PATH served"; }

# Refusals: each its own cause in one line, and the remedy.
refusal() {  # NAME EXPECTED_CAUSE EXPECTED_REMEDY COMMAND...
  local status=0
  "${@:4}" "$work/request" > /dev/null 2> "$work/refusal" || status=$?
  cat "$work/refusal"
  [ "$status" -eq 71 ] || fail "$1: exited $status"
  grep -q "$2" "$work/refusal" || fail "$1: the cause is not named"
  grep -q "$3" "$work/refusal" || fail "$1: the remedy is not named"
}
refusal "no socket" "$(dirname "$socket")/none.sock: No such file or directory" \
  "systemctl enable --now ostrel-starter.socket" as_member "$host" --unix-socket "$(dirname "$socket")/none.sock"
python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.close()' "$work/stale.sock"
refusal "nothing listening" "$work/stale.sock: Connection refused" \
  "systemctl enable --now ostrel-starter.socket" "$host" --unix-socket "$work/stale.sock"
refusal "not in the group" "$socket: Permission denied" "adduser" \
  as_outsider "$host" --unix-socket "$socket"
# Beyond its connection limits the service closes a new connection at once.
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()
print("ready", flush=True)
while True:
    s.accept()[0].close()' "$work/full.sock" > "$work/full" &
stand_in_pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/full" && break; sleep 0.05; done
refusal "over its limits" "closed the connection at once" "end one" \
  "$host" --unix-socket "$work/full.sock"
as_outsider env PYTHONPATH="$python_dir" OSTREL_HOST_LIBRARY="$kit" python3 -c '
import sys, ostrel
try:
    ostrel.connect(sys.argv[1])
except ostrel.ServiceDeniedError as error:
    assert sys.argv[1] in error.detail, error.detail
    sys.exit(0)
sys.exit(1)' "$socket" || fail "Python: no ServiceDeniedError for an outsider"

# --check from the host's side of the service, and a host's own denial named.
status=0
denied_inet "$host" --unix-socket "$socket" --check > "$work/check" 2>&1 || status=$?
cat "$work/check"
[ "$status" -eq 0 ] || fail "--unix-socket --check exited $status"
grep -q '^ok   start:' "$work/check" || fail "--unix-socket --check started no relay"
grep -q 'ostrel-starter-check.service' "$work/check" || fail "--unix-socket --check names no command for the service's side"
for confinement in "$no_inet" "unshare --net --"; do
  status=0
  $confinement "$host" --check > "$work/check" 2>&1 || status=$?
  grep '^FAIL network:' "$work/check" || { cat "$work/check"; fail "$confinement: --check does not name the denial"; }
  grep -q "^FAIL network: .*denied network by its own restrictions.*--unix-socket $socket" "$work/check" \
    || fail "$confinement: no remedy"
done
grep -q '^ok   network:' <("$host" --check 2>&1) || fail "--check names a denial where there is none"
echo "confined hosts served; refusals and denials named"
