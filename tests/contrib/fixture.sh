# The fixture of the fleet recipe tests, sourced by them: one helper process
# (tests/e2e/helper) named vexafleet, under a descriptor limit of 64 (soft
# and hard), holding a TCP listener on a free loopback port, a deleted file
# of fixture_size bytes (sparse: it takes no space), a file with an odd
# name and 49 more descriptors, so that it holds more than 80% of its
# limit.
#
# Before sourcing: $scratch, a private folder the test removes. After
# start_fixture: fixture_pid, fixture_port, fixture_fds (the entries of
# /proc/PID/fd). stop_fixture ends it (end of its input, then its PID).

fixture_name=vexafleet
fixture_limit=64
fixture_size=$(((1 << 30) + 4096))
# A name with the bytes JSON escapes, a multibyte character and a byte that
# is not UTF-8.
fixture_odd_name=$'odd "na\\me"\n\t\xc3\xa9\xff'
fixture_pid=''

start_fixture() {
  local helper=$1 line
  # The helper holds only what it opens and its three pipes: a descriptor
  # it inherited (the test runner's log, which grows) would change its
  # lines from one listing to the next.
  coproc FIXTURE {
    local fd
    for fd in $(ls "/proc/$BASHPID/fd"); do
      [ "$fd" -le 2 ] || eval "exec $fd>&-" 2>/dev/null || true
    done
    ulimit -n "$fixture_limit" && exec "$helper" "comm,name=$fixture_name" tcp-listen \
      "file,mode=rw,create,size=$fixture_size,unlink,path=$scratch/held" \
      "file,mode=r,create,path=$scratch/$fixture_odd_name" dups,count=49
  }
  fixture_in=${FIXTURE[1]}
  fixture_out=${FIXTURE[0]}
  fixture_pid=$FIXTURE_PID
  fixture_port=''
  while read -r -t 20 -u "$fixture_out" line; do
    case $line in
      tcp-listen*) fixture_port=$(sed -n 's/.* port=\([0-9]*\).*/\1/p' <<<"$line") ;;
      READY*) break ;;
    esac
  done
  [[ $line == READY* ]] || { echo "FAIL: the fixture helper did not start (last line: $line)" >&2; exit 1; }
  [ -n "$fixture_port" ] || { echo "FAIL: the fixture helper reported no port" >&2; exit 1; }
  fixture_fds=$(find "/proc/$fixture_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
}

stop_fixture() {
  [ -n "$fixture_pid" ] || return 0
  exec {fixture_in}>&- 2>/dev/null || true
  local i
  for i in $(seq 50); do
    kill -0 "$fixture_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$fixture_pid" 2>/dev/null || true
  wait "$fixture_pid" 2>/dev/null || true
  fixture_pid=''
}

# Skips (status 77) when vexa refuses --json, which these recipes read,
# saying what was checked before ($2).
need_json() {
  local vexa=$1 done=${2:-} err
  if ! err=$("$vexa" --json -n -P -p $$ -a -d cwd 2>&1 >/dev/null); then
    echo "SKIP: vexa refuses --json, which the fleet recipes read: $(head -1 <<<"$err")${done:+ $done}"
    exit 77
  fi
}
