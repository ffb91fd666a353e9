#!/usr/bin/env bash
# The bash completion of xtrctl and vadmel-log, driven as bash drives it
# (COMP_WORDS, COMP_CWORD in, COMPREPLY out), over a store in a temporary
# directory; --help never touches the trace block.
#
# Usage: tests/completion_test.sh SOURCE_DIR XTRCTL VADMEL_LOG
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
ln -s "$(realpath "$2")" "$tmp/bin/xtrctl"
ln -s "$(realpath "$3")" "$tmp/bin/vadmel-log"
export PATH="$tmp/bin:$PATH" VADMEL_LOG_DB=$tmp/records.db
for i in 1 2 3; do vadmel-log "\"pCreatorID=C$i;\""; done
source "$1/packaging/bash-completion/vadmel"

fails=0
# The line as typed, Tab pressed at its end | the words offered, sorted.
while IFS='|' read -r line want; do
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _vadmel_complete || true   # as bash runs it: errexit off
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    [ "$got" = "$want" ] || { echo "FAIL: '$line' offered '$got', not '$want'"; fails=$((fails + 1)); }
done <<'TABLE'
xtrctl |clear criteria follow show status
xtrctl s|show status
xtrctl show |98 99 main
xtrctl show -n 5 -o |iso json line trace-event
xtrctl follow -o |iso json line
xtrctl show --output = j|json
xtrctl show --output=|--output=iso --output=json --output=line --output=trace-event
xtrctl follow --t|--take-over --tid
xtrctl criteria |clear reset set
xtrctl criteria set 1 X --ex|--exclude
xtrctl clear |98 99
vadmel-log |export list prune show status
vadmel-log list --since -1h -o |json line
vadmel-log show |1 2 3
vadmel-log show 2 -o r|raw
vadmel-log "pCreatorID=X; |
TABLE
[ "$fails" -eq 0 ] && echo "completion: every line offered what it should"
[ "$fails" -eq 0 ]
