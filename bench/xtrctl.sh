#!/usr/bin/env bash
# xtrctl's costs, each beside its target:
#   - `show -n all` of a full main ring (about 600 lines) to /dev/null, as a
#     whole process, beside /bin/true (target: under 2 x /bin/true + 1 ms);
#   - `show 99` of a full 2 MiB component ring (target: under 50 ms);
#   - `show 99 -n all -o trace-event` of that ring filled with function
#     entries, lines and exits (target: under 100 ms);
#   - how long a snapshot of the main ring holds the trace lock (target:
#     under 20 us; bench_reader's BM_lock_hold_main);
#   - `follow --priority` to /dev/null in line and json form while one writer
#     (trace_flood) traces flat out (targets: 1 million lines/s in line form,
#     500 000 in json, none lost); the writer's rate is the pace follow lets
#     it keep, and lost_msg must not move;
#   - follow's CPU use while nothing is traced (target: under 1%).
# Everything runs inside `unshare -i`, a private IPC namespace with a trace
# block of its own.  Needs root, hyperfine and a Release build.
#
# Usage: bench/xtrctl.sh [build-dir] [lines for the follow runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
lines=${2:-2000000}
cmake --build "$build" --target xtrctl trace_flood bench_reader >/dev/null

# The namespace this script starts in, so that trace_flood can tell it is
# not there even where process 1's namespace cannot be read.
export XTR_HOST_IPC_NS=$(stat -L -c %i /proc/self/ns/ipc)
exec unshare -i bash -s -- "$build" "$lines" <<'INNER'
set -euo pipefail
build=$1
lines=$2
X=$build/apps/xtrctl/xtrctl
F=$build/bench/trace_flood
status_field() { # status_field KEY: the first "KEY":number in status --json
  "$X" status --json | grep -o "\"$1\":[-0-9]*" | head -1 | cut -d: -f2
}

"$F" 3000 >/dev/null
echo "== show: a full main ring ($("$X" show -n all | wc -l) lines) to /dev/null"
hyperfine -N --warmup 30 --min-runs 300 \
  -n "/bin/true" /bin/true \
  -n "xtrctl show -n all" "$X show -n all" \
  -n "xtrctl show -n all -o json" "$X show -n all -o json"

"$F" 60000 99 >/dev/null
echo "== show 99: a full 2 MiB ring ($("$X" show 99 -n all | wc -l) lines)"
hyperfine -N --warmup 5 --min-runs 40 \
  -n "xtrctl show 99" "$X show 99" \
  -n "xtrctl show 99 -n all" "$X show 99 -n all" \
  -n "xtrctl show 99 -n all -o json" "$X show 99 -n all -o json"

"$F" 60000 99 60 calls >/dev/null
echo "== show 99 -o trace-event: a full 2 MiB ring of calls ($("$X" show 99 -n all | wc -l) lines)"
hyperfine -N --warmup 5 --min-runs 40 \
  -n "xtrctl show 99 -n all -o trace-event" "$X show 99 -n all -o trace-event"

echo "== the lock held by a snapshot of the main ring"
"$build/bench/bench_reader" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_filter='lock_hold|snapshot_main|drain' 2>&1 | grep -E '^BM_.*(median|cv)'

# lost_msg rises whenever a writer drops an entry the consumer has not
# passed, so an unmoved lost_msg proves that nothing was lost.
err=$(mktemp)
for fmt in line json; do
  "$X" follow --priority -n 0 -o "$fmt" >/dev/null 2>"$err" &
  fp=$!
  until "$X" status --json | grep -q "\"consumer\":{\"pid\":$fp,"; do sleep 0.05; done
  lost_before=$(status_field lost)
  cpu_before=$(cut -d' ' -f1 /proc/$fp/schedstat)
  echo "== follow --priority -o $fmt > /dev/null, $lines lines from one writer"
  "$F" "$lines"
  sleep 0.5
  cpu_after=$(cut -d' ' -f1 /proc/$fp/schedstat)
  lost_after=$(status_field lost)
  kill -INT $fp
  wait $fp || true
  echo "lost_msg moved by $((lost_after - lost_before)); follow's CPU $(( (cpu_after - cpu_before) / 1000000 )) ms;" \
       "loss warnings: $(grep -c lost "$err" || true)"
done
rm -f "$err"

echo "== follow's CPU while nothing is traced (10 s)"
"$X" follow -n 0 >/dev/null 2>&1 &
fp=$!
sleep 1
t0=$(cut -d' ' -f1 /proc/$fp/schedstat)
sleep 10
t1=$(cut -d' ' -f1 /proc/$fp/schedstat)
kill -INT $fp
wait $fp || true
awk -v d=$((t1 - t0)) 'BEGIN { printf "cpu %.3f ms in 10 s = %.4f%%\n", d / 1e6, d / 1e8 }'
INNER
