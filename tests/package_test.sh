#!/usr/bin/env bash
# The Debian packages pass lintian (any error fails), install and work, in
# private mount and IPC namespaces whose /usr, /etc and /var are overlays
# (the host's files and package database are never touched) and whose /opt
# is an empty tmpfs.  Round 1: installing repairs a store directory that a
# root submission made before (without following a planted link) so that a
# group member can submit; a program built against the packages gets its
# dependencies from dpkg-shlibdeps; the -dbgsym packages hold what strip
# removed; purge leaves the records and nothing else of ours.  Round 2: a
# site's own log command at /opt/omvu/vadmel is left alone.
#
# Usage: tests/package_test.sh BUILD_DIR
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root (private namespaces)"; exit 77; }
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/debs" >/dev/null)
mkdir "$work/debs/dbgsym"
mv "$work"/debs/*-dbgsym_*.deb "$work/debs/dbgsym/"
debs=("$work"/debs/*.deb)
dbgsym=("$work"/debs/dbgsym/*.deb)
[ "${#debs[@]}" -eq 4 ] || { echo "expected 4 packages, got: ${debs[*]}"; exit 1; }
[ "${#dbgsym[@]}" -eq 3 ] || { echo "expected 3 debug packages, got: ${dbgsym[*]}"; exit 1; }
for d in "${debs[@]}" "${dbgsym[@]}"; do
  echo "$(dpkg-deb -f "$d" Package): $(dpkg-deb -f "$d" Depends)"
done

echo "== lintian"
status=0
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" "${dbgsym[@]}" >"$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || { echo "FAIL: lintian reports errors (exit $status)"; exit 1; }

# Not exec: the trap above removes the packages and the overlays' upper layers
# once the namespaces are gone.
unshare -im --fork bash -s -- "$work" "$src" "$build" <<'INNER'
set -euo pipefail
work=$1 src=$2 build=$3
mount --make-rprivate /
mkdir -p "$work/ovl"
mount -t tmpfs tmpfs "$work/ovl"
for d in usr etc var; do
  mkdir -p "$work/ovl/$d.up" "$work/ovl/$d.work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/ovl/$d.up,workdir=$work/ovl/$d.work" "/$d"
done
mount -t tmpfs tmpfs /opt
rm -f /var/lib/man-db/auto-update   # no man-db index rebuild in here
# A fresh machine: no store and no vadmel group yet, whatever this host has.
rm -rf /var/lib/vadmel
if getent group vadmel >/dev/null; then groupdel vadmel; fi
fail() { echo "FAIL: $*"; exit 1; }
sample=$(printf '"pCallHomeCandidate=HOME;CalledHome=4;numOfFRULists=0;pFRUListData=null;numOfNodes=0;pNodeData=null;pCreatorID=PKGTEST;EventSeverity=7;"')
pkgs="vadmel vadmel-dev libxtr1 libvadmel1"

echo "== round 1: a store made before the package, nothing at /opt/omvu/vadmel"
VADMEL_LOG_DB=/var/lib/vadmel/records.db "$build/apps/vadmel-log/vadmel-log" "$sample"
rm -f /var/lib/vadmel/records.db-wal /var/lib/vadmel/records.db-shm
chmod 755 /var/lib/vadmel && chmod 644 /var/lib/vadmel/records.db
install -m 644 /dev/null /var/lib/vadmel/records.db-wal
echo secret >/etc/vadmel-victim && chmod 640 /etc/vadmel-victim
ln -s /etc/vadmel-victim /var/lib/vadmel/records.db-shm
dpkg -i "$work"/debs/*.deb >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
[ "$(readlink /opt/omvu/vadmel)" = /usr/bin/vadmel-log ] || fail "default log command not linked"
getent group vadmel >/dev/null || fail "group vadmel missing"
for f in /var/lib/vadmel:2775 /var/lib/vadmel/records.db:664 /var/lib/vadmel/records.db-wal:664 \
         /etc/vadmel-victim:640:root; do
  IFS=: read -r path mode group <<<"$f"
  [ "$(stat -c %a:%G "$path")" = "$mode:${group:-vadmel}" ] || fail "$path: $(stat -c %a:%G "$path")"
done
grep -q 'records.db-shm left as it is (not a regular file)' "$work/install.log" ||
  fail "the planted link was not reported: $(cat "$work/install.log")"
rm /var/lib/vadmel/records.db-shm /var/lib/vadmel/records.db-wal
setpriv --reuid=65534 --regid=65534 --groups="$(getent group vadmel | cut -d: -f3)" \
  vadmel-log "${sample/PKGTEST/MEMBER}" || fail "a member of group vadmel cannot submit ($?)"
out=$(vadmel test)
[ "$(echo "$out" | wc -l)" = 2 ] || fail "vadmel test printed: $out"
vadmel "$sample" || fail "submission exited $?"
[ "$(vadmel-log list | grep -c 'PKGTEST\|MEMBER')" = 3 ] || fail "records not listed: $(vadmel-log list)"
xtrctl show -n all | grep -q 'VADMEL T: <- vadmel(main)' || fail "trace not shown: $(xtrctl show)"
man -w xtrctl >/dev/null && man -w libxtr >/dev/null || fail "man pages missing"
[ "$(bash -c 'source /usr/share/bash-completion/completions/xtrctl; complete -p xtrctl')" = \
  "complete -F _vadmel_complete xtrctl" ] 2>/dev/null || fail "no completion for xtrctl"

echo "== a program built against the packages, and its dependencies"
mkdir -p "$work/prog/debian" && : >"$work/prog/debian/control"
cc -std=c11 $(pkg-config --cflags xtr vadmel) "$src/tests/install/consumer.c" \
   $(pkg-config --libs xtr vadmel) -o "$work/prog/consumer"
"$work/prog/consumer" >/dev/null || fail "the program built against the packages failed"
deps=$(cd "$work/prog" && dpkg-shlibdeps -O consumer 2>&1)
echo "$deps"
for lib in libxtr1 libvadmel1; do
  [[ $deps == *"$lib (>= "* ]] || fail "dpkg-shlibdeps found no dependency on $lib"
done

echo "== debug packages"
dpkg -i "$work"/debs/dbgsym/*.deb >/dev/null
for f in /usr/bin/vadmel-log /usr/lib/*/libxtr.so.1; do
  id=$(readelf -n "$f" | sed -n 's/.*Build ID: //p')
  [ -z "$(readelf -S "$f" | grep -e '\.debug_info' -e '\.symtab')" ] || fail "$f is not stripped"
  readelf -S "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null | grep -q '\.debug_info' ||
    fail "no debug information for $f"
done

dpkg --purge $pkgs vadmel-dbgsym libxtr1-dbgsym libvadmel1-dbgsym >/dev/null
[ ! -e /opt/omvu ] || fail "/opt/omvu left behind: $(ls -la /opt/omvu)"
[ -f /var/lib/vadmel/records.db ] || fail "records removed with the package"
[ -z "$(ls /var/lib/vadmel | grep -v '^records\.db')" ] || fail "left in the store directory: $(ls /var/lib/vadmel)"

echo "== round 2: a site's own log command at /opt/omvu/vadmel"
mkdir -p /opt/omvu
printf '#!/bin/sh\necho site "$@" >> /opt/omvu/site.log\n' > /opt/omvu/vadmel
chmod +x /opt/omvu/vadmel
dpkg -i "$work"/debs/*.deb >/dev/null
[ ! -L /opt/omvu/vadmel ] || fail "site command replaced"
vadmel "$sample" || fail "submission to the site command exited $?"
grep -q PKGTEST /opt/omvu/site.log || fail "site command not run"
dpkg --purge $pkgs >/dev/null
[ -x /opt/omvu/vadmel ] && [ ! -L /opt/omvu/vadmel ] || fail "site command removed"
echo "packages pass lintian, install, work and purge cleanly"
INNER
