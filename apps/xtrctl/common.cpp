/*
 * common.cpp - errors, attaching and the output sink of xtrctl.
 */
#include "common.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fmt/core.h>

namespace xtrctl {

volatile sig_atomic_t g_stop = 0;

// Standard output is flushed first, so this line comes after everything already printed and does
// not land in the middle of a buffered line.
void error(const std::string &message) {
    std::string line = "xtrctl: " + message + "\n";
    fflush(stdout);
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

// Turns the result of xtr_attach into an exit value and prints one line that names the key, and
// the segment id when there is one.
int attach(xtr_attachment &a, int mode) {
    const int rc = xtr_attach(&a, mode);
    switch (rc) {
        case XTR_READ_OK:
            return kDone;
        case XTR_READ_NO_BLOCK:
            error(fmt::format("no trace block on this machine (key {:#x}): nothing has traced yet",
                              XTR_SHM_KEY));
            return kNoBlock;
        case XTR_READ_NOT_TRACE: {
            if (a.size < sizeof(TRACE_HDR)) {
                error(fmt::format("the segment at key {:#x} (id {}, {} bytes) is too small to be a "
                                  "trace block ({} bytes)",
                                  XTR_SHM_KEY, a.shmid, a.size, sizeof(TRACE_HDR)));
            } else {
                std::string eye;
                // At most 16 bytes of the eyecatcher are shown, stopping at a NUL byte, and any
                // byte outside printable ASCII is shown as '?'.
                for (int i = 0; i < 16 && a.eyecatcher[i]; ++i) {
                    const unsigned char c = (unsigned char)a.eyecatcher[i];
                    eye += c >= 0x20 && c < 0x7F ? (char)c : '?';
                }
                error(fmt::format("the segment at key {:#x} (id {}) is not a trace block: its "
                                  "eyecatcher reads \"{}\"",
                                  XTR_SHM_KEY, a.shmid, eye));
            }
            return kNotTrace;
        }
        case XTR_READ_DENIED:
            // The id is added only when the segment was found (shmid of 0 or more).
            error(fmt::format("permission denied attaching the trace block at key {:#x}{}: {}",
                              XTR_SHM_KEY, a.shmid >= 0 ? fmt::format(" (id {})", a.shmid) : "",
                              strerror(a.sys_errno)));
            return kDenied;
        default:
            error(fmt::format("cannot attach the trace block at key {:#x}: {}", XTR_SHM_KEY,
                              strerror(a.sys_errno)));
            return kNotTrace;
    }
}

// Maps a read-side return code from an operation to an exit value, with what naming the operation
// at the start of the message.
int failed(int rc, const std::string &what) {
    switch (rc) {
        case XTR_READ_NO_BLOCK:
            error(what + ": no trace block on this machine");
            return kNoBlock;
        case XTR_READ_INVALID:
            error(what + ": invalid argument");
            return kUsage;
        case XTR_READ_DENIED:
            error(what + ": permission denied (the block is mapped read-only)");
            return kDenied;
        case XTR_READ_BUSY:
            error(what + ": the trace lock could not be had in time");
            return kNotTrace;
        case XTR_READ_NOT_TRACE:
            error(what + ": the block is damaged (its lock word or the ring's location)");
            return kNotTrace;
        default:
            error(what + ": failed");
            return kNotTrace;
    }
}

bool Out::flush() {
    size_t at = 0;
    // Loops because write may take only part of the buffer; at counts the bytes already written.
    while (!broken_ && at < buf.size()) {
        const ssize_t n = write(STDOUT_FILENO, buf.data() + at, buf.size() - at);
        if (n > 0) {
            at += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            // A write interrupted by a signal is retried unless a stop was asked for; after a stop
            // the loop ends and the unwritten bytes stay in buf.
            if (g_stop) break;
        } else {
            // A write of zero bytes is treated as broken too, and recorded as EIO because errno
            // was not set.
            broken_ = true;
            errno_ = n < 0 ? errno : EIO;
        }
    }
    // Interrupted by a stop, the rest waits for the last flush.
    if (broken_)
        buf.clear();
    else
        buf.erase(0, at);
    // Returns false once the output is broken or a stop was asked for, so the caller stops
    // producing output.
    return !broken_ && !g_stop;
}

}  // namespace xtrctl
