#!/usr/bin/env bash
# operator_path.sh STEP BUILD WORK: the operator's path from docs/operators.md, and the
# reproducibility of what it builds. The commands are read from the guide between its
# operator-recipe markers, so that the guide and this test cannot drift apart.
#   configure     the recipe as printed, configure only: the build block stands alone (it uses
#                 no shell variable the identity block sets), its configure command is
#                 accepted with the service and the pinned bundle it names, and refused
#                 without the service, showing the name it got
#   build         makes the identity once (in WORK/home-a, as the recipe's ~), copies the source
#                 into two unlike directories, and runs the recipe's build block in each: one
#                 as root, one (where the test runs as root) as uid 65534 with another umask.
#                 Its service host and CA bundle are the only words changed: they become
#                 BUILD's, which BUILD's stand-in service answers for (with the opt-in an
#                 operator identity needs for the tests' service name)
#   recipe        the packages say the operator's identity signed them, and the relay the
#                 recipe signed is launched by its broker for a whole exchange (with BUILD's
#                 fixtures), as an ordinary user
#   reproducible  the two builds give the same programs, library, code digest and packages
#   clean         removes WORK
# WORK is a link to a directory under /tmp: uid 65534 must reach the second tree, and a build
# tree may lie below a directory only its owner can enter. The builds use no compiler cache:
# a cached object would hide a difference between the two builds.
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

setting() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }

# The build block with BUILD's service host and CA bundle in place of the guide's.
substituted() {
  local service bundle block
  service=$(setting OSTREL_SERVICE_HOST "$outer")
  bundle=$(setting OSTREL_CA_BUNDLE "$outer")
  block=$(recipe build | sed -E "s|-DOSTREL_SERVICE_HOST=[^ ]+|-DOSTREL_SERVICE_HOST=$service -DOSTREL_ALLOW_TEST_SERVICE=ON|
    s|-DOSTREL_CA_BUNDLE=[^ ]+|-DOSTREL_CA_BUNDLE=$bundle|")
  grep -qF -- "-DOSTREL_SERVICE_HOST=$service " <<< "$block" && grep -qF -- "-DOSTREL_CA_BUNDLE=$bundle" <<< "$block" \
    || fail "the recipe's build names no service host or no CA bundle" >&2
  echo "$block"
}

built() {  # built DIRECTORY HOME [as-user [UMASK]]: the build block, in a shell of its own
  local source=$1 home=$2 log=$1.log started=$SECONDS block
  block=$(substituted) || exit 1
  local run=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" LANG=C.UTF-8)
  if [ "${3:-}" = as-user ]; then
    run=(setpriv --reuid=65534 --regid=65534 --clear-groups -- "${run[@]}")
  fi
  echo "building $source${3:+ as uid 65534} (log: $log)"
  if ! (cd "$source" && "${run[@]}" bash -euo pipefail -c "umask ${4:-022}; $block") 2>&1 \
    | tee "$log" | bash "$top/scripts/progress" "  built:" "$source/build/bin/ostrel-tavrin"; then
    tail -40 "$log"
    fail "the recipe's build in $source"
  fi
  echo "  built and packaged in $((SECONDS - started)) s"
}

if [ "$step" = recipe ] || [ "$step" = reproducible ]; then
  [ -f "$a/build/CMakeCache.txt" ] && [ -f "$b/build/CMakeCache.txt" ] \
    || { echo "skipped: the recipe's builds were not made"; exit 77; }
fi

case $step in
configure)
  # The guide's words in a copy of the source: configure only, nothing is built.
  command -v git > /dev/null || { echo "skipped: git is not installed"; exit 77; }
  git -C "$top" rev-parse --git-dir > /dev/null 2>&1 || { echo "skipped: the source is not a git checkout"; exit 77; }
  for variable in $(recipe identity | grep -oE '^[A-Za-z_][A-Za-z0-9_]*=' | tr -d =); do
    if grep -qE "\\\$\{?$variable\b" <<< "$(recipe build)"; then
      fail "the build block uses \$$variable, which only the identity block sets"
    fi
  done
  # The configure command: the block's first line and its continuations.
  configure=$(recipe build | awk '{ print } !/\\$/ { exit }')
  service=$(grep -oE -- '-DOSTREL_SERVICE_HOST=[^ ]+' <<< "$configure" | cut -d= -f2)
  bundle=$(grep -oE -- '-DOSTREL_CA_BUNDLE=[^ ]+' <<< "$configure" | cut -d= -f2)
  [ -n "$service" ] && [ -n "$bundle" ] || fail "the recipe's configure names no service host or no CA bundle: $configure"
  work=$(mktemp -d /tmp/ostrel-operator-configure-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/home"
  (cd "$work/home" && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" bash -euo pipefail -c "$(recipe identity)") \
    > "$work/identity.log" 2>&1 || { cat "$work/identity.log"; fail "the recipe's identity"; }
  copied "$work/src"
  printed() {  # printed COMMAND: run in the copy as the recipe's user would
    (cd "$work/src" && rm -rf build && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" LANG=C.UTF-8 \
      bash -euo pipefail -c "$1") > "$work/configure.log" 2>&1
  }
  printed "$configure" || { cat "$work/configure.log"; fail "the recipe's configure, as printed"; }
  [ "$(setting OSTREL_SERVICE_HOST "$work/src/build")" = "$service" ] || fail "configured for another service"
  [ "$(setting OSTREL_CA_BUNDLE "$work/src/build")" = "$bundle" ] || fail "configured with another CA bundle"
  echo "the recipe's configure, as printed: the relay answers to $service and trusts $bundle alone"
  # Without its service host the operator's build would be for the tests' name: refused.
  if printed "$(sed -E 's/-DOSTREL_SERVICE_HOST=[^ ]+ ?//' <<< "$configure")"; then
    fail "the recipe's configure without -DOSTREL_SERVICE_HOST was accepted"
  fi
  joined=$(tr -s '\n ' '  ' < "$work/configure.log")
  grep -qF 'OSTREL_SERVICE_HOST must name your service, got "service.ostrel.test"' <<< "$joined" \
    || { cat "$work/configure.log"; fail "the refusal does not show the name it got"; }
  [ ! -e "$work/src/build/Makefile" ] && [ ! -e "$work/src/build/build.ninja" ] || fail "refused, yet generated"
  echo "without -DOSTREL_SERVICE_HOST: refused, showing the name it got"
  # A team left to a variable the shell does not have (-DOSTREL_TEAM_ID= with nothing after
  # it): refused, showing the empty value it got.
  if printed "$(sed -E 's/-DOSTREL_TEAM_ID=[^ ]+/-DOSTREL_TEAM_ID=/' <<< "$configure")"; then
    fail "the recipe's configure with an empty team was accepted"
  fi
  tr -s '\n ' '  ' < "$work/configure.log" | grep -F 'OSTREL_TEAM_ID must be ten upper-case letters and digits, got ""' > /dev/null \
    || { cat "$work/configure.log"; fail "the refusal does not show the team it got"; }
  echo "with an empty team: refused, showing the value it got"
  ;;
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
  block=$(substituted) || exit 1
  echo "the recipe's build block, with this build's service host and CA bundle:"
  sed 's/^/  /' <<< "$block"
  start=$SECONDS
  built "$a" "$work/home-a"
  if [ "$(id -u)" -eq 0 ]; then
    chmod 0755 "$work/b" "$work/b/another" "$work/b/another/place"
    chown -R 65534:65534 "$b" "$work/home-b"
    built "$b" "$work/home-b" as-user 002
  else
    built "$b" "$work/home-b" "" 002
  fi
  echo "two builds and their packages in $((SECONDS - start)) s"
  ;;
recipe)
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$a/build/CMakeCache.txt")
  package=$a/build/ostrel_${version}_$(dpkg --print-architecture).deb
  description=$(dpkg-deb -f "$package" Description)
  echo "$description"
  # Not a pipe into grep -q: with pipefail, a writer that grep left behind would fail it.
  grep -q "^ Signed with the operator's identity:$" <<< "$description" \
    || fail "the package does not say that the operator's identity signed it"
  bash "$here/package_identity.sh" "$a/build" "$package" || fail "the package names another identity"
  team=$(recipe identity | sed -n 's/^team=//p')
  grep -q "^Certificate [0-9]: .*OU=$team" "$a.log" || fail "ostrel-codesign display did not name the operator's leaf"

  # The signed relay through its broker, installed from the packages.
  for name in OSTREL_SERVICE_HOST OSTREL_CA_BUNDLE; do
    [ "$(setting $name "$outer")" = "$(setting $name "$a/build")" ] || fail "the recipe's build has another $name"
  done
  root=$work/root
  rm -rf "$root"
  for deb in "$a"/build/ostrel_*.deb "$a"/build/libostrel-host0_*.deb "$a"/build/ostrel-dev_*.deb; do dpkg-deb -x "$deb" "$root"; done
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
