#!/usr/bin/env bash
# The README's two commands are the ones CI runs, and the first one builds
# vexa on a machine without GoogleTest: the build leaves the tests out.
#
#   readme_commands_test.sh SOURCE-DIR
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

# The one line of the sh block that follows the heading $1.
command_under() {
  awk -v heading="$1" '
    $0 == heading { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }
  ' "$src/README.md"
}

first=$(command_under "## Build and run")
second=$(command_under "## Build and run every test")
[ -n "$first" ] && [ "$(wc -l <<<"$first")" -eq 1 ] ||
  fail "README: no one-line command under \"## Build and run\": $first"
[ -n "$second" ] && [ "$(wc -l <<<"$second")" -eq 1 ] ||
  fail "README: no one-line command under \"## Build and run every test\": $second"
for cmd in "$first" "$second"; do
  # CI may send the listing to /dev/null.
  grep -qFx -e "$cmd" -e "$cmd > /dev/null" "$src/.ci/run" ||
    fail ".ci/run does not run the README's command: $cmd"
done
[ -x "$src/${second%% *}" ] || fail "not an executable script: $second"

# The first command's build, in a scratch folder, with GoogleTest hidden.
command -v cmake >/dev/null || { echo "cmake not found"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A test stopped by a signal (a time-out, ^C) still removes its files.
trap 'exit 1' INT TERM HUP
build=${first#*-B }
build=${build%% *}
[ "$build" = build ] || fail "the first command builds in $build, not build"
cmake -S "$src" -B "$scratch/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > "$scratch/configure.log" ||
  { cat "$scratch/configure.log"; fail "configure without GoogleTest"; }
grep -q "building vexa without its tests" "$scratch/configure.log" ||
  fail "configure without GoogleTest does not say the tests are left out"
cmake --build "$scratch/build" -j 4 > "$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "build without GoogleTest"; }
[ ! -e "$scratch/build/tests" ] || fail "the tests were configured without GoogleTest"
out=$(timeout 60 "$scratch/build/vexa" -n -P -p $$ -a -d cwd) || fail "vexa -p $$ failed"
grep -q "^bash *$$ .* cwd " <<<"$out" || fail "vexa -p $$ -d cwd does not list this shell: $out"
