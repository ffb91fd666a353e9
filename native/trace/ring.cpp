/*
 * ring.cpp - the one routine that appends an entry to a ring, used by the
 * main ring in the shared block, the two component rings beside it and the
 * private ring of the process.
 *
 * Ring design
 * -----------
 * A ring is a byte array of capacity CAP (with two spare bytes behind it) and
 * two offsets: begin, the oldest entry kept, and end, where the next entry
 * goes.  Entries are packed byte after byte with no alignment: a 40-byte head
 * (length, pid, tid, time, usecs), the text and its NUL, and 7 bytes nobody
 * writes, so a text of n characters takes 48 + n bytes.  Readers walk the
 * chain from begin by each entry's length; a zero length at an offset other
 * than 0 is a wrap marker (continue at 0), a zero length at offset 0 ends the
 * chain.
 *
 * Invariants the writer keeps (and repairs when it finds them broken):
 *   - begin and end lie in 0..CAP; a larger value is reset to 0.
 *   - Every entry lies wholly inside the ring (offset + length <= CAP); an
 *     entry that would cross CAP is never split: a wrap marker is stored at
 *     end (the spare bytes make this possible even at end = CAP) and writing
 *     continues at 0.  A length word that would leave the ring is corrupt; it
 *     is zeroed and so becomes a wrap marker.
 *   - At least one byte stays free: an entry of length L goes at end only if
 *     end + L < CAP (end >= begin) or end + L < begin (end < begin), so
 *     begin = end always means empty.  Otherwise the oldest entries are
 *     dropped from begin, wrapping with it, until the entry fits.
 *   - Main ring only: oldest is the consumer's mark.  Dropping the entry at
 *     begin (or stepping begin over a wrap marker) while oldest stands there
 *     costs one lost_msg and moves oldest along (a corrupt length word, taken
 *     for a wrap marker, sends oldest to the begin kept); count counts
 *     appends, and a continuous consumer registered in pid is woken once
 *     count passes 100 -- unless this process judges it absent (dead, or
 *     not reading: consumer_watch.cpp).
 *
 * Every write runs under the trace lock, which serialises all threads of all
 * processes; nothing here allocates, sleeps (other than the consumer post) or
 * fails.  An entry that could never be placed (L >= CAP, or a length that
 * does not fit the 16-bit length word) is dropped rather than written.
 *
 * Crash consistency
 * -----------------
 * The lock is built so that its holder may die: the next waiter breaks it,
 * dumps the main ring to the first-failure file and writing goes on.  So at
 * every instant of a write, whatever the holder's death leaves must be whole:
 * the chain from the stored begin reaches the stored end by the ring rules,
 * every entry on it is complete (head, text, NUL), the main ring's oldest
 * lies on that chain (or at end), and lost_msg already counts what the
 * consumer lost when oldest last moved.  Only bytes off the chain are ever
 * overwritten, in this order:
 *
 *   1. Decide, reading only, what to drop and where the entry goes.  Wrap
 *      markers stored meanwhile go to the stored end, which no walk reads.
 *   2. Publish the drop: lost_msg, oldest, then begin.  Only now is a corrupt
 *      length word that was taken for a wrap marker zeroed: off the chain.
 *   3. Write the entry into the freed bytes (or behind end); 4. publish end.
 *
 * If every entry goes and the new one starts at 0, begin moves to the old end
 * (empty), end to 0 across the marker stored there (still empty), then begin
 * to 0; no instant shows begin at 0 with the old end.  Repairs of bad
 * positions are published at once, oldest before the position.
 *
 * All of this runs under the lock, so the danger is the holder's death, not
 * another writer.  A process dies between two instructions, and the stores it
 * has issued by then are not lost (its store buffer drains); x86-64 makes a
 * core's stores visible in program order (a string move's as a group), so the
 * order the compiler emits is the order a later reader finds.  Compiler
 * barriers between the steps (publish32) are all the ordering needed.  The
 * fast path -- the entry fits, nothing dropped -- stores the entry and end.
 *
 * XTR_RING_STORE_POINT() follows every store into a ring or its positions: a
 * test build defines it to look at the ring as a holder killed there would
 * leave it; in the library it is nothing.
 */
#include <stdio.h>
#include <string.h>

#include "xtr_internal.h"

namespace {

struct Ring {
    unsigned char *data;  // CAP + 2 bytes
    unsigned char *pbegin;  // 32-bit positions, not necessarily aligned
    unsigned char *pend;
    uint32_t cap;    // placement capacity
    uint32_t check;  // positions above this are out of range
};

inline uint32_t load32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void store32(unsigned char *p, uint32_t v) { memcpy(p, &v, sizeof v); }
inline uint16_t load16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void store16(unsigned char *p, uint16_t v) { memcpy(p, &v, sizeof v); }

/* One step of a change: the stores before it reach memory first, the stores
 * after it later (see "Crash consistency"). */
inline void publish32(unsigned char *p, uint32_t v) {
    xtr_order_stores();
    store32(p, v);
    XTR_RING_STORE_POINT();
    xtr_order_stores();
}
inline void zero16(unsigned char *p) {
    store16(p, 0);
    XTR_RING_STORE_POINT();
}

/* The main ring's extra bookkeeping, or nothing for the other rings.  The
 * consumer's mark and lost_msg are read only when entries are dropped
 * (start), followed in locals, and published with the drop. */
struct NoBook {
    void bad_end(uint32_t, uint32_t) {}
    void bad_begin(uint32_t) {}
    void start() {}
    void bad_length(uint32_t, uint32_t) {}
    void passed(uint32_t, uint32_t, uint32_t) {}
    uint32_t mark() const { return 0; }
    void publish(uint32_t) {}
    void publish_mark_at(uint32_t) {}
    void appended() {}
};

struct MainBook {
    PTRACE_HDR h;
    uint32_t oldest = 0;
    uint32_t lost = 0;

    explicit MainBook(PTRACE_HDR hdr) : h(hdr) {}
    /* Repairs of the positions: the mark moves first (it is published at
     * once, before the position it follows). */
    void bad_end(uint32_t end, uint32_t begin) {
        XtrNoCancel no_cancel;  // the trace lock is held
        printf("Trace: Invalid pxtr_hdr->end=%d\n", (int)end);
        fflush(stdout);
        h->oldest = begin;
        XTR_RING_STORE_POINT();
    }
    void bad_begin(uint32_t begin) {
        XtrNoCancel no_cancel;  // the trace lock is held
        printf("Trace: Invalid pxtr_hdr->begin=%d\n", (int)begin);
        fflush(stdout);
        h->oldest = 0;
        XTR_RING_STORE_POINT();
    }
    void start() {
        oldest = h->oldest;
        lost = h->lost_msg;
    }
    /* A corrupt length word is taken for a wrap marker, so begin goes to 0,
     * and the mark goes back to that begin: it stays on the chain the writer
     * keeps rather than on the zeroed word. */
    void bad_length(uint32_t begin, uint32_t length) {
        XtrNoCancel no_cancel;  // the trace lock is held
        printf("Trace: Invalid pxtr_hdr->begin=%d + p->length=%d\n", (int)begin, (int)length);
        fflush(stdout);
        oldest = 0;
    }
    /* One pass of the dropping loop: the consumer loses the entry (or the
     * wrap marker) at dropped if its mark stood there. */
    void passed(uint32_t dropped, uint32_t markBefore, uint32_t newBegin) {
        if (dropped == markBefore) {
            lost++;
            oldest = newBegin;
        }
    }
    uint32_t mark() const { return oldest; }
    /* Before begin moves: lost_msg, then the mark, at markAt (volatile
     * stores keep their order). */
    void publish(uint32_t markAt) {
        h->lost_msg = lost;
        XTR_RING_STORE_POINT();
        publish_mark_at(markAt);
    }
    void publish_mark_at(uint32_t markAt) {
        h->oldest = markAt;
        XTR_RING_STORE_POINT();
    }
    void appended() {
        h->count = h->count + 1;
        if (h->cont != 0 && h->count > 100) {
            if (h->pid != 0) {
                if (xtr_consumer_served(h)) xtrPostEventSem();
            } else {
                h->cont = 0;
                h->cont_running = 0;
            }
        }
    }
};

/* The head every ring gets for one line, computed once.  It is stored field
 * by field: assembling it in memory first and copying it as a block would make
 * the wide reads wait for the narrow writes that built it. */
struct Head {
    uint16_t length;
    uint64_t pid;
    uint64_t tid;
    uint64_t time;
    uint64_t usecs;
};

inline Head make_head(uint16_t txt_length, int32_t ulPID, int32_t ulTID, uint64_t ulTime,
                      uint64_t ulUsecs) {
    /* The length is checked by the writer before anything is stored. */
    return Head{(uint16_t)(txt_length + XTR_ENTRY_OVERHEAD), (uint64_t)(int64_t)ulPID,
                (uint64_t)(int64_t)ulTID, ulTime, ulUsecs};
}

inline void store64(unsigned char *p, uint64_t v) { memcpy(p, &v, sizeof v); }

inline void put_head(unsigned char *e, const Head &head) {
    store16(e + offsetof(TRACE_ENTRY, length), head.length);
    XTR_RING_STORE_POINT();
    store64(e + offsetof(TRACE_ENTRY, pid), head.pid);
    XTR_RING_STORE_POINT();
    store64(e + offsetof(TRACE_ENTRY, tid), head.tid);
    XTR_RING_STORE_POINT();
    store64(e + offsetof(TRACE_ENTRY, time), head.time);
    XTR_RING_STORE_POINT();
    store64(e + offsetof(TRACE_ENTRY, usecs), head.usecs);
    XTR_RING_STORE_POINT();
}

/* Trace lines are short: two overlapping fixed-size moves copy them without
 * a call into the C library. */
inline void copy_text(unsigned char *d, const char *s, size_t n) {
    if (n >= 16) {
        if (n > 32) {
            memcpy(d, s, n);
            return;
        }
        memcpy(d, s, 16);
        memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        memcpy(d, s, 8);
        memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        memcpy(d, s, 4);
        memcpy(d + n - 4, s + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = (unsigned char)s[i];
    }
}

constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

// Inlined into each writer: the call and its arguments cost about as much as
// the append itself.  The stores go in the order the file's head explains.
template <class Book>
__attribute__((always_inline)) inline void ring_write(const Ring &r, Book &book, const Head &head,
                                                      const char *msg, uint16_t txt_length) {
    const uint32_t cap = r.cap;
    const uint32_t L = (uint32_t)txt_length + XTR_ENTRY_OVERHEAD;
    if (L >= cap || L > 0xFFFF) return;

    uint32_t begin = load32(r.pbegin);
    uint32_t end = load32(r.pend);
    if (__builtin_expect(end > r.check, 0)) {
        book.bad_end(end, begin);
        end = 0;
        publish32(r.pend, end);
    }
    if (__builtin_expect(begin > r.check, 0)) {
        book.bad_begin(begin);
        begin = 0;
        publish32(r.pbegin, begin);
    }

    // Where the entry goes: end, unless the ring has to wrap first.
    uint32_t at = end;
    const bool fits = end < begin ? L < begin - end : L < cap - end;
    if (!fits) {
        book.start();
        /* Corrupt length words taken for wrap marks; they lie on the chain
         * until the drop is published.  A write meets at most two: one
         * before the wrap, one after it, then it leaves. */
        uint32_t corrupt0 = kNoPosition, corrupt1 = kNoPosition;
        /* at is also the low mark below which nothing is dropped; wrap
         * markers go to the stored end, which no walk reads. */
        at = end < begin ? end : 0;
        if (at == 0) zero16(r.data + end);
        /* begin >= at holds throughout: begin only moves up, except to 0 at
         * a wrap marker, where at becomes 0 too unless the loop is left. */
        while (L >= begin - at) {
            const uint32_t dropped = begin;
            const uint32_t markBefore = book.mark();
            uint32_t length = load16(r.data + begin);
            if (begin + length > cap) {
                /* A broken chain may lead back to a word already taken for
                 * a marker (it is zeroed only later): no second report. */
                if (begin != corrupt0) {
                    book.bad_length(begin, length);
                    (corrupt0 == kNoPosition ? corrupt0 : corrupt1) = begin;
                }
                length = 0;
            }
            bool leave = false;
            if (length != 0) {
                begin += length;
            } else {
                begin = 0;
                if (L < cap - at) {
                    leave = true;
                } else {
                    zero16(r.data + at);  // at is the stored end here
                    at = 0;
                }
            }
            book.passed(dropped, markBefore, begin);
            if (leave) break;
        }

        if (__builtin_expect(begin == 0 && at == 0 && end != 0, 0)) {
            /* Every entry dropped: empty the ring where it stands, carry the
             * empty ring across the marker at end to 0, then write at 0. */
            book.publish(end);
            publish32(r.pbegin, end);
            publish32(r.pend, 0);
            book.publish_mark_at(0);
            publish32(r.pbegin, 0);
        } else {
            book.publish(book.mark());
            publish32(r.pbegin, begin);
        }
        if (__builtin_expect(corrupt0 != kNoPosition, 0)) {
            zero16(r.data + corrupt0);
            if (corrupt1 != kNoPosition) zero16(r.data + corrupt1);
        }
    }

    unsigned char *e = r.data + at;
    put_head(e, head);
    copy_text(e + XTR_ENTRY_HEAD, msg, txt_length);
    XTR_RING_STORE_POINT();
    e[XTR_ENTRY_HEAD + txt_length] = '\0';
    XTR_RING_STORE_POINT();
    publish32(r.pend, at + L);
    book.appended();
}

/* The writers are inlined into xtr_add_line too: one call for three rings. */
__attribute__((always_inline)) inline void write_main(PTRACE_HDR h, const Head &head,
                                                      const char *msg, uint16_t txt_length) {
    Ring r{h->pbuffer, (unsigned char *)&h->begin, (unsigned char *)&h->end, XTR_MAIN_RING_SIZE,
           XTR_MAIN_RING_SIZE};
    MainBook book(h);
    ring_write(r, book, head, msg, txt_length);
}

__attribute__((always_inline)) inline void write_component(PTRACE_HDR h, int32_t iBufferID,
                                                           const Head &head, const char *msg,
                                                           uint16_t txt_length) {
    const int32_t i = iBufferID - XTR_FIRST_COMPONENT_BUFFER;
    if (i < 0 || i >= XTR_NUM_COMPONENT_BUFFERS) return;
    const uint32_t cap = componentBufferSizes[i];
    const uint32_t off = h->component_buffer_offsets[i];
    /* The offset comes from shared memory: a damaged one must not send the
     * write outside the block.  (The last ring's two spare bytes lie in the
     * header's trailing padding.) */
    if (offsetof(TRACE_HDR, component_buffers) + (uint64_t)off +
            sizeof(XTR_COMPONENT_BUFFER_FIXED_PART) + cap + 2 >
        sizeof(TRACE_HDR))
        return;
    unsigned char *fixed = h->component_buffers + off;
    Ring r{fixed + sizeof(XTR_COMPONENT_BUFFER_FIXED_PART),
           fixed + offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, begin),
           fixed + offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, end), cap, cap};
    NoBook book;
    ring_write(r, book, head, msg, txt_length);
}

__attribute__((always_inline)) inline void write_private(volatile TRACE_P_HDR *pxtr_hdrP,
                                                         int32_t iBufferSize, const Head &head,
                                                         const char *msg, uint16_t txt_length) {
    /* The storage behind the ring is fixed; neither the size passed nor the
     * length field may carry a position beyond it. */
    uint32_t cap = (uint32_t)iBufferSize;
    if (cap > XTR_PRIVATE_RING_SIZE) cap = XTR_PRIVATE_RING_SIZE;
    uint32_t check = pxtr_hdrP->length;
    if (check > cap) check = cap;
    TRACE_P_HDR *p = (TRACE_P_HDR *)pxtr_hdrP;
    Ring r{p->pbuffer, (unsigned char *)&p->begin, (unsigned char *)&p->end, cap, check};
    NoBook book;
    ring_write(r, book, head, msg, txt_length);
}

}  // namespace

extern "C" {

void xtr_add_entry(const char *msg, uint16_t txt_length, int32_t ulPID, int32_t ulTID,
                   uint64_t ulTime, uint64_t ulUsecs) {
    PTRACE_HDR h = pxtr_hdr;
    if (!h || !msg) return;
    write_main(h, make_head(txt_length, ulPID, ulTID, ulTime, ulUsecs), msg, txt_length);
}

void xtr_add_entry_cb(int32_t iBufferID, const char *msg, uint16_t txt_length, int32_t ulPID,
                      int32_t ulTID, uint64_t ulTime, uint64_t ulUsecs) {
    PTRACE_HDR h = pxtr_hdr;
    if (!h || !msg) return;
    write_component(h, iBufferID, make_head(txt_length, ulPID, ulTID, ulTime, ulUsecs), msg,
                    txt_length);
}

void xtr_add_entryP(volatile TRACE_P_HDR *pxtr_hdrP, int32_t iBufferSize, const char *msg,
                    uint16_t txt_length, int32_t ulPID, int32_t ulTID, uint64_t ulTime,
                    uint64_t ulUsecs) {
    if (!pxtr_hdrP || !msg || iBufferSize <= 0) return;
    write_private(pxtr_hdrP, iBufferSize, make_head(txt_length, ulPID, ulTID, ulTime, ulUsecs),
                  msg, txt_length);
}

void xtr_add_line(int32_t iBufferID, const char *msg, uint16_t txt_length, int traceit,
                  int32_t ulPID, int32_t ulTID, uint64_t ulTime, uint64_t ulUsecs) {
    if (!msg) return;
    const Head head = make_head(txt_length, ulPID, ulTID, ulTime, ulUsecs);
    write_private(&xtr_hdrP, XTR_PRIVATE_RING_SIZE, head, msg, txt_length);
    PTRACE_HDR h = pxtr_hdr;
    if (!h) return;
    if (iBufferID >= XTR_FIRST_COMPONENT_BUFFER &&
        iBufferID < XTR_FIRST_COMPONENT_BUFFER + XTR_NUM_COMPONENT_BUFFERS)
        write_component(h, iBufferID, head, msg, txt_length);
    if (traceit) write_main(h, head, msg, txt_length);
}

}  // extern "C"
