#!/bin/sh
# keep-debug - the debug information of programs and libraries, kept apart
# as Debian keeps it, for their -dbgsym packages: the stripped file that a
# package installs still carries its build id, and gdb looks for
# DIR/.build-id/<first two hex digits>/<the rest>.debug.
#
#   keep-debug DIR FILE...   FILE: the unstripped program or library
set -eu
dir=$1
shift
for f in "$@"; do
  id=$(LC_ALL=C readelf -n "$f" | sed -n 's/^ *Build ID: *//p')
  [ -n "$id" ] || { echo "keep-debug: $f has no build id" >&2; exit 1; }
  out=$dir/.build-id/$(echo "$id" | cut -c1-2)
  mkdir -p "$out"
  objcopy --only-keep-debug --compress-debug-sections "$f" "$out/$(echo "$id" | cut -c3-).debug"
  chmod 644 "$out/$(echo "$id" | cut -c3-).debug"
done
