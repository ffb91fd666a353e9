#!/usr/bin/env bash
# man_pages.sh - keeps the man pages in man/ honest against what they document.
#
#   tests/man_pages.sh [SOURCE_DIR]        (needs scdoc, man and cc)
#
# The pages restate interfaces that live elsewhere: the trace library's
# declarations, the codec's key order, the README's exit values.  Each check
# below fails when one side changes and the other does not:
#   1. every page converts with scdoc and renders at 80 columns without a
#      troff warning;
#   2. libxtr(3) names every function and variable that trace.h, reader.h
#      and actzmemdebug.h declare;
#   3. vadmel-property-string(5) lists the record's keys in the codec's order;
#   4. the EXAMPLE of libxtr(3), copied as a reader sees it, compiles against
#      trace.h with every warning an error;
#   5. vadmel(1)'s exit values are the README's, row by row;
#   6. given the built xtrctl and vadmel-log, every option that their --help
#      lists (any subcommand, short and long forms) is in their man page, and
#      every option that the man page or the README's tour names is in the
#      --help (read as the bash completion reads it).
# Prints one line per fault and exits 1 if there was any.  As a CTest:
#   add_test(NAME man_pages COMMAND ${CMAKE_SOURCE_DIR}/tests/man_pages.sh
#            ${CMAKE_SOURCE_DIR} $<TARGET_FILE:xtrctl> $<TARGET_FILE:vadmel-log>)
set -u
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
man="$src/man"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
faults=0
fault() { echo "man_pages: $*"; faults=$((faults + 1)); }

# Rendered text of a page, as man shows it at 80 columns.
render() { MANWIDTH=80 man -l "$tmp/$1.roff" 2>"$tmp/$1.warn"; }

pages=0
for page in "$man"/*.scd; do
    pages=$((pages + 1))
    name=$(basename "$page" .scd)
    if ! scdoc <"$page" >"$tmp/$name.roff" 2>"$tmp/$name.err"; then
        fault "$name: scdoc: $(cat "$tmp/$name.err")"
        continue
    fi
    render "$name" >"$tmp/$name.txt"
    [ -s "$tmp/$name.warn" ] && fault "$name: $(head -1 "$tmp/$name.warn")"
done

# 2. Declared names: the identifier before the "(" of each function
# declaration, and the name of each extern variable.
declared() {
    grep -hE '^[A-Za-z].*\(' "$@" | grep -vE '^(typedef|XTR_STATIC_ASSERT|struct)' |
        sed -E 's/^([^(]*[^A-Za-z0-9_])?([A-Za-z_][A-Za-z0-9_]*)\(.*/\2/'
    grep -hE '^extern [^(]*;' "$@" | sed -E 's/\[[^]]*\]//g; s/.*[ *]([A-Za-z_][A-Za-z0-9_]*);.*/\1/'
}
for id in $(declared "$src/native/trace/trace.h" "$src/native/trace/reader.h" \
                    "$src/native/actzmemdebug.h" | sort -u); do
    grep -qw -- "$id" "$man/libxtr.3.scd" || fault "libxtr.3: $id is declared but not documented"
done

# 3. Keys of the three field tables, in order, against the codec's tables.
grep -oE 'VADMELP_[FC]\((SAELLogData|FRUListData|NodeData), [A-Za-z0-9]+' \
    "$src/native/vadmelp_fields.h" | sed 's/.*, //' >"$tmp/keys.code"
sed -n '/^# THE RECORD/,/^# WRITING/p' "$man/vadmel-property-string.5.scd" |
    sed -n 's/^|  \([A-Za-z0-9]*\)\(\._i_\)\{0,1\}$/\1/p' >"$tmp/keys.man"
diff -u "$tmp/keys.code" "$tmp/keys.man" >"$tmp/keys.diff" ||
    fault "vadmel-property-string.5: keys differ from the codec: $(grep '^[-+][A-Za-z]' "$tmp/keys.diff" | tr '\n' ' ')"

# 4. The example program, as the rendered page shows it.
mkdir -p "$tmp/inc/vadmel"
cp "$src/native/trace/trace.h" "$tmp/inc/vadmel/"
if [ -s "$tmp/libxtr.3.txt" ]; then
    sed -n '/^EXAMPLE/,/^NOTES/p' "$tmp/libxtr.3.txt" |
        sed -n '/#include <stdio.h>/,/^ *}$/p' | sed 's/^           //' >"$tmp/example.c"
    [ -s "$tmp/example.c" ] || fault "libxtr.3: no example program found"
    cc -std=c99 -Wall -Wextra -Werror -fsyntax-only -I"$tmp/inc" "$tmp/example.c" 2>"$tmp/cc.err" ||
        fault "libxtr.3: the example does not compile: $(head -3 "$tmp/cc.err" | tr '\n' ' ')"
fi

# 5. Exit values: "value | meaning" rows, with the markup of each format removed.
sed -n -E '/^#+ Exit values/,/^#/p' "$src/README.md" | grep -E '^\| [^-]' | tail -n +2 |
    sed -E 's/^\| (.*) \| (.*) \|$/\1|\2/' | tr -d '`' >"$tmp/exit.readme"
sed -n '/^# EXIT STATUS/,/^# [A-Z]/p' "$man/vadmel.1.scd" | sed -n 's/^[|:]  //p' |
    paste -d'|' - - | tr -d '*_' >"$tmp/exit.man"
diff -u "$tmp/exit.readme" "$tmp/exit.man" >"$tmp/exit.diff" ||
    fault "vadmel.1: exit values differ from the README: $(grep '^[-+][^-+]' "$tmp/exit.diff" | tr '\n' ' ')"

# 6. Options: what --help lists against the man page and the README's tour.
if [ $# -ge 3 ]; then
    declare -A _vh_choice
    source "$src/packaging/bash-completion/vadmel"
    options_of() {  # CMD WORD...: the options of the command and its subcommands
        _vadmel_help "$@"
        printf '%s\n' "${_vh_opts[@]}"
        local subs=("${_vh_subs[@]}") sub
        for sub in "${subs[@]}"; do options_of "$@" "$sub"; done
    }
    # Option names as a page writes them: *-n*, *--lines*, `--lines`, [-f].
    named() { grep -oE -- '(^|[^A-Za-z0-9-])--?[a-z][a-z-]*' | sed -E 's/^[^-]*//' | sort -u; }
    for bin in "$2" "$3"; do
        cmd=$(basename "$bin")
        options_of "$bin" | sort -u >"$tmp/$cmd.help"
        [ "$(wc -l <"$tmp/$cmd.help")" -ge 3 ] || fault "$cmd: --help lists no options"
        grep -oE '\*--?[a-z][^*]*\*' "$man/$cmd.1.scd" | sed -E 's/^\*([^ *]*).*/\1/' | sort -u >"$tmp/$cmd.man"
        sed -n "/^### $cmd,/,/^##/{s/ #.*//;p;}" "$src/README.md" | named >"$tmp/$cmd.readme"
        for o in $(comm -23 "$tmp/$cmd.help" "$tmp/$cmd.man"); do fault "$cmd.1: $o is not documented"; done
        for o in $(comm -13 "$tmp/$cmd.help" "$tmp/$cmd.man"); do fault "$cmd.1: $cmd has no $o"; done
        for o in $(comm -13 "$tmp/$cmd.help" "$tmp/$cmd.readme"); do fault "README: $cmd has no $o"; done
    done
fi

[ "$faults" -eq 0 ] && echo "man_pages: $pages pages checked"
[ "$faults" -eq 0 ]
