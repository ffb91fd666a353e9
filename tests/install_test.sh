#!/usr/bin/env bash
# The installed tree serves other teams' programs: install into a temporary
# DESTDIR, build a C program through pkg-config and a C++ program through
# find_package(vadmel 1 CONFIG) (shared and static), and run each in a private
# IPC namespace, where it traces, reads its line back and converts a record.
#
# Usage: tests/install_test.sh BUILD_DIR
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root (private namespaces)"; exit 77; }
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
DESTDIR=$tmp/root cmake --install "$build" >/dev/null
root=$tmp/root$(cache CMAKE_INSTALL_PREFIX)
libdir=$root/$(cache CMAKE_INSTALL_LIBDIR)
[ ! -e "$tmp/root/opt" ] || { echo "a staged install must not place /opt/omvu/vadmel"; exit 1; }

echo "== C through pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig
pkg-config --modversion xtr vadmel
cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags xtr vadmel) "$src/tests/install/consumer.c" \
   $(pkg-config --libs xtr vadmel) -o "$tmp/c_consumer"
readelf -d "$tmp/c_consumer" | grep -q 'NEEDED.*libxtr.so.1' || { echo "not linked to libxtr.so.1"; exit 1; }
LD_LIBRARY_PATH=$libdir unshare -i "$tmp/c_consumer"

echo "== C++ through find_package"
CXXFLAGS="-Wall -Wextra -Werror" cmake -S "$src/tests/install" -B "$tmp/cxx" \
  -DCMAKE_PREFIX_PATH="$root" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tmp/cxx" >/dev/null
LD_LIBRARY_PATH=$libdir unshare -i "$tmp/cxx/consumer_shared"
unshare -i "$tmp/cxx/consumer_static"
