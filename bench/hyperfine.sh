#!/usr/bin/env bash
# Whole-command cost of vadmel, measured with hyperfine:
#   - `vadmel test` (arm, build the sample, two conversions, print);
#   - a submission of the sample record to a log command that exits at once,
#     against that log command run directly with the same text: the difference
#     is what vadmel adds (start-up, parse, serialise, fork, wait);
#   - /bin/true, the floor: what merely starting a program costs here.
# Everything runs inside `unshare -im`: a private IPC namespace (its own trace
# block) and a private mount namespace with tmpfs on /opt and /ffdc, where the
# stand-in log command is put.  Needs root.
#
# Usage: bench/hyperfine.sh [build-dir] [hyperfine options, e.g. --runs 1000]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

if ! command -v hyperfine >/dev/null; then
  apt-get install -y hyperfine >/dev/null 2>&1 || {
    apt-get update >/dev/null && apt-get install -y hyperfine >/dev/null; }
fi
if [ ! -x "$build/vadmel" ] || [ ! -x "$build/tests/fake_log_command" ]; then
  cmake --build "$build" --target vadmel fake_log_command -- -j2
fi

exec unshare -im bash -s -- "$(realpath "$build")" "$@" <<'INNER'
set -euo pipefail
build=$1
shift
mount -t tmpfs tmpfs /opt
mkdir -p /ffdc && mount -t tmpfs tmpfs /ffdc
mkdir -p /opt/omvu
cp "$build/tests/fake_log_command" /opt/omvu/vadmel
text=$("$build/vadmel" test | sed -n 's/^out1=//p')
echo "property string: ${#text} characters"
# Extra options replace the default run counts.
[ $# -gt 0 ] || set -- --warmup 50 --min-runs 300
hyperfine -N "$@" \
  -n "vadmel test" "$build/vadmel test" \
  -n "vadmel <sample> (submission)" "$build/vadmel '$text'" \
  -n "log command alone" "/opt/omvu/vadmel '$text'" \
  -n "/bin/true (floor: starting any program)" "/bin/true"
INNER
