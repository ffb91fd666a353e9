/*
 * reader_criteria.cpp - steering the block from outside: editing the
 * criteria templates and emptying a component ring.
 *
 * A template edit is followed at once by the rebuild of the control data
 * that the writers consult (xtr_build_control_information's work, on the
 * reader's own attachment).  Writers read the criteria without the lock and
 * accept a line judged by half-rebuilt data, so an edit takes the lock only
 * to keep two editors apart, and goes ahead without it when it cannot be had
 * in time.  Clearing a ring changes what writers change, so it happens only
 * under the lock, and only to a ring found where the layout puts it: the
 * header's ring offsets are as writable as the rest of the block, and a
 * clear that trusted them could be sent to wipe another ring.
 */
#include <stdio.h>
#include <string.h>

#include "reader_internal.h"
#include "xtr_internal.h"

namespace {

constexpr char kLetters[] = "TFDL";
constexpr size_t kPatternMax = 7;

int letter_index(char c) {
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    const char *p = strchr(kLetters, c);
    return c != '\0' && p ? (int)(p - kLetters) : -1;
}

/* Mark the letters of text with mark in crit; false on a letter that is not
 * one of TFDL or already marked. */
bool mark_letters(const char *text, char mark, char crit[XTR_NUM_CRITERIA]) {
    for (const char *p = text ? text : ""; *p; ++p) {
        const int i = letter_index(*p);
        if (i < 0 || (crit[i] != ' ' && crit[i] != mark)) return false;
        crit[i] = mark;
    }
    return true;
}

bool valid_pattern(const char *pattern) {
    if (!pattern) return false;
    const size_t n = strlen(pattern);
    if (n == 0 || n > kPatternMax) return false;
    for (size_t i = 0; i < n; ++i)
        if (pattern[i] <= ' ' || pattern[i] > '~') return false;
    return true;
}

bool writable(const xtr_attachment *a) { return a && a->hdr && a->writable; }

/* Run edit on the header under the lock when it can be had, then rebuild. */
template <class Edit>
int edit_criteria(xtr_attachment *a, int lock_timeout_ms, int *locked, Edit edit) {
    const int rc = xtr_reader_lock(a, lock_timeout_ms);
    if (rc == XTR_READ_INTERRUPTED) return rc;
    edit(a->hdr);
    xtr_build_control_hdr(a->hdr);
    if (rc == XTR_READ_OK) xtr_reader_unlock(a);
    if (locked) *locked = rc == XTR_READ_OK;
    return XTR_READ_OK;
}

}  // namespace

extern "C" {

int xtr_criteria_set(xtr_attachment *a, int index, const char *pattern, const char *include,
                     const char *exclude, uint64_t pid, uint64_t tid, int lock_timeout_ms,
                     int *locked) {
    if (locked) *locked = 0;
    if (index < 0 || index >= XTR_NUM_TEMPLATES || !valid_pattern(pattern)) return XTR_READ_INVALID;
    char crit[XTR_NUM_CRITERIA];
    memset(crit, ' ', sizeof crit);
    if (!mark_letters(include, '+', crit) || !mark_letters(exclude, '-', crit))
        return XTR_READ_INVALID;
    if (!a || !a->hdr) return XTR_READ_INVALID;
    if (!writable(a)) return XTR_READ_DENIED;
    return edit_criteria(a, lock_timeout_ms, locked, [&](PTRACE_HDR h) {
        TEMPLATE &t = h->template_[index];
        t.pid = pid;
        t.tid = tid;
        memset(t.tc, ' ', sizeof t.tc);
        memcpy(t.tc, pattern, strlen(pattern));
        memcpy(t.criteria, crit, sizeof t.criteria);
    });
}

int xtr_criteria_clear(xtr_attachment *a, int index, int lock_timeout_ms, int *locked) {
    if (locked) *locked = 0;
    if (index < 0 || index >= XTR_NUM_TEMPLATES || !a || !a->hdr) return XTR_READ_INVALID;
    if (!writable(a)) return XTR_READ_DENIED;
    return edit_criteria(a, lock_timeout_ms, locked, [&](PTRACE_HDR h) {
        TEMPLATE &t = h->template_[index];
        t.pid = 0;
        t.tid = 0;
        memset(t.tc, ' ', sizeof t.tc);
        memset(t.criteria, ' ', sizeof t.criteria);
    });
}

int xtr_criteria_reset(xtr_attachment *a, int lock_timeout_ms, int *locked) {
    if (locked) *locked = 0;
    if (!a || !a->hdr) return XTR_READ_INVALID;
    if (!writable(a)) return XTR_READ_DENIED;
    return edit_criteria(a, lock_timeout_ms, locked, xtr_write_default_templates);
}

int xtr_ring_check(const xtr_attachment *a, int ring, char why[XTR_PROBLEM_LEN]) {
    char scratch[XTR_PROBLEM_LEN];
    if (!why) why = scratch;
    why[0] = '\0';
    const int i = ring - XTR_FIRST_COMPONENT_BUFFER;
    if (!a || !a->hdr || i < 0 || i >= XTR_NUM_COMPONENT_BUFFERS) return XTR_READ_INVALID;
    // Where the layout puts the ring: the rings before it, each a fixed part,
    // its storage and two spare bytes.
    uint32_t expected = 0;
    for (int j = 0; j < i; ++j)
        expected += (uint32_t)sizeof(XTR_COMPONENT_BUFFER_FIXED_PART) + componentBufferSizes[j] + 2;
    const uint32_t offset = a->hdr->component_buffer_offsets[i];
    if (offset != expected) {
        snprintf(why, XTR_PROBLEM_LEN,
                 "the block places ring %d at offset %u, where the layout puts it at %u", ring,
                 offset, expected);
        return XTR_READ_NOT_TRACE;
    }
    XtrRing live;
    if (xtr_reader_ring(a, ring, &live) != XTR_READ_OK) {
        snprintf(why, XTR_PROBLEM_LEN, "ring %d lies outside the block", ring);
        return XTR_READ_NOT_TRACE;
    }
    if (!xtr_component_eyecatcher_ok(live, ring)) {
        snprintf(why, XTR_PROBLEM_LEN, "the ring at ring %d's place lacks its eyecatcher \"TRACE BUF %d\"",
                 ring, ring);
        return XTR_READ_NOT_TRACE;
    }
    const unsigned char *fixed = live.data - sizeof(XTR_COMPONENT_BUFFER_FIXED_PART);
    uint32_t length;
    memcpy(&length, fixed + offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, length), sizeof length);
    if (length != live.cap) {
        snprintf(why, XTR_PROBLEM_LEN, "ring %d records a length of %u bytes, not its %u", ring,
                 length, live.cap);
        return XTR_READ_NOT_TRACE;
    }
    return XTR_READ_OK;
}

int xtr_ring_clear(xtr_attachment *a, int ring, int lock_timeout_ms) {
    if (!a || !a->hdr || ring == XTR_RING_MAIN) return XTR_READ_INVALID;
    XtrRing live;
    const int lrc = xtr_reader_ring(a, ring, &live);
    if (lrc != XTR_READ_OK) return lrc;
    if (!writable(a)) return XTR_READ_DENIED;
    const int rc = xtr_reader_lock(a, lock_timeout_ms);
    if (rc != XTR_READ_OK) return rc;
    // Checked under the lock, so that it holds for the clear.
    if (xtr_ring_check(a, ring, nullptr) != XTR_READ_OK) {
        xtr_reader_unlock(a);
        return XTR_READ_NOT_TRACE;
    }
    // Empty first (end = begin), then zeroed, then back to 0: a holder that
    // dies at any point leaves a ring that walks soundly.
    *live.pend = *live.pbegin;
    memset(live.data, 0, (size_t)live.cap + 2);
    *live.pend = 0;
    *live.pbegin = 0;
    xtr_reader_unlock(a);
    return XTR_READ_OK;
}

}  // extern "C"
