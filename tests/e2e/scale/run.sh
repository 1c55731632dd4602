#!/usr/bin/env bash
# Full-size scale run of vexa: at each fraction of the full load, helper
# processes hold descriptors, sockets and child processes, vexa lists them
# all (selected by PID), and the run reports records listed, descriptors
# held, peak memory and time. The full load is one process with as many
# descriptors as its limit allows, 10,000 UNIX sockets, and 3,000 processes
# holding 63 descriptors each: over 200,000 descriptors.
#
#   tests/e2e/scale/run.sh BUILD_DIR [FRACTION...]    (default: 8 4 2 1,
#                                                       meaning 1/8 ... 1/1)
#
# It checks that every descriptor is listed and that descriptors from 10000
# up print as an asterisk and three digits, and exits non-zero otherwise.
set -euo pipefail

build=${1:?usage: run.sh BUILD_DIR [FRACTION...]}
shift
fractions=("$@")
[ ${#fractions[@]} -gt 0 ] || fractions=(8 4 2 1)
vexa=$build/vexa
helper=$build/tests/vexa_helper
measure=$build/tests/vexa_measure
for p in "$vexa" "$helper" "$measure"; do
  [ -x "$p" ] || { echo "missing $p (build first)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/vexa-scale.XXXXXX)
writers=()
helper_pids=()

stop_helpers() {
  # Closing a helper's standard input ends it and its forked children.
  for w in "${writers[@]}"; do eval "exec $w>&-"; done
  writers=()
  for p in "${helper_pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$p" 2>/dev/null && kill -KILL "$p"
  done
  helper_pids=()
}
trap 'stop_helpers; rm -rf "$work"' EXIT

# start_helper NAME ITEM...: starts a helper, waits for READY.
start_helper() {
  local name=$1
  shift
  mkfifo "$work/$name.in"
  "$helper" "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  helper_pids+=($!)
  local w
  exec {w}>"$work/$name.in"
  writers+=("$w")
  for _ in $(seq 600); do
    grep -q '^READY' "$work/$name.out" && return 0
    kill -0 "${helper_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "helper $name did not start:" >&2
  cat "$work/$name.err" >&2
  exit 1
}

fd_count() { ls "/proc/$1/fd" | wc -l; }

printf "%-9s %9s %10s %12s %12s %10s %8s\n" fraction processes descriptors "records" "peak KiB" "B/record" ms
status=0
for f in "${fractions[@]}"; do
  procs=$((3000 / f))
  pairs=$((5000 / f))
  if [ "$f" = 1 ]; then fill=fill; else fill="count=$((20000 / f))"; fi
  start_helper "fill$f" "dups,$fill"
  start_helper "sock$f" "$pairs*unix-pair"
  start_helper "fork$f" "dups,count=60" "$procs*fork"
  pids=$(grep -o '^READY [0-9]*' "$work/fill$f.out" "$work/sock$f.out" "$work/fork$f.out" |
         awk '{print $2}'; grep -o ' pid=[0-9]*' "$work/fork$f.out" | cut -d= -f2)
  list=$(echo $pids | tr ' ' ',')
  nprocs=$(echo $pids | wc -w)
  held=0
  for p in $pids; do held=$((held + $(fd_count "$p"))); done

  line=$("$measure" "$work/out" "$work/err" -- "$vexa" -p "$list")
  st=${line#status=}; st=${st%% *}
  peak=${line#*peak_kb=}; peak=${peak%% *}
  ms=${line#*ms=}
  records=$(($(wc -l <"$work/out") - 1))
  listed=$(awk 'NR > 1 { print $4 }' "$work/out" | grep -c '^[0-9*]' || true)
  printf "1/%-7s %9d %10d %12d %12d %10d %8d\n" "$f" "$nprocs" "$held" "$records" "$peak" \
    $((peak * 1024 / records)) "$ms"
  if [ "$st" != 0 ]; then echo "  vexa exited $st:" >&2; head -5 "$work/err" >&2; status=1; fi
  if [ "$listed" != "$held" ]; then echo "  listed $listed descriptors of $held" >&2; status=1; fi
  if [ "$f" = 1 ] && ! awk 'NR > 1 && $4 ~ /^[*][0-9][0-9][0-9]/ { n++ } END { exit n == 0 }' \
      "$work/out"; then
    echo "  no descriptor printed as *NNN" >&2
    status=1
  fi
  stop_helpers
done
exit $status
