#!/bin/sh
# log-link - put the default log command in place at /opt/omvu/vadmel, or
# take it away again.  One rule for every way vadmel is installed (cmake
# --install, the Debian package's maintainer scripts, tools/run):
#
#   log-link install TARGET   make /opt/omvu/vadmel a link to TARGET (a
#                             vadmel-log) when nothing stands at that path, or
#                             when a link to some vadmel-log stands there
#   log-link remove TARGET    remove /opt/omvu/vadmel when it is a link to
#                             TARGET, and only then
#
# A site's own log command (a file, or a link to anything that is not a
# vadmel-log) is never replaced or removed; install says so and succeeds.
set -eu
path=/opt/omvu/vadmel
action=${1:-}
target=${2:-}
if [ -z "$target" ] || { [ "$action" != install ] && [ "$action" != remove ]; }; then
  echo "usage: log-link install|remove TARGET" >&2
  exit 2
fi

case $action in
install)
  if [ -L "$path" ]; then
    now=$(readlink "$path")
    if [ "$now" = "$target" ]; then
      exit 0
    fi
    if [ "$(basename "$now")" != vadmel-log ]; then
      echo "log-link: $path is the site's own log command (a link to $now); left as it is"
      exit 0
    fi
    ln -sfn "$target" "$path"
    echo "log-link: $path now links to $target (was $now)"
  elif [ -e "$path" ]; then
    echo "log-link: $path is the site's own log command; left as it is"
  else
    mkdir -p "$(dirname "$path")"
    ln -s "$target" "$path"
    echo "log-link: $path links to $target"
  fi
  ;;
remove)
  if [ -L "$path" ] && [ "$(readlink "$path")" = "$target" ]; then
    rm -f "$path"
    echo "log-link: removed $path"
  fi
  ;;
esac
