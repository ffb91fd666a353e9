/*
 * reader_snapshot.cpp - a consistent picture of one ring: its bytes and
 * positions copied, then the copy walked.
 *
 * Under the trace lock a snapshot does nothing but read the positions and
 * memcpy the part of the storage that holds the chain (from begin, or the
 * consumer's mark, up to end; all of it when a position is out of range), so
 * writers wait for no longer than the copy.  Everything else happens on the
 * private copy afterwards, with the facility's one walker: bounded to one
 * pass, every length checked, and where the chain breaks the *copy* is cut
 * there, so the entries before the damage are shown and the block itself is
 * never repaired or changed.  The copy starts zeroed, so bytes that were not
 * copied read as the end of a chain, never as stale entries.
 *
 * Without the lock (a reader that may not or could not take it) the ring is
 * copied as it stands and the positions are read again after the copy; while
 * they keep moving the copy is retried a few times, and a ring that never
 * holds still is marked UNSTABLE: what it shows may be torn, and the walker
 * still keeps every step inside the copy.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reader_internal.h"

namespace {

constexpr int kStableTries = 4;

uint32_t max_records(uint32_t cap) { return cap / XTR_ENTRY_OVERHEAD + 2; }

struct Positions {
    uint32_t begin, end, oldest, count, lost;
    bool operator==(const Positions &o) const {
        return begin == o.begin && end == o.end && oldest == o.oldest && count == o.count &&
               lost == o.lost;
    }
};

Positions read_positions(const XtrRing &live, PTRACE_HDR h, bool main) {
    Positions p = {*live.pbegin, *live.pend, 0, 0, 0};
    if (main) {
        p.oldest = h->oldest;
        p.count = h->count;
        p.lost = h->lost_msg;
    }
    return p;
}

}  // namespace

int xtr_reader_ring(const xtr_attachment *a, int ring, XtrRing *r) {
    if (ring == XTR_RING_MAIN) {
        *r = xtr_main_ring(a->hdr);
        return XTR_READ_OK;
    }
    if (ring < XTR_FIRST_COMPONENT_BUFFER ||
        ring >= XTR_FIRST_COMPONENT_BUFFER + XTR_NUM_COMPONENT_BUFFERS)
        return XTR_READ_INVALID;
    *r = xtr_component_ring(a->hdr, ring);
    return r->data ? XTR_READ_OK : XTR_READ_NOT_TRACE;
}

bool xtr_component_eyecatcher_ok(const XtrRing &live, int ring) {
    char want[16] = {};
    snprintf(want, sizeof want, "TRACE BUF %d", ring);
    const unsigned char *fixed = live.data - sizeof(XTR_COMPONENT_BUFFER_FIXED_PART);
    return memcmp(fixed + offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, pszEyeCatcher), want,
                  sizeof want) == 0;
}

bool xtr_snapshot_alloc(xtr_snapshot *s, int ring, uint32_t cap) {
    memset(s, 0, sizeof *s);
    s->ring = ring;
    s->capacity = cap;
    s->copy = static_cast<unsigned char *>(calloc(1, (size_t)cap + 2));
    s->records = static_cast<xtr_record *>(malloc(sizeof(xtr_record) * max_records(cap)));
    if (s->copy && s->records) {
        // Touched now, so that copying under the lock takes no page faults.
        memset(s->copy, 0, (size_t)cap + 2);
        return true;
    }
    xtr_snapshot_free(s);
    return false;
}

void xtr_copy_span(const unsigned char *src, unsigned char *copy, uint32_t cap, uint32_t from,
                   uint32_t end) {
    if (from <= end) {
        memcpy(copy + from, src + from, end - from);
    } else {
        // The chain runs to a wrap marker at or before cap (the two spare
        // bytes hold one at cap), then from 0 to end.
        memcpy(copy + from, src + from, (size_t)cap + 2 - from);
        memcpy(copy, src, end);
    }
}

void xtr_clear_span(unsigned char *copy, uint32_t cap, uint32_t from, uint32_t end) {
    if (from <= end) {
        memset(copy + from, 0, end - from);
    } else {
        memset(copy + from, 0, (size_t)cap + 2 - from);
        memset(copy, 0, end);
    }
}

void xtr_snapshot_copy(xtr_snapshot *s, const XtrRing &live, PTRACE_HDR h) {
    const bool main = s->ring == XTR_RING_MAIN;
    const Positions p = read_positions(live, h, main);
    s->begin = p.begin;
    s->end = p.end;
    s->oldest = p.oldest;
    s->count = p.count;
    s->lost_msg = p.lost;
    if (p.begin > s->capacity || p.end > s->capacity)
        memcpy(s->copy, live.data, (size_t)s->capacity + 2);
    else
        xtr_copy_span(live.data, s->copy, s->capacity, p.begin, p.end);
}

void xtr_snapshot_walk(xtr_snapshot *s, uint32_t from, bool check_oldest) {
    const uint32_t cap = s->capacity;
    // Positions of the copy; the walker may move them, never s's own.
    uint32_t begin = from, end = s->end, oldest = s->oldest;
    xtr_pos_t pb = begin, pe = end, po = oldest;
    const XtrRing ring = {s->copy, cap, &pb, &pe, check_oldest ? &po : nullptr};
    uint32_t bad;
    if (xtr_ring_fix_end(ring, &bad)) {
        s->damage |= XTR_DAMAGE_END;
        s->bad_end = bad;
    }
    if (xtr_ring_fix_begin(ring, &bad)) {
        s->damage |= XTR_DAMAGE_BEGIN;
        s->bad_begin = bad;
    }
    // The mark is on the chain when it names an entry, a wrap marker the
    // chain passes, or end.
    bool mark_found = !check_oldest || oldest == pb;
    uint32_t expect = pb;
    s->n = 0;
    s->bytes = 0;
    XtrWalk w;
    xtr_walk_start(&w, ring);
    const uint32_t most = max_records(cap);
    for (;;) {
        PMSG e;
        uint32_t pos, len;
        const XtrStep step = xtr_walk_next(&w, &e, &pos, &len);
        if (step == XTR_STEP_CORRUPT) {
            s->damage |= XTR_DAMAGE_CHAIN;
            s->cut_offset = pos;
            s->cut_length = len;
            break;
        }
        if (step == XTR_STEP_END || s->n >= most) break;
        if (oldest == pos || oldest == expect) mark_found = true;
        expect = pos + len;
        xtr_record &r = s->records[s->n++];
        r.pid = e->pid;
        r.tid = e->tid;
        r.time = e->time;
        r.usecs = e->usecs;
        r.text = e->msg;
        // As the fetch renders it: the text up to its NUL, and never more
        // than the entry's length allows for (len - 48).
        uint32_t n = xtr_entry_text_length(e, len);
        if (n > len - XTR_ENTRY_OVERHEAD) n = len - XTR_ENTRY_OVERHEAD;
        r.text_length = n;
        r.offset = pos;
        r.length = len;
        s->bytes += len;
    }
    if (oldest == expect || oldest == end) mark_found = true;
    // Behind other damage the mark cannot be judged.
    const int unsure = XTR_DAMAGE_BEGIN | XTR_DAMAGE_END | XTR_DAMAGE_CHAIN | XTR_DAMAGE_UNSTABLE;
    if (!mark_found && !(s->damage & unsure)) s->damage |= XTR_DAMAGE_OLDEST;
}

extern "C" {

int xtr_snapshot_take(xtr_attachment *a, int ring, int lock_timeout_ms, xtr_snapshot *s) {
    if (!a || !a->hdr || !s) return XTR_READ_INVALID;
    memset(s, 0, sizeof *s);
    XtrRing live;
    const int rc = xtr_reader_ring(a, ring, &live);
    if (rc != XTR_READ_OK) {
        s->ring = ring;
        if (rc == XTR_READ_NOT_TRACE) s->damage = XTR_DAMAGE_LOCATION;
        return rc;
    }
    if (!xtr_snapshot_alloc(s, ring, live.cap)) return XTR_READ_SYSTEM;
    PTRACE_HDR h = a->hdr;
    const bool main = ring == XTR_RING_MAIN;

    // A timeout of 0 asks for no lock at all (status looks without taking it).
    const int lrc = lock_timeout_ms > 0 ? xtr_reader_lock(a, lock_timeout_ms) : XTR_READ_OK;
    if (lock_timeout_ms > 0 && lrc == XTR_READ_OK) {
        xtr_snapshot_copy(s, live, h);
        xtr_reader_unlock(a);
        s->locked = 1;
    } else {
        s->lock_result = lrc;
        bool stable = false;
        for (int i = 0; i < kStableTries && !stable; ++i) {
            if (i) memset(s->copy, 0, (size_t)live.cap + 2);
            xtr_snapshot_copy(s, live, h);
            const Positions before = {s->begin, s->end, s->oldest, s->count, s->lost_msg};
            stable = read_positions(live, h, main) == before;
        }
        if (!stable) s->damage |= XTR_DAMAGE_UNSTABLE;
    }
    if (!main && !xtr_component_eyecatcher_ok(live, ring)) s->damage |= XTR_DAMAGE_EYECATCHER;
    xtr_snapshot_walk(s, s->begin, main);
    return XTR_READ_OK;
}

void xtr_snapshot_free(xtr_snapshot *s) {
    if (!s) return;
    free(s->copy);
    free(s->records);
    s->copy = nullptr;
    s->records = nullptr;
    s->n = 0;
}

int xtr_snapshot_problems(const xtr_snapshot *s, char (*out)[XTR_PROBLEM_LEN], int max) {
    if (!s || !out) return 0;
    char name[16];
    if (s->ring == XTR_RING_MAIN)
        snprintf(name, sizeof name, "main ring");
    else
        snprintf(name, sizeof name, "ring %d", s->ring);
    int n = 0;
    auto add = [&](const char *fmt, unsigned a, unsigned b) {
        if (n >= max) return;
        int k = snprintf(out[n], XTR_PROBLEM_LEN, "%s: ", name);
        snprintf(out[n] + k, XTR_PROBLEM_LEN - (size_t)k, fmt, a, b);
        n++;
    };
    const int d = s->damage;
    if (d & XTR_DAMAGE_LOCATION) add("its offset places it outside the block; nothing can be read", 0, 0);
    if (d & XTR_DAMAGE_EYECATCHER) add("its eyecatcher is not \"TRACE BUF %u\"", (unsigned)s->ring, 0);
    if (d & XTR_DAMAGE_BEGIN) add("begin %u lies beyond the capacity %u", s->bad_begin, s->capacity);
    if (d & XTR_DAMAGE_END) add("end %u lies beyond the capacity %u", s->bad_end, s->capacity);
    if (d & XTR_DAMAGE_CHAIN)
        add("the entry chain breaks at offset %u (length word %u); what lies behind it cannot be read",
            s->cut_offset, s->cut_length);
    if (d & XTR_DAMAGE_OLDEST) add("the consumer mark oldest %u is not on the entry chain", s->oldest, 0);
    if (d & XTR_DAMAGE_UNSTABLE)
        add("the ring kept changing while it was copied without the lock; entries may be torn", 0, 0);
    return n;
}

}  // extern "C"
