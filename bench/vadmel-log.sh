#!/usr/bin/env bash
# vadmel-log measured with hyperfine:
#   1. one submission of the sample record through vadmel to vadmel-log at
#      /opt/omvu/vadmel, against the same submission to the tests' stand-in
#      log command (writing what it received to a file in the same directory
#      as the store), with the store on disk and on tmpfs (where syncs cost
#      nothing, so what remains is vadmel-log's own work); rounds alternate
#      so that noise hits both;
#   2. 1000 submissions from 8 parallel submitters (xargs -P 8): records per
#      second, every exit value checked, every record counted in the store;
#      the same to the stand-in exiting at once, for scale;
#   3. list -n 20 and export with a severity filter over a store of 100 000
#      records (bench/vadmel_log_fill.cpp: 1.3 KB property strings, half of
#      them at severity 5 or more);
#   4. retention: the store role storing the sample into a store of 10 000
#      records at its size limit (MaxUse set to what it takes, so every
#      write removes old records) against the same store below its limits,
#      rounds alternating; then prune of a store of 100 000 records down to
#      the newest 10 000 (--before the time of record 90 001).
# Everything runs inside `unshare -im`: a private IPC namespace (vadmel arms
# tracing into its own block) and a private mount namespace with tmpfs on
# /opt and /ffdc, so the machine's /opt/omvu is never touched.  The stores
# live in a temporary directory on disk (or $VADMEL_BENCH_DIR), removed at
# the end.  Needs root.
#
# Usage: bench/vadmel-log.sh [build-dir] [part...]   (parts 1 2 3 4; all by default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
parts=" ${*:2} "
[ "$parts" = "  " ] && parts=" 1 2 3 4 "
for t in vadmel tests/fake_log_command apps/vadmel-log/vadmel-log bench/vadmel_log_fill; do
  [ -x "$build/$t" ] || { echo "missing $build/$t: build first" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is missing (tools/setup)" >&2; exit 1; }
dir=${VADMEL_BENCH_DIR:-$(mktemp -d /var/tmp/vadmel-log-bench.XXXXXX)}
trap 'rm -rf "$dir"' EXIT

unshare -im bash -s -- "$build" "$dir" "$parts" <<'INNER'
set -euo pipefail
build=$1 dir=$2 parts=$3
mount -t tmpfs tmpfs /opt
mkdir -p /ffdc && mount -t tmpfs tmpfs /ffdc
mkdir -p /opt/omvu
text=$("$build/vadmel" test | sed -n 's/^out1=//p')
mkdir -p /opt/store
if [[ $parts == *" 1 "* ]]; then
echo "== 1. one submission (${#text}-character sample)"
for where in "$dir ($(stat -f -c %T "$dir"), synced)" "/opt/store (tmpfs, syncs cost nothing)"; do
  d=${where%% *}
  echo "-- store and stand-in's file in $where"
  export VADMEL_LOG_DB=$d/one/records.db FAKE_LOG_RECORD=$d/fake.record
  for round in 1 2; do
    cp "$build/apps/vadmel-log/vadmel-log" /opt/omvu/vadmel
    hyperfine -N --warmup 20 --runs 200 -n "round $round: vadmel -> vadmel-log" \
      "$build/vadmel '$text'" | grep -E 'Time|round'
    cp "$build/tests/fake_log_command" /opt/omvu/vadmel
    hyperfine -N --warmup 20 --runs 200 -n "round $round: vadmel -> stand-in (records to a file)" \
      "$build/vadmel '$text'" | grep -E 'Time|round'
  done
  echo "   records stored: $("$build/apps/vadmel-log/vadmel-log" list -n all | wc -l)"
done
fi

if [[ $parts == *" 2 "* ]]; then
echo "== 2. 1000 submissions from 8 parallel submitters"
cp "$build/apps/vadmel-log/vadmel-log" /opt/omvu/vadmel
export VADMEL_LOG_DB=$dir/parallel/records.db FAKE_LOG_RECORD=$dir/fake.parallel
start=$(date +%s.%N)
seq 1000 | xargs -P 8 -I{} "$build/vadmel" '"pCallHomeCandidate=p{};EventSeverity=3;"' \
  && status=ok || status="FAILED (xargs $?)"
end=$(date +%s.%N)
stored=$("$build/apps/vadmel-log/vadmel-log" list -n all | wc -l)
distinct=$("$build/apps/vadmel-log/vadmel-log" list -n all | awk '{print $6}' | sort -u | wc -l)
awk -v s="$start" -v e="$end" -v n="$stored" -v d="$distinct" -v st="$status" 'BEGIN {
  printf "   exit values: %s; stored %d records (%d distinct) in %.2f s: %.0f records/s\n",
         st, n, d, e - s, n / (e - s) }'
cp "$build/tests/fake_log_command" /opt/omvu/vadmel
unset FAKE_LOG_RECORD
start=$(date +%s.%N)
seq 1000 | xargs -P 8 -I{} "$build/vadmel" '"pCallHomeCandidate=p{};EventSeverity=3;"'
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN {
  printf "   the same to the stand-in (exits at once): %.2f s: %.0f submissions/s\n", e - s, 1000 / (e - s) }'
fi

if [[ $parts == *" 3 "* ]]; then
echo "== 3. queries over 100 000 records"
export VADMEL_LOG_DB=$dir/big/records.db
fill_start=$(date +%s.%N)
"$build/bench/vadmel_log_fill" "$VADMEL_LOG_DB" 100000
awk -v s="$fill_start" -v e="$(date +%s.%N)" -v b="$(stat -c %s "$VADMEL_LOG_DB")" 'BEGIN {
  printf "   filled in %.1f s (1000 records a transaction); %.0f MB\n", e - s, b / 1e6 }'
log=$build/apps/vadmel-log/vadmel-log
echo "   export --severity 5: $("$log" export --severity 5 | wc -l) records"
hyperfine -N --warmup 3 --runs 30 \
  -n "list -n 20 --severity 5" "$log list -n 20 --severity 5" \
  -n "list -n 20 --severity 5 -o json" "$log list -n 20 --severity 5 -o json" \
  -n "list -n 20 --host host7 --text self" "$log list -n 20 --host host7 --text self" | grep -E 'Time|Benchmark'
hyperfine --warmup 1 --runs 5 \
  -n "export --severity 5 > /dev/null" "$log export --severity 5 > /dev/null" \
  -n "export (all 100 000) > /dev/null" "$log export > /dev/null" | grep -E 'Time|Benchmark'
fi
if [[ $parts == *" 4 "* ]]; then
echo "== 4. retention"
log=$build/apps/vadmel-log/vadmel-log
used() { VADMEL_LOG_DB=$1 VADMEL_LOG_CONF=$dir/none "$log" status --json | sed 's/.*"used":\([0-9]*\).*/\1/'; }
removed() { VADMEL_LOG_DB=$1 VADMEL_LOG_CONF=$dir/none "$log" status --json | sed 's/.*"removed":{"records":\([0-9]*\).*/\1/'; }
"$build/bench/vadmel_log_fill" "$dir/base.db" 10000
printf 'MaxUse=%s\nKeepFree=0\n' "$(used "$dir/base.db")" > "$dir/at.conf"
printf 'MaxUse=100G\nKeepFree=0\n' > "$dir/below.conf"
echo "   10 000 records, $(used "$dir/base.db") bytes in use; MaxUse at that in at.conf"
for d in "$dir" /opt/store; do
  echo "-- stores in $d ($(stat -f -c %T "$d"))"
  mkdir -p "$d/at" "$d/below"
  cp "$dir/base.db" "$d/at/records.db"
  cp "$dir/base.db" "$d/below/records.db"
  for round in 1 2; do
    for where in at below; do
      hyperfine -N --warmup 20 --runs 300 -n "round $round: store role, $where the limit" \
        "env VADMEL_LOG_DB=$d/$where/records.db VADMEL_LOG_CONF=$dir/$where.conf $log '$text'" |
        grep -E 'Time|round'
    done
  done
  echo "   removed to keep the limit: $(removed "$d/at/records.db") records in $(( 2 * 320 )) submissions; below: $(removed "$d/below/records.db")"
done
export VADMEL_LOG_DB=$dir/prune/records.db VADMEL_LOG_CONF=$dir/none
"$build/bench/vadmel_log_fill" "$VADMEL_LOG_DB" 100000
before=$("$log" show 90001 -o json | sed 's/.*"received":"\([^"]*\)".*/\1/')
echo "   100 000 records, $(stat -c %s "$VADMEL_LOG_DB") bytes; prune --before $before:"
start=$(date +%s.%N)
"$log" prune --before "$before"
awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "   prune took %.2f s\n", e - s }'
echo "   now $("$log" list -n all | wc -l) records, $(stat -c %s "$VADMEL_LOG_DB") bytes"
fi
INNER
