#!/usr/bin/env bash
# Start-up cost of linking libxtr: a small C program that links the shared
# library and calls xtr_getpid once, against the same program built without
# the library and the call, with /bin/true as the floor.  xtr_getpid does not
# arm tracing, so nothing is attached; the runs still happen inside a private
# IPC namespace.  Needs root (unshare) and hyperfine.
#
# Usage: bench/startup.sh [build-dir] [hyperfine options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
shift || true
cmake --build "$build" --target xtr >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/with.c" <<'C'
#include "trace.h"
int main(void) { return xtr_getpid() == 1 ? 1 : 0; }
C
echo 'int main(void) { return 0; }' >"$work/without.c"
cc -O2 -Inative/trace "$work/with.c" -L"$build" -Wl,-rpath,"$build" -lxtr -o "$work/with"
cc -O2 "$work/without.c" -o "$work/without"
echo "libxtr needs:"; readelf -d "$build"/libxtr.so | sed -n 's/.*NEEDED.*\[\(.*\)\]/  \1/p'
[ $# -gt 0 ] || set -- --warmup 100 --min-runs 1000
unshare -i hyperfine -N "$@" \
  -n "C program linking libxtr, one xtr_getpid" "$work/with" \
  -n "the same program without the library" "$work/without" \
  -n "/bin/true" /bin/true
