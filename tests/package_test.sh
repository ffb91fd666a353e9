#!/usr/bin/env bash
# The Debian packages install and work: build them with cpack, then, inside
# private mount and IPC namespaces whose /usr, /etc and /var are overlays (so
# the host's files and package database are never touched) and whose /opt is
# an empty tmpfs, install them with dpkg, run `vadmel test`, submit a record,
# list it with vadmel-log and show the trace with xtrctl, and remove them
# again.  A second round puts a site's own log command at /opt/omvu/vadmel
# first: installing and removing the packages must leave it alone.
#
# Usage: tests/package_test.sh BUILD_DIR
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root (private namespaces)"; exit 77; }
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/debs" >/dev/null)
debs=("$work"/debs/*.deb)
[ "${#debs[@]}" -eq 4 ] || { echo "expected 4 packages, got: ${debs[*]}"; exit 1; }
for d in "${debs[@]}"; do
  echo "$(dpkg-deb -f "$d" Package): $(dpkg-deb -f "$d" Depends)"
done

exec unshare -im --fork bash -s -- "$work" <<'INNER'
set -euo pipefail
work=$1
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

echo "== round 1: nothing at /opt/omvu/vadmel"
dpkg -i "$work"/debs/*.deb >/dev/null
[ "$(readlink /opt/omvu/vadmel)" = /usr/bin/vadmel-log ] || fail "default log command not linked"
getent group vadmel >/dev/null || fail "group vadmel missing"
[ "$(stat -c %a:%G /var/lib/vadmel)" = 2775:vadmel ] || fail "store directory: $(stat -c %a:%G /var/lib/vadmel)"
out=$(vadmel test)
[ "$(echo "$out" | wc -l)" = 2 ] || fail "vadmel test printed: $out"
vadmel "$sample" || fail "submission exited $?"
vadmel-log list | grep -q PKGTEST || fail "record not listed: $(vadmel-log list)"
xtrctl show -n all | grep -q 'VADMEL T: <- vadmel(main)' || fail "trace not shown: $(xtrctl show)"
man -w xtrctl >/dev/null && man -w libxtr >/dev/null || fail "man pages missing"
pkg-config --modversion xtr >/dev/null || fail "xtr.pc missing"
dpkg -r vadmel vadmel-dev libxtr1 libvadmel1 >/dev/null
[ ! -e /opt/omvu/vadmel ] && [ ! -L /opt/omvu/vadmel ] || fail "link left behind"
[ -f /var/lib/vadmel/records.db ] || fail "records removed with the package"

echo "== round 2: a site's own log command at /opt/omvu/vadmel"
printf '#!/bin/sh\necho site "$@" >> /opt/omvu/site.log\n' > /opt/omvu/vadmel
chmod +x /opt/omvu/vadmel
dpkg -i "$work"/debs/*.deb >/dev/null
[ ! -L /opt/omvu/vadmel ] || fail "site command replaced"
vadmel "$sample" || fail "submission to the site command exited $?"
grep -q PKGTEST /opt/omvu/site.log || fail "site command not run"
dpkg -r vadmel vadmel-dev libxtr1 libvadmel1 >/dev/null
[ -x /opt/omvu/vadmel ] && [ ! -L /opt/omvu/vadmel ] || fail "site command removed"
echo "packages install, work and remove cleanly"
INNER
