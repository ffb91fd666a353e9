#!/usr/bin/env bash
# The time from a record's submission to its line in the central host's
# file, on loopback, through the shipping example as shipped
# (packaging/shipping/): vadmel submits to vadmel-log at /opt/omvu/vadmel,
# the records follower of vadmel-records-json.service writes the line, an
# rsyslogd with vadmel-ship.conf reads and sends it over RELP from its disk
# queue, and one with central-receiver.conf writes it.  N records one after
# another (each waited for, polled every 2 ms, then a random pause of up to
# 150 ms so that submissions fall anywhere in the follower's 150 ms poll);
# prints the median, the 90th
# percentile and the largest time.  Everything runs in private PID, network,
# IPC and mount namespaces, with the stores, queues and files in a
# temporary directory on disk ($VADMEL_BENCH_DIR to choose one); never the
# machine's own rsyslog, store or trace.  Needs root, rsyslog and
# rsyslog-relp (tools/setup).
#
# Usage: bench/shipping.sh [build-dir] [N]   (N defaults to 50)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}") src=$(pwd) count=${2:-50}
for t in vadmel apps/vadmel-log/vadmel-log; do
  [ -x "$build/$t" ] || { echo "missing $build/$t: build first" >&2; exit 1; }
done
command -v rsyslogd >/dev/null || { echo "rsyslogd is missing (tools/setup)" >&2; exit 1; }
dir=${VADMEL_BENCH_DIR:-$(mktemp -d /var/tmp/vadmel-ship-bench.XXXXXX)}
trap 'rm -rf "$dir"' EXIT

unshare -pnim --fork --mount-proc bash -s -- "$build" "$src" "$dir" "$count" <<'INNER'
set -euo pipefail
build=$1 src=$2 dir=$3 count=$4
mount --make-rprivate /
mount -t tmpfs tmpfs /opt
ip link set lo up
mkdir -p /opt/omvu "$dir"/{log,state,central,sender,receiver}
touch "$dir/log/trace.jsonl" "$dir/log/records.jsonl"
cp "$build/apps/vadmel-log/vadmel-log" /opt/omvu/vadmel
export VADMEL_LOG_DB=$dir/store/records.db VADMEL_LOG_CONF=$dir/none.conf
shipped() {
  sed -e "s|/var/log/vadmel-central|$dir/central|g; s|/var/log/vadmel|$dir/log|g" \
      -e "s|/var/lib/vadmel-ship|$dir/state|g; s|central.example.org|127.0.0.1|" \
      -e "s|/usr/bin/vadmel-log|$build/apps/vadmel-log/vadmel-log|" "$src/packaging/shipping/$1"
}
for side in receiver:central-receiver sender:vadmel-ship; do
  shipped "${side#*:}.conf" > "$dir/${side%%:*}/shipped.conf"
  printf 'global(workDirectory="%s")\ninclude(file="%s")\n' \
    "$dir/${side%%:*}" "$dir/${side%%:*}/shipped.conf" > "$dir/${side%%:*}/rsyslog.conf"
  rsyslogd -n -f "$dir/${side%%:*}/rsyslog.conf" -i "$dir/${side%%:*}/pid" &
done
$(shipped vadmel-records-json.service | sed -n 's/^ExecStart=//p') >> "$dir/log/records.jsonl" &
sleep 1
times=()
for i in $(seq "$count"); do
  start=$(date +%s%N)
  "$build/vadmel" "\"pCallHomeCandidate=latency$i;EventSeverity=3;\""
  until grep -qs "latency$i;" "$dir"/central/*/vadmel-log.jsonl; do sleep 0.002; done
  times+=($(( ($(date +%s%N) - start) / 1000 )))
  sleep "0.$(printf %03d $((RANDOM % 150)))"
done
printf '%s\n' "${times[@]}" | sort -n | awk -v n="$count" '{ t[NR] = $1 } END {
  printf "%d records, submission to the central file: median %.1f ms, 90%% %.1f ms, max %.1f ms\n",
         n, t[int((n + 1) / 2)] / 1000, t[int(n * 0.9 + 0.5)] / 1000, t[n] / 1000 }'
INNER
