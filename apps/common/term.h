/*
 * term.h - whether a command's output goes to a person: colour is used only
 * on a terminal, never in a pipe or a file, and never when NO_COLOR is set
 * or TERM is "dumb".
 */
#ifndef VADMEL_APPS_TERM_H
#define VADMEL_APPS_TERM_H

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace app {

inline bool colour_wanted(int fd) {
    if (!isatty(fd)) return false;
    const char *no = getenv("NO_COLOR");
    if (no && *no) return false;
    const char *term = getenv("TERM");
    return !(term && strcmp(term, "dumb") == 0);
}

}  // namespace app

#endif
