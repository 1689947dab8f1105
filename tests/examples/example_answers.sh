#!/usr/bin/env bash
# example_answers.sh blocking|poll|asyncio EXAMPLE...: runs an example host beside the
# stand-in service (inside with_stand_in_service.sh) and checks what it reports:
#   blocking  EXAMPLE REQUEST BROKER: the 409-byte answer, the relay's status line, exit 0;
#   poll      EXAMPLE REQUEST BROKER, and
#   asyncio   EXAMPLE REQUEST --broker BROKER: "20 of 20 answered over 4 brokers", exit 0
#             and the longest turn of its loop, which is reported and not judged: a
#             loaded machine's scheduling shows there, and the kit's tests catch blocking.
set -euo pipefail
kind=$1
shift
fail() { echo "FAILED: $*"; exit 1; }
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

status=0
case $kind in
  blocking)
    "$@" "$OSTREL_TEST_REQUEST" "$OSTREL_TEST_BROKER" > "$out" 2> "$err" || status=$?
    cat "$err"
    [ "$status" -eq 0 ] || fail "exited $status"
    [ "$(cat "$err")" = "ostrel-tavrin: answered" ] || fail "unexpected status line"
    [ "$(stat -c %s "$out")" -eq 409 ] || fail "the answer is not 409 bytes"
    ;;
  poll | asyncio)
    if [ "$kind" = poll ]; then
      "$@" "$OSTREL_TEST_REQUEST" "$OSTREL_TEST_BROKER" > "$out" 2> "$err" || status=$?
    else
      "$@" "$OSTREL_TEST_REQUEST" --broker "$OSTREL_TEST_BROKER" > "$out" 2> "$err" || status=$?
    fi
    cat "$out" "$err"
    [ "$status" -eq 0 ] || fail "exited $status"
    grep -q '^20 of 20 answered over 4 brokers; longest turn [0-9]* ms$' "$out" \
      || fail "not every exchange was answered"
    ;;
  *) fail "unknown kind $kind" ;;
esac
echo "$kind example: answered"
