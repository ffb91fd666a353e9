/*
 * component_dump.cpp - xtr_dump_component_buffer: every entry of component
 * ring 98 or 99 printed to standard output, oldest first, one line each, with
 * the time as seconds since the Epoch or as local date and time.
 *
 * Unlike the fetches it prints the whole ring with no filter, and it takes no
 * lock: it is a diagnostic tool that must work even while the lock is stuck.
 * Writers may append while it prints, so what it shows can be torn, but the
 * ring walker keeps every read inside the ring whatever the ring holds, and
 * a corrupt ring is repaired in place as it is met.
 */
#include <stdio.h>
#include <time.h>

#include "ring_walk.h"
#include "xtr_internal.h"

namespace {

constexpr int kFailed = 2;
constexpr unsigned int kLocalTimeFormat = 1;

void print_entry(const TRACE_ENTRY *e, uint32_t len, unsigned int uiFormat) {
    const int n = (int)xtr_entry_text_length(e, len);
    if (uiFormat == kLocalTimeFormat) {
        char when[20] = {0};
        const time_t t = (time_t)e->time;
        struct tm tm;
        if (localtime_r(&t, &tm) != nullptr) strftime(when, sizeof when, "%F@%T", &tm);
        printf("%19s.%06lu %08lX:%08lX %.*s\n", when, (unsigned long)e->usecs,
               (unsigned long)e->pid, (unsigned long)e->tid, n, e->msg);
    } else {
        printf("%010lu.%06lu %08lX:%08lX %.*s\n", (unsigned long)e->time,
               (unsigned long)e->usecs, (unsigned long)e->pid, (unsigned long)e->tid, n, e->msg);
    }
}

}  // namespace

extern "C" int xtr_dump_component_buffer(int iBufferID, unsigned int uiFormat) {
    if (iBufferID < XTR_FIRST_COMPONENT_BUFFER ||
        iBufferID >= XTR_FIRST_COMPONENT_BUFFER + XTR_NUM_COMPONENT_BUFFERS) {
        printf("Invalid component buffer ID=%d specified. Must be in range of %d <= x <= %d\n",
               iBufferID, XTR_FIRST_COMPONENT_BUFFER,
               XTR_FIRST_COMPONENT_BUFFER + XTR_NUM_COMPONENT_BUFFERS - 1);
        fflush(stdout);
        return kFailed;
    }
    // The rings are reached through the attachment, which arming makes.
    if (!armed && arm_trace() != 0) return kFailed;

    const XtrRing r = xtr_component_ring(pxtr_hdr, iBufferID);
    const int cap = (int)r.cap;
    uint32_t bad;
    if (xtr_ring_fix_end(r, &bad)) {
        printf("Corrupt buffer %d. Invalid end=%d (greater than max size %d)\n", iBufferID,
               (int)bad, cap);
        fflush(stdout);
    }
    if (xtr_ring_fix_begin(r, &bad)) {
        printf("Corrupt buffer %d. Invalid begin=%d (greater than max size %d)\n", iBufferID,
               (int)bad, cap);
        fflush(stdout);
    }

    // localtime_r, unlike localtime, need not look at the zone again once it
    // has been read: take up the zone the program has set by now.
    if (uiFormat == kLocalTimeFormat) tzset();

    XtrWalk w;
    xtr_walk_start(&w, r);
    PMSG e;
    uint32_t pos, len;
    XtrStep s;
    while ((s = xtr_walk_next(&w, &e, &pos, &len)) == XTR_STEP_ENTRY) print_entry(e, len, uiFormat);
    if (s == XTR_STEP_CORRUPT) {
        printf("Corrupt buffer %d. Invalid msg length=%d + i=%d (greater than max size %d)\n",
               iBufferID, (int)len, (int)pos, cap);
        fflush(stdout);
    }
    return 0;
}
