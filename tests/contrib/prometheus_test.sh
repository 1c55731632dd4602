#!/usr/bin/env bash
# The textfile converter of doc/FLEET.md, read by a real node exporter: the
# converter writes the fixture's metrics into a private folder, leaving no
# temporary file; a prometheus-node-exporter of this test's own, on a free
# loopback port with its textfile collector on that folder, serves them
# over HTTP with the values that vexa's own listing (-F) gives for the
# fixture, and with the fixture's known listener port, deleted size and
# descriptor count. A vexa that fails leaves the old file in place; a
# selection that matches nothing writes metrics with no samples. The
# exporter is ended by its PID; no service of the machine is touched.
#
#   prometheus_test.sh SOURCE-DIR VEXA HELPER
set -euo pipefail
src=$1 vexa=$2 helper=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in prometheus-node-exporter jq curl; do
  command -v "$tool" >/dev/null || {
    echo "SKIP: $tool not found (tests/setup-and-test installs prometheus-node-exporter, jq and curl as root)"
    exit 77
  }
done
[ -x "$helper" ] || { echo "SKIP: no helper program at $helper"; exit 77; }

scratch=$(mktemp -d)
exporter_pid=''
stop_exporter() {
  [ -n "$exporter_pid" ] || return 0
  kill "$exporter_pid" 2>/dev/null || true
  wait "$exporter_pid" 2>/dev/null || true
  exporter_pid=''
}
cleanup() {
  stop_exporter
  stop_fixture
  rm -rf "$scratch"
}
trap cleanup EXIT
# A test stopped by a signal (a time-out, ^C) still removes its files.
trap 'exit 1' INT TERM HUP
. "$src/tests/contrib/fixture.sh"
convert=$src/contrib/prometheus/vexa-textfile
dir=$scratch/textfile
mkdir "$dir"

# Lines of every kind the converter tells apart (tests/fixtures/contrib):
# sockets and deleted files shared by two processes count once, UDP bound
# with no peer listens, label values escape what the format asks.
fixture_lines=$src/tests/fixtures/contrib/lines.jsonl
bash "$convert" --input "$fixture_lines" "$dir/fixture.prom" || fail "the converter failed on $fixture_lines"
diff "$src/tests/fixtures/contrib/lines.prom" "$dir/fixture.prom" >&2 || fail "the converter's metrics of $fixture_lines differ"
bash "$convert" --input - "$scratch/stdin.prom" < "$fixture_lines" || fail "the converter failed on its input"
cmp -s "$dir/fixture.prom" "$scratch/stdin.prom" || fail "--input - converts differently"

# A free loopback port: the kernel picks one for a socket that is then
# closed; if another program takes it first, the exporter fails to start
# and the next try takes another.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
scrape=$scratch/scrape
for try in 1 2 3 4 5; do
  port=$(free_port)
  prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$dir" > "$scratch/exporter.log" 2>&1 &
  exporter_pid=$!
  for _ in $(seq 100); do
    curl -sf --noproxy '*' "http://127.0.0.1:$port/metrics" -o "$scrape" && break
    kill -0 "$exporter_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$scrape" ] && break
  stop_exporter
done
[ -s "$scrape" ] || { cat "$scratch/exporter.log"; fail "no node exporter answered"; }
grep -qx 'node_textfile_scrape_error 0' "$scrape" ||
  fail "the exporter could not read the file: $(grep -i textfile "$scrape" "$scratch/exporter.log")"

# Samples as "NAME{LABELS} VALUE" with the labels in name order (the
# exporter sorts them and writes values as floating point numbers).
normal() {
  python3 -c '
import re, sys
for line in sys.stdin:
    m = re.match(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$", line.rstrip("\n"))
    if not m or line.startswith("#"):
        continue
    labels = sorted(re.findall(r"([a-zA-Z_][a-zA-Z0-9_]*)=\"((?:[^\"\\]|\\.)*)\"", m.group(2) or ""))
    text = ",".join("%s=\"%s\"" % kv for kv in labels)
    print("%s%s %s" % (m.group(1), "{%s}" % text if text else "", m.group(3)))'
}
# The value of the sample $1 (the whole name with its labels), or "absent".
sample() {
  local key
  key=$(normal <<<"$1 0")
  key=${key% 0}
  # Through the environment: awk -v would undo the backslash escapes.
  normal < "$scrape" | key=$key awk 'BEGIN { s = ENVIRON["key"] }
    index($0, s " ") == 1 { print substr($0, length(s) + 2); found = 1 }
    END { if (!found) print "absent" }'
}
expect() {  # SAMPLE VALUE WHAT
  local got
  got=$(sample "$1")
  awk -v g="$got" -v w="$2" 'BEGIN { exit !(g != "absent" && g + 0 == w + 0) }' || fail "$3: $1 is $got, want $2"
}

expect 'vexa_open_descriptors{command="odd \"name\"\\\nx",container="",type="FIFO"}' 1 "an escaped command"
expect 'vexa_deleted_open_bytes{container="4f1c2b3a5d6e"}' 1500000000 "a shared deleted file"
expect 'vexa_listening_sockets{container="web1",port="80",protocol="TCP"}' 2 "a name's listeners"
need_json "$vexa" "(the metrics of tests/fixtures/contrib/lines.jsonl, served by the node exporter, are right)"

# The fixture process, converted from vexa's own --json run and served
# beside the fixture lines' metrics.
start_fixture "$helper"
selection=(-n -P -p "$fixture_pid")
VEXA=$vexa bash "$convert" "$dir/vexa.prom" -- "${selection[@]}" || fail "the converter failed"
[ "$(ls -A "$dir" | paste -sd' ')" = "fixture.prom vexa.prom" ] || fail "the converter left other files: $(ls -A "$dir")"
rm "$dir/fixture.prom"
curl -sf --noproxy '*' "http://127.0.0.1:$port/metrics" -o "$scrape" || fail "the scrape of the fixture process failed"
grep -qx 'node_textfile_scrape_error 0' "$scrape" ||
  fail "the exporter could not read the file: $(grep -i textfile "$scrape" "$scratch/exporter.log")"

# Every family has its HELP and TYPE lines in the file, and the exporter
# serves them with those that have samples.
for m in vexa_open_descriptors vexa_listening_sockets vexa_deleted_open_bytes vexa_deleted_open_files \
         vexa_processes_near_descriptor_limit vexa_descriptor_limit_ratio vexa_files_listed; do
  grep -q "^# HELP $m " "$dir/vexa.prom" || fail "no HELP for $m"
  grep -qx "# TYPE $m gauge" "$dir/vexa.prom" || fail "no TYPE for $m"
  grep -q "^$m[{ ]" "$scrape" || continue
  grep -q "^# HELP $m " "$scrape" || fail "the exporter serves no HELP for $m"
  grep -qx "# TYPE $m gauge" "$scrape" || fail "the exporter serves $m as another type"
done
! grep '^vexa_.*[{,]pid=' "$scrape" || fail "a metric has a PID label"

# The fixture's container and unit labels, as vexa gives them.
read -r c unit < <("$vexa" --json "${selection[@]}" -a -d cwd |
  jq -r '[(.container | if . == null then "" else .short_id // .name end), .unit // ""] | map(@json) | join(" ")')
c=${c//\"/} unit=${unit//\"/}
proc="command=\"$fixture_name\",container=\"$c\""

# Descriptors by type, from vexa's field listing: a numbered f followed by
# its t.
vexa_types=$("$vexa" -F ft "${selection[@]}" |
  awk '/^f/ { fd = substr($0, 2) ~ /^[0-9]+$/ } /^t/ && fd { n[substr($0, 2)]++ } END { for (t in n) print t, n[t] }')
[ -n "$vexa_types" ] || fail "vexa -F ft lists no descriptor of the fixture"
total=0
while read -r type n; do
  expect "vexa_open_descriptors{$proc,type=\"$type\"}" "$n" "descriptors of type $type"
  total=$((total + n))
done <<<"$vexa_types"
[ "$total" -eq "$fixture_fds" ] || fail "vexa -F lists $total descriptors, /proc/$fixture_pid/fd holds $fixture_fds"
[ "$(grep -c "^vexa_open_descriptors{" "$scrape")" -eq "$(wc -l <<<"$vexa_types")" ] ||
  fail "more descriptor series than vexa's types: $(grep "^vexa_open_descriptors{" "$scrape")"

# The listener, the deleted file and the descriptor limit.
"$vexa" -n -P -a -p "$fixture_pid" -i "TCP:$fixture_port" -s TCP:LISTEN -F n | grep -qx "n127.0.0.1:$fixture_port" ||
  fail "vexa does not list the fixture's listener on $fixture_port"
expect "vexa_listening_sockets{protocol=\"TCP\",port=\"$fixture_port\",container=\"$c\"}" 1 "the listener"
[ "$(grep -c "^vexa_listening_sockets{" "$scrape")" -eq 1 ] || fail "more listeners: $(grep "^vexa_listening_sockets{" "$scrape")"
deleted=$("$vexa" -a +L1 -p "$fixture_pid" -F s | awk '/^s/ { n += substr($0, 2) } END { print n + 0 }')
[ "$deleted" = "$fixture_size" ] || fail "vexa +L1 lists $deleted deleted bytes, the fixture holds $fixture_size"
expect "vexa_deleted_open_bytes{container=\"$c\"}" "$fixture_size" "the deleted file"
expect "vexa_deleted_open_files{container=\"$c\"}" 1 "the deleted file"
expect "vexa_processes_near_descriptor_limit{$proc,unit=\"$unit\"}" 1 "the process near its limit"
ratio=$(sample "vexa_descriptor_limit_ratio{$proc,unit=\"$unit\"}")
awk -v r="$ratio" -v want="$fixture_fds / $fixture_limit" 'BEGIN { split(want, w, " / "); exit !(r != "absent" && (r - w[1] / w[2])^2 < 1e-12) }' ||
  fail "vexa_descriptor_limit_ratio is $ratio, want $fixture_fds/$fixture_limit"
files=$("$vexa" -F f "${selection[@]}" | grep -c '^f')
expect vexa_files_listed "$files" "the files listed"

# Below the threshold nothing is near the limit.
VEXA=$vexa bash "$convert" --threshold 95 "$dir/vexa.prom" -- "${selection[@]}" || fail "the converter failed at 95%"
curl -sf --noproxy '*' "http://127.0.0.1:$port/metrics" -o "$scrape" || fail "the second scrape failed"
! grep -q '^vexa_processes_near_descriptor_limit{' "$scrape" || fail "near the limit at 95%: $fixture_fds of $fixture_limit"
grep -q '^vexa_descriptor_limit_ratio{' "$scrape" || fail "no ratio at 95%"

# A refused vexa run leaves the file as it was; a selection that matches
# nothing writes no samples.
before=$(cat "$dir/vexa.prom")
if VEXA=$vexa bash "$convert" "$dir/vexa.prom" -- -n -p 2> "$scratch/refused.err"; then
  fail "the converter passed where vexa refused its options"
fi
[ "$(cat "$dir/vexa.prom")" = "$before" ] || fail "a refused run changed the file"
[ "$(ls -A "$dir")" = vexa.prom ] || fail "a refused run left other files: $(ls -A "$dir")"
gone=$fixture_pid
while [ -e "/proc/$gone" ]; do gone=$((gone + 7919)); done
VEXA=$vexa bash "$convert" "$dir/vexa.prom" -- -n -P -p "$gone" || fail "an empty selection failed"
curl -sf --noproxy '*' "http://127.0.0.1:$port/metrics" -o "$scrape" || fail "the third scrape failed"
expect vexa_files_listed 0 "an empty selection"
! grep -q '^vexa_open_descriptors{' "$scrape" || fail "an empty selection has descriptor samples"
grep -qx 'node_textfile_scrape_error 0' "$scrape" || fail "the exporter could not read the empty metrics"
echo "the node exporter serves the fixture's metrics with vexa's values"
