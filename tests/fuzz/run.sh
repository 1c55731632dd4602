#!/usr/bin/env bash
# Runs every libFuzzer target of a VEXA_FUZZ build for a bounded time, as
# many at once as there are CPUs. Each target first replays its committed
# corpus, then fuzzes; it works on a scratch copy of that corpus, so the
# inputs it finds stay out of the source tree, and the scratch is removed at
# the end. A crash, leak, slow input or memory overrun in any target fails
# the run; the input that caused it is kept in BUILD_DIR/fuzz-crashes.
#
#   tests/fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS_PER_TARGET]}" && pwd)
seconds=${2:-15}
jobs=$(nproc 2>/dev/null || echo 2)

targets=()
for src in "$here"/*_fuzz.cc; do
  name=$(basename "$src" _fuzz.cc)
  bin=$build/tests/fuzz_$name
  [ -x "$bin" ] || { echo "run.sh: $bin is missing (build the fuzz target)" >&2; exit 1; }
  targets+=("$name")
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

run_one() {
  local name=$1 work=$scratch/$1
  mkdir -p "$work/corpus" "$work/found"
  if [ -d "$here/corpus/$name" ]; then cp -r "$here/corpus/$name/." "$work/corpus/"; fi
  # New inputs go to found/ (the first corpus directory); the copy of the
  # committed corpus is only read.
  local status=0
  (cd "$work" && "$build/tests/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=1024 -malloc_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$work/" found corpus) > "$work/log" 2>&1 || status=$?
  echo "$status" > "$work/status"
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait

failed=0
for name in "${targets[@]}"; do
  work=$scratch/$name
  status=$(cat "$work/status" 2>/dev/null || echo missing)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  if [ "$status" = 0 ]; then
    echo "fuzz_$name: ${runs:-?} runs in ${seconds} s, no fault"
    continue
  fi
  failed=1
  echo "fuzz_$name: FAILED (status $status)"
  tail -n 60 "$work/log"
  mkdir -p "$build/fuzz-crashes"
  for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/slow-unit-*; do
    [ -e "$a" ] || continue
    cp "$a" "$build/fuzz-crashes/${name}-$(basename "$a")"
    echo "fuzz_$name: input kept in $build/fuzz-crashes/${name}-$(basename "$a")"
  done
done
exit "$failed"
