#!/usr/bin/env bash
# The shipping example of packaging/shipping/, run as shipped: the two
# followers of the units, an rsyslogd with vadmel-ship.conf as the sender and
# one with central-receiver.conf as the receiver, on loopback, inside private
# PID, network, IPC and mount namespaces (their own trace block, /opt, and
# temporary files for everything else: never the machine's own rsyslog,
# store or trace; whatever the test leaves running ends with it).  vadmel submits numbered records through vadmel-log at
# /opt/omvu/vadmel, which traces and stores them.  Checked, across a
# receiver outage, a restart of both followers (the trace follower stopped
# as systemctl stops it, the records follower killed) and a restart of the
# sender: every trace
# line arrives byte for byte, once, and every record arrives byte for byte,
# a record twice only as the same line.  A restart of the sender during a
# receiver outage is measured and reported: rsyslog drops the one message
# its action holds then, and no more may go.
#
# Usage: tests/shipping_test.sh BUILD_DIR SOURCE_DIR   (exit 77: cannot run)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root (private namespaces)"; exit 77; }
command -v rsyslogd >/dev/null && [ -n "$(find /usr/lib -name imrelp.so -print -quit)" ] ||
  { echo "rsyslogd with RELP is missing (tools/setup)"; exit 77; }
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare -pnim --fork --mount-proc bash -s -- "$build" "$src" "$work" <<'INNER'
set -euo pipefail
build=$1 src=$2 work=$3
ship=$src/packaging/shipping
mount --make-rprivate /
mount -t tmpfs tmpfs /opt
ip link set lo up
mkdir -p /opt/omvu "$work"/{log,state,store,central,sender,receiver}
cp "$build/apps/vadmel-log/vadmel-log" /opt/omvu/vadmel
export VADMEL_LOG_DB=$work/store/records.db VADMEL_LOG_CONF=$work/none.conf
fail() { echo "FAIL: $*"; exit 1; }
# The shipped files with this test's paths and loopback for the central host.
local_paths() {
  sed -e "s|/var/log/vadmel-central|$work/central|g; s|/var/log/vadmel|$work/log|g" \
      -e "s|/var/lib/vadmel-ship|$work/state|g; s|/usr/bin/|$build/apps/BIN/|g" \
      -e "s|central.example.org|127.0.0.1|" "$1"
}
for side in sender:vadmel-ship receiver:central-receiver; do
  local_paths "$ship/${side#*:}.conf" > "$work/${side%%:*}/shipped.conf"
  printf 'global(workDirectory="%s")\ninclude(file="%s")\n' \
    "$work/${side%%:*}" "$work/${side%%:*}/shipped.conf" > "$work/${side%%:*}/rsyslog.conf"
done
declare -A pid
start_rsyslog() { rsyslogd -n -f "$work/$1/rsyslog.conf" -i "$work/$1/pid" 2>>"$work/$1/err" & pid[$1]=$!; }
stop() { kill "-${2:-TERM}" "${pid[$1]}"; wait "${pid[$1]}" || true; }
# A follower as its unit runs it: ExecStart, output appended to StandardOutput.
start_follower() {
  local unit=$ship/vadmel-$1-json.service cmd out
  cmd=$(local_paths "$unit" | sed -n 's/^ExecStart=//p')
  cmd=${cmd//apps\/BIN\/xtrctl/apps\/xtrctl\/xtrctl}
  cmd=${cmd//apps\/BIN\/vadmel-log/apps\/vadmel-log\/vadmel-log}
  out=$(local_paths "$unit" | sed -n 's/^StandardOutput=append://p')
  $cmd >> "$out" 2>>"$work/$1.err" & pid[$1]=$!
}
n=0
submit() {
  for _ in $(seq "$1"); do
    n=$((n + 1))
    "$build/vadmel" "\"pCallHomeCandidate=ship$n;EventSeverity=3;\"" || fail "submission $n"
  done
}
central() { cat "$work/central"/*/"$1.jsonl" 2>/dev/null || true; }
# Every trace line once, in order; every record, duplicates only as the same line.
arrived() {
  cmp -s "$work/log/trace.jsonl" <(central xtrctl) &&
    [ "$(grep -c "pCallHomeCandidate=ship" "$work/log/trace.jsonl")" -eq "$n" ] &&
    cmp -s <("$build/apps/vadmel-log/vadmel-log" export | sort) <(central vadmel-log | sort -u)
}
wait_arrived() {  # what, seconds
  for _ in $(seq $(($2 * 5))); do arrived && return 0; sleep 0.2; done
  grep -q '"lost"' "$work/log/trace.jsonl" "$work/log/records.jsonl" && echo "lost lines in the sender's files"
  echo "trace: $(wc -l < "$work/log/trace.jsonl") written, $(central xtrctl | wc -l) arrived"
  echo "records: $n stored, $(central vadmel-log | wc -l) arrived"
  cat "$work"/*.err "$work"/*/err
  fail "$1: not everything arrived"
}
for p in trace records receiver sender; do
  case $p in trace|records) start_follower $p ;; *) start_rsyslog $p ;; esac
done
submit 10
wait_arrived "a first round" 20

echo "== the receiver stopped while records and lines are made"
stop receiver
submit 10
sleep 1
start_rsyslog receiver
wait_arrived "the receiver's outage" 20

echo "== both followers stopped while records and lines are made"
stop trace TERM
stop records KILL
submit 10
start_follower trace
start_follower records
wait_arrived "the followers' restart" 20
dups=$(( $(central vadmel-log | wc -l) - n ))
echo "every line arrived; records arrived twice: $dups"

echo "== the sender stopped while records and lines are made"
stop sender
submit 10
start_rsyslog sender
wait_arrived "the sender's restart" 20

echo "== measured: the sender restarted while the receiver is stopped"
stop receiver
before=$n
submit 10
sleep 2
stop sender
start_rsyslog sender
sleep 1
start_rsyslog receiver
for _ in $(seq 50); do arrived && break; sleep 0.2; done
trace_missing=$(( $(wc -l < "$work/log/trace.jsonl") - $(central xtrctl | sort -u | wc -l) ))
missing=$(comm -23 <(seq 1 "$n" | sort) <(central vadmel-log | sed 's/^{"id":\([0-9]*\),.*/\1/' | sort -u) | sort -n | tr '\n' ' ')
echo "records $((before + 1)) to $n: missing ids: ${missing:-none}; trace lines missing: $trace_missing"
[ $(( $(echo $missing | wc -w) + trace_missing )) -le 1 ] || fail "more than the message in flight was lost"
for p in trace records sender receiver; do stop $p; done
INNER
