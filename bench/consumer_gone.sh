#!/usr/bin/env bash
# What a continuous consumer that dies or stops costs the programs that trace.
#
#   bench/consumer_gone.sh [BUILD_DIR]        (default build; needs root)
#
# In a private IPC namespace, one writer (trace_flood -t) traces flat out for
# 13 s and reports its rate every 100 ms, while this script:
#   at 1 s   starts `xtrctl follow --priority` (output to /dev/null),
#   at 3 s   SIGKILLs it (its registration stays behind),
#   at 6 s   starts another, which takes the dead registration over,
#   at 8 s   SIGSTOPs that one, and at 11 s lets it go again.
# It prints the writer's mean rate in each phase, and how long after the
# kill and the stop the writer was back to half its rate without a consumer.
# The machine's CPUs are shared: run it a few times.
set -euo pipefail
build=${1:-build}
for p in "$build/bench/trace_flood" "$build/apps/xtrctl/xtrctl"; do
  [ -x "$p" ] || { echo "consumer_gone.sh: $p is not built" >&2; exit 1; }
done
# trace_flood checks that it runs outside this namespace (see xtrctl.sh).
export XTR_HOST_IPC_NS=$(stat -L -c %i /proc/self/ns/ipc)
exec unshare -i bash -s -- "$build" <<'INNER'
set -euo pipefail
build=$1
flood=$build/bench/trace_flood
xtrctl=$build/apps/xtrctl/xtrctl
work=$(mktemp -d /tmp/vadmel-consumer.XXXXXX)
trap 'rm -rf "$work"' EXIT
mark() { echo "$1 $(date +%s.%N)" >>"$work/marks"; }

"$flood" 1 >/dev/null  # the block exists before the clock starts
mark start
"$flood" -t 13 >"$work/rates" &
writer=$!
sleep 1; mark follow
"$xtrctl" follow --priority -n 0 >/dev/null 2>&1 &
f=$!
sleep 2; mark killed
kill -KILL "$f"
wait "$f" 2>/dev/null || true  # reaped, quietly: its registration stays
sleep 3; mark follow2
"$xtrctl" follow --priority -n 0 >/dev/null 2>&1 &
f=$!
sleep 2; mark stopped
kill -STOP "$f"
sleep 3; mark resumed
kill -CONT "$f"
kill -TERM "$f"
wait "$f" || true
wait "$writer"

awk '
  FNR == NR { at[$1] = $2; next }
  { t[++n] = $1; r[n] = $2 }
  function mean(from, to,   i, s, k) {
    for (i = 1; i <= n; i++) if (t[i] > from && t[i] <= to) { s += r[i]; k++ }
    return k ? s / k : 0
  }
  # Seconds from `from` to the end of the first interval at or above half of
  # the rate without a consumer.
  function back(from, to,   i) {
    for (i = 1; i <= n; i++) if (t[i] > from && t[i] <= to && r[i] >= free / 2) return t[i] - from
    return -1
  }
  function row(label, v) { printf "  %-44s %12.0f lines/s\n", label, v }
  END {
    free = mean(at["start"] + 0.2, at["follow"])
    row("no consumer", free)
    row("live follow --priority", mean(at["follow"] + 0.3, at["killed"]))
    row("killed: first second", mean(at["killed"], at["killed"] + 1))
    row("killed: following seconds", mean(at["killed"] + 1, at["follow2"]))
    row("live follow --priority (took the dead one over)", mean(at["follow2"] + 0.3, at["stopped"]))
    row("stopped: first second", mean(at["stopped"], at["stopped"] + 1))
    row("stopped: following seconds", mean(at["stopped"] + 1, at["resumed"]))
    printf "  back to half the free rate: %.2f s after the kill, %.2f s after the stop (-1: never)\n",
           back(at["killed"], at["follow2"]), back(at["stopped"], at["resumed"])
  }' "$work/marks" "$work/rates"
INNER
