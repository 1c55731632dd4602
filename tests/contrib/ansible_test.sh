#!/usr/bin/env bash
# The Ansible recipes of doc/FLEET.md run by ansible-core against an
# inventory of two local hosts (the local connection, no facts gathered, so
# nothing leaves this machine): the playbook's merged file holds both
# hosts' lines, each exactly vexa's own line with the host in front; the
# guide's ad-hoc merge gives the same lines; the guide's jq questions find
# the fixture's listener, deleted file and descriptor count on both hosts;
# one line a host is merged as it was written; a selection that matches
# nothing merges no lines, and a refused one fails and writes nothing.
#
#   ansible_test.sh SOURCE-DIR VEXA HELPER
set -euo pipefail
src=$1 vexa=$2 helper=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in ansible-playbook ansible jq; do
  command -v "$tool" >/dev/null ||
    { echo "SKIP: $tool not found (tests/setup-and-test installs ansible-core and jq as root)"; exit 77; }
done
[ -x "$helper" ] || { echo "SKIP: no helper program at $helper"; exit 77; }

scratch=$(mktemp -d)
cleanup() {
  stop_fixture
  rm -rf "$scratch"
}
trap cleanup EXIT
# A test stopped by a signal (a time-out, ^C) still removes its files.
trap 'exit 1' INT TERM HUP
. "$src/tests/contrib/fixture.sh"
need_json "$vexa"
start_fixture "$helper"

# Ansible keeps everything of its own under the scratch folder, reads no
# configuration of this machine or of the current folder, and runs on the
# Python it runs on.
mkdir -p "$scratch/home" "$scratch/tmp"
export HOME=$scratch/home TMPDIR=$scratch/tmp ANSIBLE_HOME=$scratch/home/.ansible
export ANSIBLE_CONFIG=$scratch/ansible.cfg ANSIBLE_LOCAL_TEMP=$scratch/tmp ANSIBLE_REMOTE_TEMP=$scratch/tmp
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_GATHERING=explicit
: > "$ANSIBLE_CONFIG"
cat > "$scratch/inventory" <<'EOF'
[fleet]
alpha
beta

[fleet:vars]
ansible_connection=local
ansible_python_interpreter={{ ansible_playbook_python }}
EOF
cd "$scratch"

playbook() {  # SELECTION MERGED-FILE
  jq -n --arg vexa "$vexa" --arg sel "$1" --arg merged "$2" \
    '{vexa_program: $vexa, vexa_selection: $sel, vexa_merged: $merged, vexa_become: false}' \
    > "$scratch/vars.json"
  ansible-playbook -i "$scratch/inventory" "$src/contrib/ansible/vexa-collect.yml" \
    -e @"$scratch/vars.json" > "$scratch/playbook.log" 2>&1
}

# The playbook, over the fixture's files.
selection="-n -P -p $fixture_pid"
merged=$scratch/fleet.jsonl
playbook "$selection" "$merged" || { cat "$scratch/playbook.log"; fail "ansible-playbook failed"; }
[ -z "$(find "$TMPDIR" -maxdepth 1 -name '*.vexa-collect')" ] ||
  fail "the playbook left its folder of host lines behind"
# shellcheck disable=SC2086  # the selection is words
own=$("$vexa" --json $selection) || fail "vexa --json $selection failed"
[ -n "$own" ] || fail "vexa --json lists nothing for the fixture"
for host in alpha beta; do
  got=$(sed -n "s/^{\"host\":\"$host\",/{/p" "$merged")
  [ "$got" = "$own" ] || fail "the lines of $host differ from vexa's own:
merged:
$got
vexa:
$own"
done
lines=$(wc -l < "$merged")
[ "$lines" -eq $((2 * $(wc -l <<<"$own"))) ] || fail "the merged file has $lines lines"
# Each line is one JSON object that a JSON parser takes, with the host key;
# the odd name reaches each host's lines with its bytes (vexa writes a byte
# that is not UTF-8 as \udcXX, which Python decodes as surrogateescape).
python3 - "$merged" "$scratch/$fixture_odd_name" <<'EOF' || fail "the merged file does not parse line by line"
import json, os, sys
odd = {}
for number, line in enumerate(open(sys.argv[1], encoding="utf-8"), 1):
    value = json.loads(line)
    assert isinstance(value, dict) and value["host"] in ("alpha", "beta"), number
    name = value["name"]
    if name is not None and name.encode("utf-8", "surrogateescape") == os.fsencode(sys.argv[2]):
        odd[value["host"]] = True
assert sorted(odd) == ["alpha", "beta"], odd
EOF

# The guide's ad-hoc run and its jq merge give the same file.
adhoc_merge=$(grep -m1 '^jq -r .(input_filename' "$src/doc/FLEET.md") || fail "FLEET.md has no ad-hoc merge"
ANSIBLE_LOAD_CALLBACK_PLUGINS=1 ansible fleet -i "$scratch/inventory" -m command \
  -a "$vexa --json $selection" --tree "$scratch/tree" > "$scratch/adhoc.log" 2>&1 ||
  { cat "$scratch/adhoc.log"; fail "the ad-hoc run failed"; }
eval "${adhoc_merge//\/tmp\/vexa-tree/$scratch/tree}"
cmp -s fleet.jsonl "$merged" || fail "the ad-hoc merge differs from the playbook's:
$(diff fleet.jsonl "$merged" | head -20)"

# The guide's questions, asked of the merged file: each finds the fixture on
# both hosts.
question() {  # TEXT-IN-THE-COMMAND
  local cmd
  cmd=$(grep -m1 -F "$1" "$src/doc/FLEET.md" | grep '^jq ') || fail "FLEET.md has no jq command with $1"
  cmd=${cmd//fleet.jsonl/$merged}
  eval "${cmd//6379/$fixture_port}"
}
answer=$(question '.local.port == 6379')
container=$("$vexa" --json -n -P -p "$fixture_pid" -a -d cwd | jq -r '.container | if . == null then "host" else .short_id // .name end')
for host in alpha beta; do
  grep -qFx "$host	$fixture_name	$fixture_pid	$container" <<<"$answer" ||
    fail "the listener question does not name $host: $answer"
done
[ "$(wc -l <<<"$answer")" -eq 2 ] || fail "the listener question gives more: $answer"
answer=$(question '1073741824')
for host in alpha beta; do
  grep -qFx "$host	$fixture_name	$fixture_pid	$fixture_size	$scratch/held" <<<"$answer" ||
    fail "the deleted-file question does not name $host: $answer"
done
answer=$(question '0.8 * .fd_limit_soft')
for host in alpha beta; do
  grep -qE "^$host	[^	]+	$fixture_name	$fixture_pid	$fixture_fds	$fixture_limit\$" <<<"$answer" ||
    fail "the descriptor-limit question does not name $host with $fixture_fds of $fixture_limit: $answer"
done

# One line a host: Ansible would take a one-line text that it templates for
# a dictionary and write it back in its own way.
own=$("$vexa" --json -n -P -a -p "$fixture_pid" -d cwd) || fail "vexa --json -d cwd failed"
playbook "-n -P -a -p $fixture_pid -d cwd" "$scratch/one.jsonl" || { cat "$scratch/playbook.log"; fail "a one-line selection failed"; }
want=$(printf '%s\n' "{\"host\":\"alpha\",${own:1}" "{\"host\":\"beta\",${own:1}")
[ "$(cat "$scratch/one.jsonl")" = "$want" ] && [ "$(tail -c 1 "$scratch/one.jsonl" | od -An -c | tr -d ' ')" = '\n' ] ||
  fail "one line a host is not merged as vexa wrote it:
$(cat "$scratch/one.jsonl")
want:
$want"

# A selection that matches nothing on a host merges no lines; a refused one
# fails the hosts and writes no file.
gone=$fixture_pid
while [ -e "/proc/$gone" ]; do gone=$((gone + 7919)); done
playbook "-n -P -p $gone" "$scratch/none.jsonl" || { cat "$scratch/playbook.log"; fail "an empty selection failed"; }
[ -f "$scratch/none.jsonl" ] && [ ! -s "$scratch/none.jsonl" ] ||
  fail "an empty selection merged lines: $(od -c "$scratch/none.jsonl" | head -3)"
if playbook "-n -P -p" "$scratch/refused.jsonl"; then
  fail "the playbook passed where vexa refused its options"
fi
[ ! -e "$scratch/refused.jsonl" ] || fail "a refused selection wrote a merged file"
[ -z "$(find "$TMPDIR" -maxdepth 1 -name '*.vexa-collect')" ] ||
  fail "a failed run left its folder of host lines behind"
echo "the playbook and the ad-hoc merge hold both hosts' lines; the guide's questions answer"
