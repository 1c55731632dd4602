#!/usr/bin/env bash
# Every command of the manual page's EXAMPLES is one that vexa accepts: run
# with -h in front, the scan finds no error in it and exits 0. (An -e path
# must be a mounted file system and a -u login must exist, so they become
# /proc and the caller's UID here.) An example that pipes --json output into
# jq has its jq program run on the JSON lines of this shell's process.
#
#   manual_examples_test.sh MANUAL-PAGE VEXA
set -euo pipefail
page=$1 vexa=$2
failed=0
examples=$(awk '
  /^\.SH / { inside = ($2 == "EXAMPLES") ; next }
  inside && previous == ".TP" && /^\.B vexa / { sub(/^\.B vexa /, ""); print }
  { previous = $0 }
' "$page" | sed 's/\\-/-/g')
[ "$(wc -l <<<"$examples")" -ge 10 ] || { echo "FAIL: too few examples: $examples" >&2; exit 1; }
while IFS= read -r line; do
  read -r -a args <<<"$line"
  for i in "${!args[@]}"; do
    case ${args[i]} in
      -e) args[i+1]=/proc ;;
      -u) args[i+1]=$(id -u) ;;
    esac
  done
  if ! out=$("$vexa" -h "${args[@]}" 2>&1 >/dev/null); then
    echo "FAIL: vexa refuses the example \"vexa $line\": $(grep '^vexa: ' <<<"$out")" >&2
    failed=1
  fi
  if [[ $line == *"| jq "* ]]; then
    if ! command -v jq >/dev/null; then
      echo "jq is not installed: the jq program of \"vexa $line\" is not run"
      continue
    fi
    program=${line#*\'}
    program=${program%\'*}
    if ! out=$("$vexa" --json -n -p $$ | jq -c "$program" 2>&1); then
      echo "FAIL: the jq program of \"vexa $line\" fails on --json output: $out" >&2
      failed=1
    fi
  fi
done <<<"$examples"
exit $failed
