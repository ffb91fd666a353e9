/*
 * fetch.cpp - reading trace entries back into a caller's buffer.
 *
 * xtr_fetch reads the main ring: the entries of all processes from the
 * oldest up to the caller's own newest entry (all of them when the caller has
 * none there).  xtr_fetch_pid_tid_clr_opt is the general reader behind four
 * public forms: the caller's private ring (when asked for its own process),
 * the main ring or a component ring, filtered by process and thread, and a
 * component ring can be emptied afterwards.
 *
 * Every entry becomes one line "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT text" and
 * its NUL; the lines stand back to back from the start of the zero-filled
 * buffer.  A line takes exactly the entry's length - 11 bytes, so the size
 * of the output is known from the entry lengths alone: a counting pass sums
 * it, and when it exceeds the buffer the oldest lines are dropped (the skip
 * rule) so that the newest lines that fit are kept, oldest first.  Only the
 * lines written are formatted.
 *
 * The whole fetch runs under the trace lock, so the ring cannot change
 * between the passes.  When the lock answers that the calling thread already
 * holds it (a signal handler interrupting its own thread's trace call), the
 * ring is read without the lock, which the interrupted holder keeps.
 *
 * Corrupt positions and entries are repaired in place as the walker finds
 * them (ring_walk.h) and reported on standard output; the fetch then goes on
 * with what the repaired ring holds.  Fetching consumes nothing: begin and
 * the consumer's mark stay where they are.
 */
#include <stdio.h>
#include <string.h>

#include "ring_walk.h"
#include "xtr_internal.h"

namespace {

constexpr uint32_t kLineShrink = 11;  // line with NUL = entry length - 11
constexpr size_t kHeadLength = 36;    // "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT "
constexpr SPRET kFailed = 2;

// The reports each family prints when it repairs a ring; every one is
// printed with (value, second value) and ignores what it does not show.
struct Reports {
    const char *bad_end;    // (end, capacity)
    const char *bad_begin;  // (begin, capacity)
    const char *bad_entry;  // (length, offset)
};
constexpr Reports kFetchReports = {"fetch: Invalid pxtr_hdr->end=%d\n",
                                   "fetch: Invalid pxtr_hdr->begin=%d\n",
                                   "fetch: Invalid p->length=%d + i=%d\n"};
constexpr Reports kGeneralReports = {"fetch_pid_tid: Invalid *puEnd=%d > uBufLen=%d\n",
                                     "fetch_pid_tid: Invalid *puBegin=%d > uBufLen=%d\n",
                                     "fetch_pid_tid: Invalid p->length=%d + i=%d\n"};

void report(const char *fmt, uint32_t a, uint32_t b) {
    printf(fmt, (int)a, (int)b);
    fflush(stdout);
}

// Which entries a fetch wants; pid and tid 0 match every entry.
struct Filter {
    uint64_t pid;
    uint64_t tid;
    bool wants(const TRACE_ENTRY *e) const {
        return (pid == 0 || e->pid == pid) && (tid == 0 || e->tid == tid);
    }
};

inline uint64_t widen(pid_t id) { return (uint64_t)(int64_t)id; }

// Write the last `width` digits of v (at most ten) right-aligned over the
// zeros of field.
void put_digits(char *field, size_t width, uint64_t v) {
    char digits[24];
    char *p = digits;
    putld(&p, (unsigned long)v);
    const size_t n = (size_t)(p - digits);
    const size_t take = n < width ? n : width;
    memcpy(field + width - take, p - take, take);
}

// Render the entry of len bytes as its line and NUL into out, which has room
// for len - 11 bytes: the template "0000000000.000000 %08lX:%08lX " filled
// with the formatter's digit emitters, then the text.  A text that another
// writer left longer than its entry allows is cut to that room.
void render_line(char *out, const TRACE_ENTRY *e, uint32_t len) {
    static constexpr char kTemplate[] = "0000000000.000000 ";
    char head[48];
    memcpy(head, kTemplate, sizeof kTemplate - 1);
    char *p = head + sizeof kTemplate - 1;
    putlhex(&p, (uint32_t)e->pid, 8);
    *p++ = ':';
    putlhex(&p, (uint32_t)e->tid, 8);
    *p++ = ' ';
    put_digits(head, 10, e->time);
    put_digits(head + 11, 6, e->usecs);
    memcpy(out, head, kHeadLength);
    uint32_t n = xtr_entry_text_length(e, len);
    if (n > len - XTR_ENTRY_OVERHEAD) n = len - XTR_ENTRY_OVERHEAD;
    memcpy(out + kHeadLength, e->msg, n);
    out[kHeadLength + n] = '\0';
}

// Validate a ring's positions as the fetch begins.
void check_positions(const XtrRing &r, const Reports &m) {
    uint32_t bad;
    if (xtr_ring_fix_end(r, &bad)) report(m.bad_end, bad, r.cap);
    if (xtr_ring_fix_begin(r, &bad)) report(m.bad_begin, bad, r.cap);
}

// One step of a walk, reporting a repair; false when the walk is over.
bool next_entry(XtrWalk *w, const Reports &m, PMSG *pe, uint32_t *plen) {
    uint32_t pos;
    const XtrStep s = xtr_walk_next(w, pe, &pos, plen);
    if (s == XTR_STEP_CORRUPT) report(m.bad_entry, *plen, pos);
    return s == XTR_STEP_ENTRY;
}

// What the counting pass found: the lines to write and the bytes they need.
struct Count {
    uint32_t lines;
    uint64_t size;
};

// Counting pass.  With own_pid set (xtr_fetch), only the entries up to and
// including the last one of that process count, when it has any.
Count count_lines(const XtrRing &r, const Reports &m, const Filter &f, uint64_t own_pid) {
    Count all = {0, 0}, own = {0, 0};
    XtrWalk w;
    xtr_walk_start(&w, r);
    PMSG e;
    uint32_t len;
    while (next_entry(&w, m, &e, &len)) {
        if (!f.wants(e)) continue;
        all.lines++;
        all.size += len - kLineShrink;
        if (own_pid != 0 && e->pid == own_pid) own = all;
    }
    return own.lines != 0 ? own : all;
}

// Skip and output: drop the oldest wanted lines while the rest do not fit,
// then render the following ones.  Returns the number of lines written.
uint32_t write_lines(const XtrRing &r, const Reports &m, const Filter &f, Count c, char *out,
                     uint32_t size) {
    uint64_t excess = c.size > size ? c.size - size : 0;
    uint32_t left = c.lines, written = 0;
    uint64_t at = 0;
    XtrWalk w;
    xtr_walk_start(&w, r);
    PMSG e;
    uint32_t len;
    while (left != 0 && next_entry(&w, m, &e, &len)) {
        if (!f.wants(e)) continue;
        const uint32_t line = len - kLineShrink;
        left--;
        if (excess != 0) {
            excess = line >= excess ? 0 : excess - line;
            continue;
        }
        if (at + line > size) break;  // cannot happen under the lock
        render_line(out + at, e, len);
        at += line;
        written++;
    }
    return written;
}

// Empty a component ring and zero its storage, whole at every instant: begin
// moves to end first (empty where it stands), the storage is zeroed behind
// no chain, then end moves to 0 across the zero word at the old end (still
// empty), and begin follows.
void clear_ring(const XtrRing &r) {
    *r.pbegin = *r.pend;
    XTR_RING_STORE_POINT();
    xtr_order_stores();
    memset(r.data, 0, r.cap + 2);
    XTR_RING_STORE_POINT();
    xtr_order_stores();
    *r.pend = 0;
    XTR_RING_STORE_POINT();
    *r.pbegin = 0;
    XTR_RING_STORE_POINT();
}

// The trace lock for the whole fetch.  rc 0: held, released at the end;
// 1: the calling thread holds it already, so read without it and leave it
// to that holder; negative: refused, the fetch fails.  No cancellation
// while it is held: the repair reports print.
struct Lock {
    XtrNoCancel no_cancel;
    int rc;
    Lock() : rc(xtr_lock_buf()) {}
    ~Lock() {
        if (rc == 0) xtr_unlock_buf();
    }
};

inline bool arm_if_needed() { return armed || arm_trace() == 0; }

}  // namespace

extern "C" {

int xtr_fetch(void *pbuffer, unsigned int num_traces, unsigned int line_length,
              unsigned int *num_fetched, SPRET *fun_rc_ptr) {
    if (!arm_if_needed()) return kFailed;
    if (fun_rc_ptr) *fun_rc_ptr = 0;
    unsigned int size = num_traces * line_length;  // taken modulo 2^32
    if (pbuffer == nullptr) size = 0;
    if (size != 0) memset(pbuffer, 0, size);
    if (num_fetched) *num_fetched = 0;

    Lock lock;
    if (lock.rc < 0) return kFailed;
    const XtrRing r = xtr_main_ring(pxtr_hdr);
    check_positions(r, kFetchReports);
    const Filter all = {0, 0};
    const Count c = count_lines(r, kFetchReports, all, widen(xtr_getpid()));
    const uint32_t n = write_lines(r, kFetchReports, all, c, static_cast<char *>(pbuffer), size);
    if (num_fetched) *num_fetched = n;
    return 0;
}

int xtr_fetch_pid_tid_clr_opt(void *pbuffer, unsigned int ulBufferSize, pid_t ulPid, pid_t ulTid,
                              int iBufferID, int clearOption, SPRET *fun_rc_ptr) {
    if (!arm_if_needed()) return kFailed;
    const bool component = iBufferID >= XTR_FIRST_COMPONENT_BUFFER &&
                           iBufferID < XTR_FIRST_COMPONENT_BUFFER + XTR_NUM_COMPONENT_BUFFERS;
    if (iBufferID != 0 && !component) {
        if (fun_rc_ptr) *fun_rc_ptr = kFailed;
        return kFailed;
    }
    if (fun_rc_ptr) *fun_rc_ptr = 0;
    if (pbuffer == nullptr) ulBufferSize = 0;
    if (ulBufferSize != 0) memset(pbuffer, 0, ulBufferSize);

    Lock lock;
    if (lock.rc < 0) return kFailed;
    XtrRing r;
    if (component)
        r = xtr_component_ring(pxtr_hdr, iBufferID);
    else if (ulPid == xtr_getpid())
        r = xtr_private_ring(&xtr_hdrP, XTR_PRIVATE_RING_SIZE);
    else
        r = xtr_main_ring(pxtr_hdr);
    check_positions(r, kGeneralReports);
    if (r.data && *r.pbegin != *r.pend) {
        const Filter f = {widen(ulPid), widen(ulTid)};
        const Count c = count_lines(r, kGeneralReports, f, 0);
        write_lines(r, kGeneralReports, f, c, static_cast<char *>(pbuffer), ulBufferSize);
    }
    if (clearOption != 0 && component && r.data) clear_ring(r);
    return 0;
}

int xtr_fetch_pid_tid_clr(void *pbuffer, unsigned int ulBufferSize, pid_t ulPid, pid_t ulTid,
                          int iBufferID, SPRET *fun_rc_ptr) {
    return xtr_fetch_pid_tid_clr_opt(pbuffer, ulBufferSize, ulPid, ulTid, iBufferID, 1, fun_rc_ptr);
}

int xtr_fetch_pid_tid(void *pbuffer, unsigned int ulBufferSize, pid_t ulPid, pid_t ulTid,
                      int iBufferID, SPRET *fun_rc_ptr) {
    return xtr_fetch_pid_tid_clr_opt(pbuffer, ulBufferSize, ulPid, ulTid, iBufferID, 0, fun_rc_ptr);
}

int xtr_fetch_tid(void *pbuffer, unsigned int ulBufferSize, SPRET *fun_rc_ptr) {
    if (!arm_if_needed()) return kFailed;
    return xtr_fetch_pid_tid(pbuffer, ulBufferSize, xtr_getpid(), xtr_gettid(), 0, fun_rc_ptr);
}

int xtr_fetch_pid(void *pbuffer, unsigned int ulBufferSize, SPRET *fun_rc_ptr) {
    if (!arm_if_needed()) return kFailed;
    return xtr_fetch_pid_tid(pbuffer, ulBufferSize, xtr_getpid(), 0, 0, fun_rc_ptr);
}

}  // extern "C"
