#!/usr/bin/env bash
# The bash completion, driven as bash drives it: the file registers its
# function with `complete`, and for each typed line the function that
# `complete -p vexa` names runs with COMP_LINE, COMP_POINT, COMP_WORDS and
# COMP_CWORD set and leaves its candidates in COMPREPLY. The fixed value
# sets are checked against what vexa itself accepts and lists.
#
#   completion_test.sh COMPLETION-FILE VEXA
set -euo pipefail
completion=$1 vexa=$2
fail() { echo "FAIL: $*" >&2; failed=1; }
failed=0

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A test stopped by a signal (a time-out, ^C) still removes its files.
trap 'exit 1' INT TERM HUP
mkdir "$scratch/dir"
: > "$scratch/file1"

# The candidates for the line $1 (the cursor at its end), one per line,
# sorted.
complete_line() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    registered=$(complete -p vexa) || exit 1
    fn=${registered#*-F }
    fn=${fn%% *}
    COMP_LINE=$2
    COMP_POINT=${#COMP_LINE}
    COMP_WORDBREAKS=$'"'"' \t\n"\x27@><=;|&(:'"'"'
    read -r -a COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    "$fn" vexa "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' _ "$completion" "$1" | sed '/^$/d' | LC_ALL=C sort
}
lines() { printf '%s\n' "$@" | LC_ALL=C sort; }

# Rows: the typed line, then the exact candidates.
check() {
  local line=$1
  shift
  local want got
  want=$(lines "$@" | sed '/^$/d')
  got=$(complete_line "$line")
  [ "$want" = "$got" ] || fail "\"$line\":
want:
$want
got:
$got"
}
check "vexa +" +c +d +D +e +f +L +m +n +O +P +r +T +w ++
check "vexa --h" --help
check "vexa --j" --json
check "vexa --s" --show-container
check "vexa --co" --container=
check "vexa --container=ab" ""
check "vexa -s " TCP:
check "vexa -s TCP:LI" LISTEN
check "vexa -s tcp:fin" FIN_WAIT1 FIN_WAIT2
check "vexa -sTCP:^CLOS" ^CLOSED ^CLOSE ^CLOSE_WAIT ^CLOSING
check "vexa -s TCP:LISTEN,EST" LISTEN,ESTABLISHED
check "vexa -s UDP:" ""
check "vexa -d c" cwd
check "vexa -d 0-2,^t" 0-2,^txt
check "vexa -a -d N" NOFD
check "vexa -T " qs q s
check "vexa -x f" fl f
check "vexa -F pcfn" $(for l in a d D G i k K l L m o g P r R s S t T u 0; do echo "pcfn$l"; done)
check "vexa -Fpcfn0" $(for l in a d D G i k K l L m o g P r R s S t T u; do echo "-Fpcfn0$l"; done)
check "vexa +d $scratch/" "$scratch/dir"
check "vexa -e $scratch/d" "$scratch/dir"
check "vexa $scratch/f" "$scratch/file1"
check "vexa -- $scratch/fi" "$scratch/file1"
check "vexa -n -P $scratch/" "$scratch/dir" "$scratch/file1"
check "vexa -r " ""

# PIDs, process groups, users and commands come from the machine.
got=$(complete_line "vexa -p $$")
grep -qx "$$" <<<"$got" || fail "-p does not offer this shell's PID $$: $got"
got=$(complete_line "vexa -p ^1,$$")
grep -qxF "^1,$$" <<<"$got" || fail "-p does not complete a list: $got"
stat=$(< /proc/$$/stat)
read -r _ _ pgid _ <<<"${stat##*) }"
got=$(complete_line "vexa -g $pgid")
grep -qx "$pgid" <<<"$got" || fail "-g does not offer this shell's process group $pgid: $got"
if me=$(id -un 2>/dev/null); then
  got=$(complete_line "vexa -u $me")
  grep -qxF "$me" <<<"$got" || fail "-u does not offer $me: $got"
else
  echo "this UID has no login name: -u is not checked"
fi
got=$(complete_line "vexa -c ba")
grep -qx bash <<<"$got" || fail "-c does not offer bash, the command running this test: $got"

# The option words are the ones the usage names, and those whose + form
# the usage leaves out; each field letter is one that -F? lists; each state
# name is one that -s accepts.
usage=$("$vexa" -h 2>&1 | sed -n '/usage:/,/names\]/p') || true
want=$(
  { letters=$(grep -o '\[-[?a-zA-Z]*\]' <<<"$usage")
    letters=${letters%%$'\n'*}
    tr -d '[]-' <<<"$letters" | grep -o . | sed 's/^/-/'
    grep -o '\[+|-[a-zA-Z]' <<<"$usage" | sed 's/.*|-//' | sed 'p' | sed '1~2s/^/+/;2~2s/^/-/'
    grep -o '\[[-+][a-zA-Z][] ]' <<<"$usage" | cut -c2-3
    printf '%s\n' +n +O +P +T ++ -- --help --version --json --container= --show-container
  } | LC_ALL=C sort -u)
got=$(complete_line "vexa -"; complete_line "vexa +")
got=$(LC_ALL=C sort -u <<<"$got")
[ "$want" = "$got" ] || fail "option words differ from the usage:
want:
$want
got:
$got"
fields=$("$vexa" -F? 2>&1 | sed -n 's/^\t \(.\)    .*/\1/p' | LC_ALL=C sort)
got=$(complete_line "vexa -F " | grep -vx '?')
[ "$fields" = "$got" ] || fail "-F letters differ from -F?:
want:
$fields
got:
$got"
states=$(complete_line "vexa -s TCP:")
[ "$(wc -l <<<"$states")" -ge 11 ] || fail "too few TCP states: $states"
for s in $states; do
  "$vexa" -s "TCP:$s" -h > /dev/null 2>&1 || fail "vexa refuses the offered state $s"
done
"$vexa" -s TCP:NO_SUCH_STATE -h > /dev/null 2>&1 && fail "vexa accepts any state name"
exit $failed
