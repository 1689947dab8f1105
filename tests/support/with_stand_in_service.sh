#!/usr/bin/env bash
# with_stand_in_service.sh BUILD BIN COMMAND...: runs COMMAND beside the stand-in service
# (scripts/stand-in-service) in a fresh network and mount namespace of its own, with
#   OSTREL_TEST_BROKER   BIN/ostrel-starter, beside the signed relay
#   OSTREL_TEST_REQUEST  a 133-byte request record
# in its environment. Exits 77 (skipped) where this kernel cannot confine the relay or let
# the broker trace it. Needs root to set up the namespace.
set -euo pipefail
if [ -z "${OSTREL_ISOLATED:-}" ]; then
  exec env OSTREL_ISOLATED=1 unshare --net --mount -- bash "$0" "$@"
fi
build=$1
bin=$2
shift 2
top=$(cd "$(dirname "$0")/../.." && pwd)
connections=1000  # as many as COMMAND makes; the service is stopped when it ends
source "$top/scripts/stand-in-service"

"$bin/ostrel-host" --check > "$work/check" 2>&1 || true
if grep -q '^FAIL \(landlock\|seccomp\|ptrace\):' "$work/check"; then
  cat "$work/check"
  echo "skipped: this kernel cannot confine the relay or let the broker trace it"
  exit 77
fi
status=0
OSTREL_TEST_BROKER=$bin/ostrel-starter OSTREL_TEST_REQUEST=$work/request "$@" || status=$?
exit "$status"
