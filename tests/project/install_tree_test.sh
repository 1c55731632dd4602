#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR puts exactly the expected files
# where they belong: a stripped vexa, the compressed manual page, the bash
# completion, and the FAQ, the fleet guide, vexa_man, the licence and the
# fleet recipes in the folder that the installed vexa's help and -v name.
#
#   install_tree_test.sh BUILD-DIR BINDIR MANDIR DOCDIR DATAROOTDIR SOURCE-DIR
# (the directories as absolute paths under the configured prefix)
set -euo pipefail
build=$1 bindir=$2 mandir=$3 docdir=$4 datarootdir=$5 src=$6
fail() { echo "FAIL: $*" >&2; exit 1; }
# cmake --install writes its manifest into the build directory.
[ -w "$build" ] || { echo "the build directory is not writable here: nothing to install from"; exit 77; }

scratch=$(mktemp -d)
manifest_before=$([ -e "$build/install_manifest.txt" ] && echo yes || echo no)
cleanup() {
  rm -rf "$scratch"
  [ "$manifest_before" = yes ] || rm -f "$build/install_manifest.txt"
}
trap cleanup EXIT
# A test stopped by a signal (a time-out, ^C) still removes its files.
trap 'exit 1' INT TERM HUP
dest=$scratch/dest
DESTDIR=$dest cmake --install "$build" > "$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "cmake --install"; }

man=man1/vexa.1.gz
[ -e "$build/doc/vexa.1.gz" ] || man=man1/vexa.1
want=$(printf '%s\n' "$bindir/vexa" "$mandir/$man" "$docdir/FAQ" "$docdir/FLEET.md" "$docdir/vexa_man" \
         "$docdir/LICENSE" "$docdir/vexa.schema.json" "$docdir/examples/vexa-collect.yml" \
         "$docdir/examples/vexa-textfile" \
         "$datarootdir/bash-completion/completions/vexa" | sort)
got=$(cd "$dest" && find . -type f -o -type l | sed 's/^\.//' | sort)
[ "$want" = "$got" ] || fail "installed files differ:
want:
$want
got:
$got"

vexa=$dest$bindir/vexa
[ -x "$vexa" ] || fail "not executable: $vexa"
if command -v readelf >/dev/null; then
  sections=$(readelf -S -W "$vexa")
  for s in .symtab .debug_info .comment; do
    ! grep -qF " $s " <<<"$sections" || fail "installed vexa keeps its $s section"
  done
else
  echo "readelf not found: the strip is not checked"
fi

# The installed vexa names the installed FAQ and vexa_man.
version=$("$vexa" --version 2>&1) || fail "installed vexa --version failed"
faq=$(sed -n 's/^    latest FAQ: //p' <<<"$version")
man_text=$(sed -n 's/^    latest man page: //p' <<<"$version")
[ "$faq" = "$docdir/FAQ" ] || fail "-v names the FAQ $faq, installed $docdir/FAQ"
[ "$man_text" = "$docdir/vexa_man" ] ||
  fail "-v names the man page $man_text, installed $docdir/vexa_man"
help=$("$vexa" --help 2>&1) || fail "installed vexa --help failed"
grep -qFx " latest FAQ: $docdir/FAQ" <<<"$help" || fail "--help does not name $docdir/FAQ"

# vexa_man is the manual page as text; the FAQ answers questions.
grep -q "^NAME" "$dest$docdir/vexa_man" || fail "vexa_man has no NAME section"
grep -q "vexa - list the files that processes hold open" "$dest$docdir/vexa_man" ||
  fail "vexa_man lacks the page's name line"
! grep -q $'\b' "$dest$docdir/vexa_man" || fail "vexa_man holds overstrikes"
grep -q "^[0-9]\. .*?$" "$dest$docdir/FAQ" || fail "the FAQ asks no question"

# The fleet guide and its recipes are the source tree's, byte for byte.
for f in "FLEET.md doc/FLEET.md" "examples/vexa-collect.yml contrib/ansible/vexa-collect.yml" \
         "examples/vexa-textfile contrib/prometheus/vexa-textfile"; do
  set -- $f
  cmp -s "$dest$docdir/$1" "$src/$2" || fail "installed $docdir/$1 differs from $2"
done
grep -q "^# vexa across a fleet" "$dest$docdir/FLEET.md" || fail "FLEET.md lacks its title"
