#!/usr/bin/env bash
# `cpack -G DEB` makes a package that unpacks (dpkg -x) into a scratch root
# with every file where it belongs, with a correct control file, compressed
# texts as Debian wants them (gzip -9, no time stamp), and no lintian error.
#
#   debian_package_test.sh SOURCE-DIR
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cmake cpack dpkg-deb dpkg; do
  command -v $tool >/dev/null || { echo "$tool not found: no Debian package to check"; exit 77; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A test stopped by a signal (a time-out, ^C) still removes its files.
trap 'exit 1' INT TERM HUP
# A package build: installed in /usr, without the tests.
cmake -S "$src" -B "$scratch/build" -DCMAKE_INSTALL_PREFIX=/usr -DVEXA_TESTS=OFF \
  > "$scratch/log" 2>&1 || { cat "$scratch/log"; fail "configure"; }
cmake --build "$scratch/build" -j 4 > "$scratch/log" 2>&1 || { cat "$scratch/log"; fail "build"; }
(cd "$scratch/build" && cpack -G DEB -B "$scratch/pkg") > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "cpack -G DEB"; }
debs=("$scratch"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}

root=$scratch/root
dpkg -x "$deb" "$root"
want=$(printf '%s\n' /usr/bin/vexa /usr/share/man/man1/vexa.1.gz \
         /usr/share/doc/vexa/FAQ /usr/share/doc/vexa/FLEET.md /usr/share/doc/vexa/vexa_man \
         /usr/share/doc/vexa/vexa.schema.json \
         /usr/share/doc/vexa/examples/vexa-collect.yml /usr/share/doc/vexa/examples/vexa-textfile \
         /usr/share/doc/vexa/copyright /usr/share/doc/vexa/changelog.Debian.gz \
         /usr/share/bash-completion/completions/vexa | sort)
got=$(cd "$root" && find . -type f -o -type l | sed 's/^\.//' | sort)
[ "$want" = "$got" ] || fail "packaged files differ:
want:
$want
got:
$got"

# The control file.
version=$("$root/usr/bin/vexa" -v 2>&1 | sed -n 's/^    revision: //p')
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vexa ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version-1" ] || fail "Version: $(field Version), vexa $version"
# (Outputs are read whole before they are searched: a search that stops
# early would end its writer by SIGPIPE and fail the pipeline.)
depends=$(field Depends)
[[ $depends == libc6* ]] || fail "Depends lacks libc6: $depends"
description=$(field Description)
[ "${description%%$'\n'*}" = "list the files that processes hold open" ] ||
  fail "Description: ${description%%$'\n'*}"
[ "$(wc -l <<<"$description")" -gt 3 ] || fail "no long description"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"

# Compressed as gzip -9n does: flags 0, time stamp 0, extra flags 2.
for gz in usr/share/man/man1/vexa.1.gz usr/share/doc/vexa/changelog.Debian.gz; do
  header=$(od -An -tx1 -N9 "$root/$gz" | tr -d ' \n')
  [ "$header" = 1f8b08000000000002 ] ||
    fail "$gz: gzip header $header is not that of gzip -9n"
  gzip -t "$root/$gz" || fail "$gz: not a gzip file"
done
[ "$(zcat "$root/usr/share/man/man1/vexa.1.gz")" = "$(cat "$src/vexa.1")" ] ||
  fail "the packaged manual page is not vexa.1"
copyright=$root/usr/share/doc/vexa/copyright
[ "$(sed -n 1p "$copyright")" = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] ||
  fail "copyright is not in the machine-readable format"
grep -qx 'License: Expat' "$copyright" && grep -q 'Permission is hereby granted' "$copyright" ||
  fail "copyright lacks the licence"
if command -v readelf >/dev/null; then
  sections=$(readelf -S -W "$root/usr/bin/vexa")
  ! grep -qF ' .symtab ' <<<"$sections" || fail "packaged vexa is not stripped"
fi
version_text=$("$root/usr/bin/vexa" --version 2>&1)
grep -qx '    latest FAQ: /usr/share/doc/vexa/FAQ' <<<"$version_text" ||
  fail "packaged vexa does not name /usr/share/doc/vexa/FAQ"

if command -v lintian >/dev/null; then
  # lintian leaves scratch files of its own behind in TMPDIR.
  TMPDIR=$scratch lintian "$deb" > "$scratch/lintian" 2>&1 || true
  ! grep '^E:' "$scratch/lintian" || fail "lintian reports errors"
else
  echo "lintian not found: the package was not checked by it"
fi
