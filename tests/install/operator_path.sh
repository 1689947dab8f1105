#!/usr/bin/env bash
# operator_path.sh STEP BUILD WORK: the operator's path from docs/operators.md, word for word,
# and the reproducibility of what it builds. The commands are read from the guide between
# its operator-recipe markers, so that the guide and this test cannot drift apart.
#   build         makes the identity once (in WORK/home-a, as the recipe's ~), copies the source
#                 into two unlike directories, and runs the recipe's build in each: one as
#                 root, one (where the test runs as root) as uid 65534 with another umask
#   recipe        the packages say the operator's identity signed them, and the relay the
#                 recipe signed is launched by its broker for a whole exchange (with BUILD's
#                 fixtures), as an ordinary user
#   reproducible  the two builds give the same programs, library, code digest and packages
#   clean         removes WORK
# WORK is a link to a directory under /tmp: uid 65534 must reach the second tree, and a build
# tree may lie below a directory only its owner can enter.
set -euo pipefail
step=$1
outer=$2
link=$3
work=$(readlink "$link" 2> /dev/null || echo "$link")
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/install
fail() { echo "FAILED: $*"; exit 1; }
a=$work/a/ostrel
b=$work/b/another/place/src

recipe() {  # the commands of one fenced block of the guide
  awk -v name="$1" '$0 == "<!-- operator-recipe: " name " -->" {found = 1; next}
    found && /^```sh$/ {inside = 1; next} inside && /^```$/ {exit} inside' "$top/docs/operators.md"
}

copied() {  # the tracked and untracked source files, as one commit dated like the original's
  local destination=$1 epoch
  mkdir -p "$destination"
  (cd "$top" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$destination")
  epoch=$(git -C "$top" log -1 --format=%ct)
  (cd "$destination" && git init -q && git add -A &&
    GIT_AUTHOR_DATE=@$epoch GIT_COMMITTER_DATE=@$epoch git -c user.name=ostrel -c user.email=ostrel@invalid \
      commit -q -m source)
}

built() {  # built DIRECTORY HOME [as-user]: the recipe's build block, in a shell of its own
  local source=$1 home=$2 log=$1.log
  local team
  team=$(recipe identity | sed -n 's/^team=//p')
  local run=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" LANG=C.UTF-8 team="$team")
  if [ "${3:-}" = as-user ]; then
    run=(setpriv --reuid=65534 --regid=65534 --clear-groups -- "${run[@]}")
  fi
  if ! (cd "$source" && "${run[@]}" bash -euo pipefail -c "umask ${4:-022}; $(recipe build)") > "$log" 2>&1; then
    tail -40 "$log"
    fail "the recipe's build in $source"
  fi
}

if [ "$step" = recipe ] || [ "$step" = reproducible ]; then
  [ -f "$a/build/CMakeCache.txt" ] && [ -f "$b/build/CMakeCache.txt" ] \
    || { echo "skipped: the recipe's builds were not made"; exit 77; }
fi

case $step in
build)
  command -v git > /dev/null || { echo "skipped: git is not installed"; exit 77; }
  git -C "$top" rev-parse --git-dir > /dev/null 2>&1 || { echo "skipped: the source is not a git checkout"; exit 77; }
  [ -n "$(recipe identity)" ] && [ -n "$(recipe build)" ] || fail "no operator recipe in docs/operators.md"
  [ -L "$link" ] && rm -rf "$(readlink "$link")"
  rm -rf "$link"
  work=$(mktemp -d /tmp/ostrel-operator-path-XXXXXX)
  ln -s "$work" "$link"
  a=$work/a/ostrel
  b=$work/b/another/place/src
  mkdir -p "$work/home-a" "$work/home-b"
  chmod 0755 "$work" "$work/home-b"
  (cd "$work/home-a" && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home-a" bash -euo pipefail -c "$(recipe identity)") \
    > "$work/identity.log" 2>&1 || { cat "$work/identity.log"; fail "the recipe's identity"; }
  # The same identity for the other user, in that user's own ~.
  cp -a "$work/home-a/ostrel-identity" "$work/home-b/"
  copied "$a"
  copied "$b"
  start=$(date +%s)
  built "$a" "$work/home-a"
  if [ "$(id -u)" -eq 0 ]; then
    chmod 0755 "$work/b" "$work/b/another" "$work/b/another/place"
    chown -R 65534:65534 "$b" "$work/home-b"
    built "$b" "$work/home-b" as-user 002
  else
    built "$b" "$work/home-b" "" 002
  fi
  echo "two builds and their packages in $(($(date +%s) - start)) s"
  ;;
recipe)
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$a/build/CMakeCache.txt")
  package=$a/build/ostrel_${version}_$(dpkg --print-architecture).deb
  dpkg-deb -f "$package" Description
  dpkg-deb -f "$package" Description | grep -q "^ Signed with the operator's identity:$" \
    || fail "the package does not say that the operator's identity signed it"
  bash "$here/package_identity.sh" "$a/build" "$package" || fail "the package names another identity"
  team=$(recipe identity | sed -n 's/^team=//p')
  grep -q "^Certificate [0-9]: .*OU=$team" "$a.log" || fail "ostrel-codesign display did not name the operator's leaf"

  # The signed relay through its broker, installed from the packages.
  setting() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
  for name in OSTREL_SERVICE_HOST OSTREL_CA_BUNDLE; do
    if [ "$(setting $name "$outer")" != "$(setting $name "$a/build")" ]; then
      echo "skipped: this build's $name differs from the recipe's default, which its fixtures stand in for"
      exit 77
    fi
  done
  root=$work/root
  rm -rf "$root"
  for deb in "$a"/build/ostrel_*.deb "$a"/build/libostrel-host0_*.deb; do dpkg-deb -x "$deb" "$root"; done
  chmod 0755 "$root"
  bash "$here/exchange_as_user.sh" "$outer" "$root"
  ;;
reproducible)
  same() {  # same FILE...: byte for byte in both builds
    for file in "$@"; do
      cmp "$a/build/$file" "$b/build/$file" || fail "$file differs between the two builds"
    done
  }
  same relay/ostrel-tavrin bin/ostrel-starter bin/ostrel-check bin/ostrel-host tools/ostrel-codesign \
    host/libostrel-host.so.0.9.0 host/libostrel-host.a doc/changelog.gz man/ostrel-tavrin.8.gz
  # The signed relays: the signature may differ, what it signs may not.
  for tree in "$a" "$b"; do
    "$a/build/tools/ostrel-codesign" display "$tree/build/bin/ostrel-tavrin" > "$tree.display"
  done
  grep -q '^Digest: sha256 ' "$a.display" || fail "display shows no digest"
  cmp "$a.display" "$b.display" || fail "the signed relays show different digests or signers"
  length=$(sed -n 's/^Code length: //p' "$a.display")
  cmp <(head -c "$length" "$a/build/bin/ostrel-tavrin") <(head -c "$length" "$b/build/bin/ostrel-tavrin") \
    || fail "the signed relays' code differs"

  # The packages: control data, file lists with modes, owners and times, and every file's
  # bytes (the signed relay's up to its signature block).
  unsized() { awk '$NF == "./usr/libexec/ostrel/ostrel-tavrin" { $3 = "-" } { print }'; }
  cd "$work"
  for deb in "$a"/build/*.deb; do
    name=${deb##*/}
    other=$b/build/$name
    [ -f "$other" ] || fail "$name: only one build made it"
    # An ECDSA signature's DER length varies by a byte or two from one signing to the next:
    # the signed relay's size, and the installed size it adds to, are left out here.
    cmp <(dpkg-deb -f "$deb" | grep -v '^Installed-Size:') <(dpkg-deb -f "$other" | grep -v '^Installed-Size:') \
      || fail "$name: control data differs"
    cmp <(dpkg-deb -c "$deb" | unsized) <(dpkg-deb -c "$other" | unsized) || fail "$name: file lists differ"
    rm -rf "$work/unpacked"
    mkdir -p "$work/unpacked/a" "$work/unpacked/b"
    dpkg-deb -x "$deb" "$work/unpacked/a"
    dpkg-deb -x "$other" "$work/unpacked/b"
    relay=usr/libexec/ostrel/ostrel-tavrin
    if [ -f "$work/unpacked/a/$relay" ]; then
      cmp "$work/unpacked/a/$relay" "$a/build/bin/ostrel-tavrin" || fail "$name: not the signed relay"
      cmp "$work/unpacked/b/$relay" "$b/build/bin/ostrel-tavrin" || fail "$name: not the signed relay"
      rm "$work/unpacked/a/$relay" "$work/unpacked/b/$relay"
    else
      # Without a signature in it, the package itself is the same file.
      cmp "$deb" "$other" || fail "$name: the packages' bytes differ"
    fi
    diff -r --no-dereference "$work/unpacked/a" "$work/unpacked/b" || fail "$name: contents differ"
    echo "$name: the same"
  done
  ;;
clean)
  [ -L "$link" ] && rm -rf "$(readlink "$link")"
  rm -rf "$link"
  ;;
*)
  fail "no step $step"
  ;;
esac
