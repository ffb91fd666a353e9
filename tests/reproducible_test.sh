#!/usr/bin/env bash
# Reproducible builds: with SOURCE_DATE_EPOCH set, building the shipped
# libraries and programs twice (in the same directory, since the vadmel
# executable records its build directory) gives byte-identical files, and so
# do the Debian packages made from them, debug packages included.
#
# Usage: tests/reproducible_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
export SOURCE_DATE_EPOCH=1765188000
targets=(xtr vadmellib xtr_static vadmellib_static vadmel xtrctl vadmel-log)

build_once() {
  rm -rf "$work/build"
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVADMEL_BENCH=OFF -DVADMEL_TESTS=OFF >/dev/null
  cmake --build "$work/build" --target "${targets[@]}" man >/dev/null
  (cd "$work/build" && cpack -G DEB >/dev/null)
  mkdir -p "$work/$1"
  (cd "$work/build" && cp -P libxtr.so* libvadmel.so* libxtr.a libvadmel.a ./*.deb "$work/$1/" &&
   cp vadmel apps/xtrctl/xtrctl apps/vadmel-log/vadmel-log "$work/$1/")
}
rm -rf "$work"
build_once first
build_once second
cd "$work/first"
status=0
for f in *; do
  if cmp -s "$f" "../second/$f"; then
    echo "identical: $f"
  else
    echo "DIFFERS:   $f"
    status=1
  fi
done
exit $status
