#!/usr/bin/env bash
# Compare one trace call with its peers, in one process, and print a table.
#
#   bench/peers.sh [extra benchmark flags]
#
# Installs the optional peers from the package archive when they are missing
# (spdlog, LTTng-UST and the LTTng tools, through tools/setup --peers), builds
# bench_trace with them in build-peers/ (bench/peers.cmake links each one that
# is installed), starts an LTTng session daemon with a session that records the
# tracef event, runs bench_trace inside a private IPC namespace (so the trace
# calls use a block of their own, never the machine's), then stops and
# destroys the session and the daemon it started, and prints the medians with
# their ratios.  Runs are short on purpose: the machine's CPUs are shared.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup --peers

dir=build-peers
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVADMEL_BENCH=ON >/dev/null
ninja -C "$dir" -j2 bench/bench_trace >/dev/null
bench="$dir/bench/bench_trace"
# Which peers are installed and which bench_trace was built with, so that a
# peer missing from the table says why.
installed=""
dpkg -s libspdlog-dev >/dev/null 2>&1 && installed+=" BM_spdlog_ring"
dpkg -s liblttng-ust-dev >/dev/null 2>&1 && installed+=" BM_lttng_ust_tracef"
built=$(unshare -i "$bench" --benchmark_list_tests 2>/dev/null | tr '\n' ' ' || true)

work=$(mktemp -d /tmp/vadmel-peers.XXXXXX)
session="vadmel-bench-$$"
sessiond_pid=""
session_made=0
# Never let the client spawn a daemon of its own: only the one started here
# (or one already running) is used.
lt() { lttng --no-sessiond "$@"; }
cleanup() {
  if [ "$session_made" = 1 ]; then
    lt stop "$session" >/dev/null 2>&1 || true
    lt destroy "$session" >/dev/null 2>&1 || true
  fi
  if [ -n "$sessiond_pid" ]; then
    kill "$sessiond_pid" 2>/dev/null || true
    wait "$sessiond_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The session daemon: reuse one that already answers, else start our own.
if ! lt list >/dev/null 2>&1; then
  lttng-sessiond --no-kernel --quiet &
  sessiond_pid=$!
  for _ in $(seq 100); do
    lt list >/dev/null 2>&1 && break
    sleep 0.1
  done
fi
lt create "$session" --snapshot --output="$work/trace" >/dev/null
session_made=1
lt enable-channel -u -s "$session" --subbuf-size=4M --num-subbuf=4 ch >/dev/null
lt enable-event -u -s "$session" -c ch 'lttng_ust_tracef:*' >/dev/null
lt start "$session" >/dev/null

unshare -i "$bench" \
  --benchmark_min_time=0.1 --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/out.csv" --benchmark_out_format=csv "$@"

# The session keeps its events in memory (snapshot mode, like the spdlog ring
# sink); one snapshot written at the end shows that tracef really recorded.
lt snapshot record -s "$session" >/dev/null || true
lt stop "$session" >/dev/null
recorded=$(du -sk "$work/trace" 2>/dev/null | cut -f1)

# The table: medians of wall time and of the calling thread's CPU time (the
# latter is what one call costs its caller on a shared machine), and ratios.
echo
awk -F, -v recorded="${recorded:-0}" -v installed="$installed " -v built=" $built" '
  /_median"?,/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    real[name] = $3; cpu[name] = $4; ips[name] = $7; order[++n] = name
  }
  function show(label, key) {
    if (!(key in cpu)) {
      if (index(built, " " key " "))
        printf "%-34s %s\n", label, "(not in this run)"
      else if (index(installed, " " key " "))
        printf "%-34s %s\n", label, "installed, but not compared: bench_trace was built without it"
      else if (key ~ /spdlog|lttng/)
        printf "%-34s %s\n", label, "not installed"
      else
        printf "%-34s %s\n", label, "(not run)"
      return
    }
    printf "%-34s %10.1f ns %10.1f ns", label, real[key], cpu[key]
    if (key != "BM_xtr_trace" && ("BM_xtr_trace" in cpu) && cpu["BM_xtr_trace"] > 0)
      printf "   %6.2fx xtr_trace", cpu[key] / cpu["BM_xtr_trace"]
    printf "\n"
  }
  END {
    printf "%-34s %13s %13s\n", "median per line", "wall", "cpu"
    show("xtr_trace (selected, 1 thread)", "BM_xtr_trace")
    show("floor (rdtsc + CAS + 2 copies)", "BM_floor")
    show("spdlog, ring sink", "BM_spdlog_ring")
    show("LTTng-UST tracef, session on", "BM_lttng_ust_tracef")
    x = cpu["BM_xtr_trace"]
    printf "\nratios by cpu time (target):\n"
    if ("BM_spdlog_ring" in cpu) printf "  spdlog / xtr_trace   = %5.2f  (>= 1.8)\n", cpu["BM_spdlog_ring"] / x
    if ("BM_lttng_ust_tracef" in cpu) printf "  LTTng  / xtr_trace   = %5.2f  (>= 3)\n", cpu["BM_lttng_ust_tracef"] / x
    if ("BM_floor" in cpu) printf "  xtr_trace / floor    = %5.2f  (<= 2)\n", x / cpu["BM_floor"]
    printf "  xtr_trace median cpu = %5.1f ns, wall = %5.1f ns  (<= 45)\n", x, real["BM_xtr_trace"]
    if (("BM_lttng_ust_tracef" in cpu) && cpu["BM_lttng_ust_tracef"] < 5)
      printf "  WARNING: tracef looks disabled (no running session reached the process)\n"
      printf "  LTTng snapshot written at the end: %d KiB\n", recorded
    one = ""; many = ""
    for (k in ips) {
      if (k ~ /^BM_throughput\/1\/1\//) one = k
      if (k ~ /^BM_throughput\/2\/2\//) many = k
    }
    if (one != "" && many != "") {
      printf "\nthroughput (lines/s, median):\n"
      printf "  1 process x 1 thread    %12.0f\n", ips[one]
      printf "  2 processes x 2 threads %12.0f   (%.2fx one thread)\n", ips[many], ips[many] / ips[one]
    }
  }' "$work/out.csv"
