#!/usr/bin/env bash
# Holds the documents to what can be checked mechanically:
#   settings  every OSTREL_ cache setting and option() of the CMake files is in the README's
#             settings table, and every one there exists (CMake's own, such as
#             CMAKE_INSTALL_LIBDIR, are CMake's to document);
#   synopses  every option a program's --help names is in its manual page's synopsis, and the
#             synopsis names no other;
#   statuses  the exit statuses ostrel-codesign(1) lists are the ones the program gives;
#   links     every relative link of the README and the guides leads to a file, and every
#             #anchor to a heading of it.
# Usage: documents_agree.sh SOURCE_DIR OSTREL_CODESIGN OSTREL_HOST
# Every disagreement is reported; the exit status is 1 when there is any.
set -uo pipefail
src=$1
codesign=$2
host=$3
failures=0
disagree() {
  echo "DISAGREE: $*"
  failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Markdown without its fenced code blocks (which hold "#include" and shell comments).
prose() { awk '/^```/ { fenced = !fenced; next } !fenced' "$1"; }

# --- settings -----------------------------------------------------------------------------
# The project's CMake files, not those of a build tree inside the source tree.
cmake_files() {
  find "$src" -type d \( -name .git -o -exec test -e '{}/CMakeCache.txt' \; \) -prune -o \
    -type f \( -name CMakeLists.txt -o -name '*.cmake' \) -print
}
# OSTREL_ names given to option() or set(... CACHE TYPE ...), INTERNAL entries excepted.
cmake_settings() {
  cmake_files | while read -r file; do sed 's/^[[:space:]]*#.*//' "$file"; done | tr '\n' ' ' |
    grep -oE '(option\( *OSTREL_[A-Z0-9_]+|set\( *OSTREL_[A-Z0-9_]+ [^)]*CACHE +[A-Z]+)' |
    grep -vE 'CACHE +INTERNAL$' |
    sed -E 's/^(option|set)\( *([A-Z0-9_]+).*/\2/' | sort -u
}
# The OSTREL_ names in the first column of the README's "Build settings" table.
readme_settings() {
  prose "$src/README.md" | awk '/^## / { inside = ($0 == "## Build settings") } inside' |
    grep '^| `' | cut -d'|' -f2 | grep -oE '`OSTREL_[A-Z0-9_]+`' | tr -d '`' | sort -u
}
cmake_settings > "$work/cmake"
readme_settings > "$work/readme"
[ -s "$work/cmake" ] || disagree "settings: no option() or cache setting found in the CMake files"
[ -s "$work/readme" ] || disagree "settings: README.md has no \"## Build settings\" table"
for name in $(comm -23 "$work/cmake" "$work/readme"); do
  disagree "settings: $name is a build setting but not in README.md's settings table"
done
for name in $(comm -13 "$work/cmake" "$work/readme"); do
  disagree "settings: README.md's settings table lists $name, which no CMake file defines"
done

# --- synopses -----------------------------------------------------------------------------
long_options() { grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
# The SYNOPSIS section as plain text: roff's "\-" is "-", font changes are dropped.
synopsis() {
  sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' "$1" | sed '1d;$d' | sed -E 's/\\-/-/g; s/\\f[BIRP]//g'
}
check_synopsis() {
  local program=$1 page=$2 name
  name=$(basename "$page")
  if [ ! -f "$page" ]; then
    disagree "synopses: no manual page $name"
    return
  fi
  if ! "$program" --help > "$work/help" 2>&1; then
    disagree "synopses: $(basename "$program") --help failed"
    return
  fi
  long_options < "$work/help" > "$work/help-options"
  synopsis "$page" | long_options > "$work/page-options"
  [ -s "$work/help-options" ] || disagree "synopses: $(basename "$program") --help names no option"
  for option in $(comm -23 "$work/help-options" "$work/page-options"); do
    disagree "synopses: $(basename "$program") --help names $option, the synopsis of $name does not"
  done
  for option in $(comm -13 "$work/help-options" "$work/page-options"); do
    disagree "synopses: the synopsis of $name names $option, which $(basename "$program") --help does not"
  done
}
check_synopsis "$codesign" "$src/docs/man/ostrel-codesign.1"
check_synopsis "$host" "$src/docs/man/ostrel-host.1"

# --- statuses -----------------------------------------------------------------------------
# The EXIT STATUS section as "STATUS<tab>text" lines, from its ".TP / .B N / text" entries,
# or from prose such as "0 on success, 1 for a refusal".
page_statuses() {
  local section
  section=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$1" | sed '1d;$d')
  awk '
    /^\.TP/ { if (status != "") print status "\t" text; status = ""; text = ""; expect = 1; next }
    expect && /^\.B [0-9]+$/ { status = $2; expect = 0; next }
    status != "" { sub(/^\.[A-Z]+ /, ""); text = text " " $0 }
    END { if (status != "") print status "\t" text }' <<< "$section" > "$work/entries"
  if [ -s "$work/entries" ]; then
    cat "$work/entries"
  else
    grep -v '^\.' <<< "$section" | tr '\n' ' ' | grep -oE '\b[0-9]+ (on|for) [^,.;]*' |
      sed -E 's/^([0-9]+) /\1\t/'
  fi
}
page=$src/docs/man/ostrel-codesign.1
page_statuses "$page" > "$work/statuses"
[ -s "$work/statuses" ] || disagree "statuses: ostrel-codesign.1 lists no exit status"
printf 'not a signed program\n' > "$work/plain"
printf 'ROOT\n' > "$work/anchor"
# Each case: the word the page's entry for its status must contain, then the arguments.
cases=(
  "success|--help"
  "success|--version"
  "usage|"
  "usage|frobnicate $work/plain"
  "usage|sign $work/plain"
  "usage|display"
  "usage|display $work/plain $work/plain"
  "usage|display --anchor $work/anchor $work/plain"
  "usage|verify --anchor $work/anchor --anchor $work/anchor --requirement x $work/plain"
  "usage|verify --anchor"
  "refus|display $work/plain"
  "error|display $work/missing"
  "error|verify --anchor $work/missing --requirement x $work/plain"
)
observed=()
for entry in "${cases[@]}"; do
  word=${entry%%|*}
  read -r -a args <<< "${entry#*|}"
  status=0
  "$codesign" "${args[@]}" > /dev/null 2>&1 || status=$?
  observed+=("$status")
  text=$(awk -F'\t' -v s="$status" '$1 == s { print $2 }' "$work/statuses")
  if [ -z "$text" ]; then
    disagree "statuses: ostrel-codesign ${args[*]} exits $status, which ostrel-codesign.1 does not list"
  elif ! grep -qi -- "$word" <<< "$text"; then
    disagree "statuses: ostrel-codesign ${args[*]} exits $status, listed in ostrel-codesign.1 as \"$text\", not for \"$word\""
  fi
done
for listed in $(cut -f1 "$work/statuses"); do
  [[ " ${observed[*]} " == *" $listed "* ]] ||
    disagree "statuses: ostrel-codesign.1 lists $listed, which no case here produces"
done

# --- links --------------------------------------------------------------------------------
slug() { tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'; }
anchors_of() { prose "$1" | sed -n 's/^#\{1,6\} //p' | slug; }
documents=("$src/README.md" "$src/bench/README.md")
for document in "$src"/docs/*.md; do documents+=("$document"); done
for document in "${documents[@]}"; do
  [ -f "$document" ] || { disagree "links: no $document"; continue; }
  where=$(dirname "$document")
  shown=${document#"$src"/}
  for link in $(prose "$document" | grep -oE '\]\([^) ]+\)' | sed -E 's/^\]\((.*)\)$/\1/'); do
    case $link in http://* | https://* | mailto:*) continue ;; esac
    path=${link%%#*}
    anchor=
    [[ $link == *#* ]] && anchor=${link#*#}
    target=$document
    [ -n "$path" ] && target=$where/$path
    if [ ! -e "$target" ]; then
      disagree "links: $shown links to $link, which does not exist"
    elif [ -n "$anchor" ] && ! anchors_of "$target" | grep -qxF -- "$anchor"; then
      disagree "links: $shown links to $link, which has no heading #$anchor"
    fi
  done
done

if [ "$failures" -gt 0 ]; then
  echo "$failures disagreement(s) between the documents and the program"
  exit 1
fi
echo "the README's settings and links and the manual pages agree with the build and the programs"
