/*
 * calls.cpp - xtr_trace and xtr_trace_cb, the calls through which every part of
 * a program writes a trace line.
 *
 * A call checks the text (length, criteria letter at position 7), decides by
 * the criteria whether the line also goes to the shared main ring, stamps it,
 * formats it into a 1024-byte stack area, and stores it under the trace lock
 * into the process's private ring, optionally a component ring (IDs 98, 99)
 * and, if selected, the main ring.  Everything before the lock (selection,
 * time stamp, formatting) runs without it, so the lock is held only for the
 * ring copies.
 *
 * Contract towards the caller: nothing is returned, nothing fails, errno is
 * left as it was, no heap is used and no exception can leave.  The call's own
 * complaints (text too short or too long, a bad criteria letter, lines lost
 * while the lock refused a thread that already held it) are further trace
 * lines of component "XTR    " with letter F.
 *
 * Time stamps come from timestamp.h: the cycle counter interpolated between
 * wall-clock readings at the counter's measured rate, never earlier within a
 * thread than the thread's previous stamp.
 */
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "timestamp.h"
#include "xtr_internal.h"

namespace {

constexpr size_t kWorkArea = 1024;    // the formatted line, NUL included
constexpr size_t kPrefixLength = 8;   // component code and criteria letter, copied as they are
constexpr size_t kMinText = 8;        // shorter texts have no criteria letter
constexpr size_t kMaxText = 511;      // longest unformatted text accepted
constexpr size_t kMaxLine = 512;      // longest stored line
constexpr char kTruncated[] = "####TRUNCATED####";
constexpr size_t kTruncatedLength = sizeof(kTruncated) - 1;

static_assert(kTruncatedLength == 17, "the truncation mark fills positions 495..511");
static_assert(kPrefixLength + kMaxLine < kWorkArea, "room for the formatter behind the prefix");

constexpr int kNoComponentBuffer = 0;

// Index of a criteria letter, -1 for any other character.
inline int criteria_index(char c) {
    switch (c) {
        case 'T': return 0;
        case 'F': return 1;
        case 'D': return 2;
        case 'L': return 3;
        default: return -1;
    }
}

// Format the line into msg: the first eight characters as they stand, the
// rest through the bounded formatter, so no format and no arguments can write
// past the work area.  Returns the line length, at most 512.
inline uint16_t format_line(char (&msg)[kWorkArea], const char *text, va_list vparms) {
    memcpy(msg, text, kPrefixLength);
    int n = myvsnprintf(msg + kPrefixLength, kWorkArea - kPrefixLength, text + kPrefixLength, vparms);
    if (n < 0) n = 0;
    if ((size_t)n > kWorkArea - kPrefixLength - 1) n = (int)(kWorkArea - kPrefixLength - 1);
    msg[kPrefixLength + (size_t)n] = '\0';
    size_t length = kPrefixLength + (size_t)n;
    if (length > kMaxLine) {
        memcpy(msg + kMaxLine - kTruncatedLength, kTruncated, kTruncatedLength);
        msg[kMaxLine] = '\0';
        length = strlen(msg);
    }
    return (uint16_t)length;
}

// The lock is held only for the ring copies.
inline int store_line(int iBufferID, const char *msg, uint16_t length, bool traceit, int32_t ulPID,
                      int32_t ulTID, uint64_t ulTime, uint64_t ulUsecs) {
    if (xtr_lock_buf_as(ulPID, ulTID) != 0) return 1;
    xtr_add_line(iBufferID, msg, length, traceit, ulPID, ulTID, ulTime, ulUsecs);
    xtr_unlock_buf_as(ulPID, ulTID);
    return 0;
}

// A continuous consumer that asked for priority is given the processor while
// it lags behind the selected writers -- as long as it is there to take it:
// past 100 unread lines (where the writers also start to wake it) each line
// asks consumer_watch.cpp whether the consumer is alive and still reading.
inline void throttle(bool traceit) {
    const PTRACE_HDR hdr = pxtr_hdr;
    if (traceit && hdr->cont != 0 && hdr->count > 100 && hdr->pid != 0 &&
        xtr_consumer_watch(hdr) && hdr->count > 200 && hdr->priority != 0) {
        sched_yield();
        if (hdr->count > 240) usleep(3000);
    }
}

}  // namespace

extern "C" {

void xtr_trace_cb_internal(int iBufferID, const char *text, va_list vparms) {
    if (!armed) {
        if (gl_arm_fail_seen) return;
        if (arm_trace() != 0) return;
    }
    const int saved_errno = errno;

    // A null text cannot be formatted; it is reported like any text too short
    // to carry a criteria letter (the formatter prints it as "[NULL]").
    const size_t n = text != nullptr ? strnlen(text, kMaxText + 1) : 0;
    if (n < kMinText) {
        xtr_trace("XTR    F:#### TRACE ENTRY [%s] TOO short ####", text);
        errno = saved_errno;
        return;
    }
    if (n > kMaxText) {
        xtr_trace("XTR    F:#### TRACE ENTRY TOO LONG ####:%s", text);
        errno = saved_errno;
        return;
    }
    const int c = criteria_index(text[7]);
    if (c < 0) {
        xtr_trace("XTR    F:#### INVALID TRACE CRITERIA [%c] in [%s] ####", text[7], text);
        errno = saved_errno;
        return;
    }

    const PTRACE_HDR hdr = pxtr_hdr;
    const bool traceit = hdr->trace_all[c] != 0 || pre_screen(text) != 0;

    uint64_t ulTime, ulUsecs;
    xtr_ts::stamp(&ulTime, &ulUsecs);
    const int32_t ulTID = xtr_gettid();
    const int32_t ulPID = xtr_getpid();

    char msg[kWorkArea];
    const uint16_t tmplength = format_line(msg, text, vparms);

    const bool stored =
        store_line(iBufferID, msg, tmplength, traceit, ulPID, ulTID, ulTime, ulUsecs) == 0;

    // Lines the lock refused (a signal handler of the thread holding it) are
    // reported after the first line the process manages to store again.
    if (stored && iLostSHMessages != 0) {
        const int32_t lost = __atomic_exchange_n(&iLostSHMessages, 0, __ATOMIC_RELAXED);
        if (lost != 0)
            xtr_trace("XTR    F:#### Possible loss of up to %d messages for this process, probably "
                      "due to the dispatching of a Signal Handler. ####",
                      lost);
    }

    throttle(traceit);
    errno = saved_errno;
}

/* The road of a finished line, shared with the byte dumps (dump.cpp). */

int xtr_criteria_index(char c) { return criteria_index(c); }

int xtr_store_line(int iBufferID, const char *msg, uint16_t length, int traceit, int32_t ulPID,
                   int32_t ulTID, uint64_t ulTime, uint64_t ulUsecs) {
    return store_line(iBufferID, msg, length, traceit != 0, ulPID, ulTID, ulTime, ulUsecs);
}

void xtr_throttle(int traceit) { throttle(traceit != 0); }

void xtr_trace(const char *text, ...) {
    va_list vparms;
    va_start(vparms, text);
    xtr_trace_cb_internal(kNoComponentBuffer, text, vparms);
    va_end(vparms);
}

void xtr_trace_cb(int iBufferID, const char *text, ...) {
    va_list vparms;
    va_start(vparms, text);
    xtr_trace_cb_internal(iBufferID, text, vparms);
    va_end(vparms);
}

}  // extern "C"
