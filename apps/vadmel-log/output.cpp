/*
 * output.cpp - failures, notes and output lines of vadmel-log (output.h).
 */
#include "output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fmt/core.h>

#include "terminal_text.h"

namespace vlog {

namespace {

int g_write_errno = 0; /* why the output failed */

/* One line, whatever a path or a stored name in it holds. */
std::string one_line(const std::string &message) {
    std::string line;
    for (size_t i = 0; i < message.size();) {
        const size_t n = app::safe_char_length(std::string_view(message).substr(i));
        if (n > 0) line.append(message, i, n);
        else line += fmt::format("\\x{:02x}", static_cast<unsigned char>(message[i]));
        i += n > 0 ? n : 1;
    }
    return line;
}

}  // namespace

int fail(int code, const std::string &message) {
    fmt::print(stderr, "vadmel-log: {}\n", one_line(message));
    return code;
}

int fail(const vstore::Status &s) { return fail(s.code, s.message); }

void note(const std::string &message) { fmt::print(stderr, "vadmel-log: {}\n", one_line(message)); }

bool put(const std::string &s) {
    fwrite(s.data(), 1, s.size(), stdout);
    if (fputc('\n', stdout) != EOF && !ferror(stdout)) return true;
    if (!g_write_errno) g_write_errno = errno;
    return false;
}

int finish_output() {
    if (fflush(stdout) != 0 && !g_write_errno) g_write_errno = errno;
    if (!ferror(stdout) || g_write_errno == EPIPE) return 0;
    return fail(vstore::kExitIoErr, std::string("cannot write the output: ") + strerror(g_write_errno));
}

}  // namespace vlog
