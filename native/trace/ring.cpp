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
 *     costs one lost_msg and moves oldest along; count counts appends, and a
 *     continuous consumer registered in pid is woken once count passes 100.
 *
 * Every write runs under the trace lock, which serialises all threads of all
 * processes, so the positions are read once into locals and stored back at
 * the end; nothing here allocates, sleeps (other than the consumer post) or
 * fails.  An entry that could never be placed (L >= CAP, or a length that
 * does not fit the 16-bit length word) is dropped rather than written.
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

/* The main ring's extra bookkeeping, or nothing for the other rings. */
struct NoBook {
    void bad_end(uint32_t, uint32_t) {}
    void bad_begin(uint32_t) {}
    void bad_length(uint32_t, uint32_t) {}
    void passed(uint32_t, uint32_t, uint32_t) {}
    void appended() {}
    uint32_t mark() const { return 0; }
};

struct MainBook {
    PTRACE_HDR h;
    uint32_t oldest;
    uint32_t lost;

    explicit MainBook(PTRACE_HDR hdr) : h(hdr), oldest(hdr->oldest), lost(hdr->lost_msg) {}
    void bad_end(uint32_t end, uint32_t begin) {
        printf("Trace: Invalid pxtr_hdr->end=%d\n", (int)end);
        fflush(stdout);
        oldest = begin;
    }
    void bad_begin(uint32_t begin) {
        printf("Trace: Invalid pxtr_hdr->begin=%d\n", (int)begin);
        fflush(stdout);
        oldest = 0;
    }
    void bad_length(uint32_t begin, uint32_t length) {
        printf("Trace: Invalid pxtr_hdr->begin=%d + p->length=%d\n", (int)begin, (int)length);
        fflush(stdout);
        oldest = begin;
    }
    /* One pass of the dropping loop: the consumer loses the entry (or the
     * wrap marker) at dropped if its mark stood there. */
    void passed(uint32_t dropped, uint32_t markBefore, uint32_t newBegin) {
        if (dropped == markBefore) {
            lost++;
            oldest = newBegin;
        }
    }
    void appended() {
        h->oldest = oldest;
        h->lost_msg = lost;
        h->count = h->count + 1;
        if (h->cont != 0 && h->count > 100) {
            if (h->pid != 0) {
                xtrPostEventSem();
            } else {
                h->cont = 0;
                h->cont_running = 0;
            }
        }
    }
    uint32_t mark() const { return oldest; }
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
    store64(e + offsetof(TRACE_ENTRY, pid), head.pid);
    store64(e + offsetof(TRACE_ENTRY, tid), head.tid);
    store64(e + offsetof(TRACE_ENTRY, time), head.time);
    store64(e + offsetof(TRACE_ENTRY, usecs), head.usecs);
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

// Inlined into each writer: the call and its arguments cost about as much as
// the append itself.
template <class Book>
__attribute__((always_inline)) inline void ring_write(const Ring &r, Book &book, const Head &head, const char *msg,
                uint16_t txt_length) {
    const uint32_t cap = r.cap;
    const uint32_t L = (uint32_t)txt_length + XTR_ENTRY_OVERHEAD;
    if (L >= cap || L > 0xFFFF) return;

    uint32_t begin = load32(r.pbegin);
    uint32_t end = load32(r.pend);
    if (end > r.check) {
        book.bad_end(end, begin);
        end = 0;
    }
    if (begin > r.check) {
        book.bad_begin(begin);
        begin = 0;
    }

    const bool fits = end < begin ? L < begin - end : L < cap - end;
    if (!fits) {
        uint32_t t = end < begin ? end : 0;
        if (t == 0) {
            store16(r.data + end, 0);
            end = 0;
        }
        /* begin >= t holds throughout: begin only moves up, except to 0 at a
         * wrap marker, where t becomes 0 too unless the loop is left. */
        while (L >= begin - t) {
            const uint32_t dropped = begin;
            const uint32_t markBefore = book.mark();
            uint32_t length = load16(r.data + begin);
            if (begin + length > cap) {
                book.bad_length(begin, length);
                store16(r.data + begin, 0);
                length = 0;
            }
            bool leave = false;
            if (length != 0) {
                begin += length;
            } else {
                begin = 0;
                if (L < cap - end) {
                    leave = true;
                } else {
                    store16(r.data + end, 0);
                    end = 0;
                    t = 0;
                }
            }
            book.passed(dropped, markBefore, begin);
            if (leave) break;
        }
    }

    unsigned char *e = r.data + end;
    put_head(e, head);
    copy_text(e + XTR_ENTRY_HEAD, msg, txt_length);
    e[XTR_ENTRY_HEAD + txt_length] = '\0';
    end += L;

    store32(r.pbegin, begin);
    store32(r.pend, end);
    book.appended();
}

inline void write_main(PTRACE_HDR h, const Head &head, const char *msg, uint16_t txt_length) {
    Ring r{h->pbuffer, (unsigned char *)&h->begin, (unsigned char *)&h->end, XTR_MAIN_RING_SIZE,
           XTR_MAIN_RING_SIZE};
    MainBook book(h);
    ring_write(r, book, head, msg, txt_length);
}

inline void write_component(PTRACE_HDR h, int32_t iBufferID, const Head &head, const char *msg,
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

inline void write_private(volatile TRACE_P_HDR *pxtr_hdrP, int32_t iBufferSize, const Head &head,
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
