#!/usr/bin/env bash
# The command docs/operators.md gives for checking the installed relay's signature, run as
# printed: ostrel-host and ostrel-codesign of this build on the PATH, the build's anchor as
# ~/ostrel-identity/root.pem, and the build's signed relay where the guide names the
# installed one. It must find the relay valid for the requirement the guide spells out.
# Usage: verify_command.sh SOURCE_DIR BUILD_DIR ANCHOR
set -euo pipefail
src=$1
build=$2
anchor=$3
fail() { echo "FAILED: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^<!-- verify-command -->$/ { found = 1; next }
     found && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside' "$src/docs/operators.md" > "$work/command"
[ -s "$work/command" ] || fail "no verify-command block in docs/operators.md"
grep -q /usr/libexec/ostrel/ostrel-tavrin "$work/command" || fail "the command names no installed relay"
sed -i "s|/usr/libexec/ostrel/ostrel-tavrin|$build/bin/ostrel-tavrin|g" "$work/command"

mkdir -p "$work/bin" "$work/home/ostrel-identity"
ln -s "$build/bin/ostrel-host" "$work/bin/ostrel-host"
ln -s "$build/tools/ostrel-codesign" "$work/bin/ostrel-codesign"
cp "$anchor" "$work/home/ostrel-identity/root.pem"

status=0
HOME=$work/home PATH=$work/bin:$PATH bash -e "$work/command" > "$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" -eq 0 ] || fail "the guide's command exited $status"
grep -qx "$build/bin/ostrel-tavrin: valid and satisfies the requirement" "$work/out" \
  || fail "the guide's command did not find the relay valid"
