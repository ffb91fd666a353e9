/*
 * ring_walk.cpp - the readers' walk through a ring; the rules it keeps and
 * why are in ring_walk.h.
 */
#include "ring_walk.h"

#include <string.h>

#include "xtr_internal.h"

namespace {

// Length word of the entry at pos (pos <= cap, so both bytes lie in the
// storage, whose two spare bytes hold a wrap marker at cap).
inline uint32_t length_at(const XtrRing &r, uint32_t pos) {
    uint16_t len;
    memcpy(&len, r.data + pos, sizeof len);
    return len;
}

inline XtrStep finish(XtrWalk *w) {
    w->done = true;
    return XTR_STEP_END;
}

// Cut the chain at pos: the length word there becomes 0 and end moves to it,
// so the ring keeps the entries before pos and is sound again.  In the
// writers' order: the consumer's mark goes back to begin (on the chain
// whatever end is), then end moves, and only then is the word zeroed, once it
// lies behind end where no walk reads it.
XtrStep cut(XtrWalk *w, uint32_t pos, uint32_t len, uint32_t *ppos, uint32_t *plen) {
    const XtrRing &r = w->r;
    if (r.poldest) {
        *r.poldest = *r.pbegin;
        XTR_RING_STORE_POINT();
    }
    *r.pend = pos;
    XTR_RING_STORE_POINT();
    xtr_order_stores();  // the word is zeroed only behind end
    const uint16_t zero = 0;
    memcpy(r.data + pos, &zero, sizeof zero);
    XTR_RING_STORE_POINT();
    w->done = true;
    *ppos = pos;
    *plen = len;
    return XTR_STEP_CORRUPT;
}

}  // namespace

XtrRing xtr_main_ring(PTRACE_HDR hdr) {
    return XtrRing{hdr->pbuffer, XTR_MAIN_RING_SIZE, &hdr->begin, &hdr->end, &hdr->oldest};
}

XtrRing xtr_component_ring(PTRACE_HDR hdr, int iBufferID) {
    const int i = iBufferID - XTR_FIRST_COMPONENT_BUFFER;
    const uint32_t cap = componentBufferSizes[i];
    const uint64_t off = hdr->component_buffer_offsets[i];
    // The offset comes from shared memory; the last ring's two spare bytes
    // lie in the block's trailing padding.
    if (offsetof(TRACE_HDR, component_buffers) + off + sizeof(XTR_COMPONENT_BUFFER_FIXED_PART) +
            cap + 2 >
        sizeof(TRACE_HDR))
        return XtrRing{nullptr, cap, nullptr, nullptr, nullptr};
    unsigned char *fixed = hdr->component_buffers + off;
    auto field = [fixed](size_t at) {
        return reinterpret_cast<volatile xtr_pos_t *>(fixed + at);
    };
    return XtrRing{fixed + sizeof(XTR_COMPONENT_BUFFER_FIXED_PART), cap,
                   field(offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, begin)),
                   field(offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, end)), nullptr};
}

XtrRing xtr_private_ring(volatile TRACE_P_HDR *phdr, uint32_t cap) {
    return XtrRing{const_cast<unsigned char *>(phdr->pbuffer), cap, &phdr->begin, &phdr->end,
                   nullptr};
}

bool xtr_ring_fix_end(const XtrRing &r, uint32_t *pbad) {
    if (!r.data) return false;
    const uint32_t end = *r.pend;
    if (end <= r.cap) return false;
    *pbad = end;
    // The mark first, to begin, which stays on the chain.
    if (r.poldest) {
        *r.poldest = *r.pbegin;
        XTR_RING_STORE_POINT();
    }
    *r.pend = 0;
    XTR_RING_STORE_POINT();
    return true;
}

bool xtr_ring_fix_begin(const XtrRing &r, uint32_t *pbad) {
    if (!r.data) return false;
    const uint32_t begin = *r.pbegin;
    if (begin <= r.cap) return false;
    *pbad = begin;
    if (r.poldest) {
        *r.poldest = 0;
        XTR_RING_STORE_POINT();
    }
    *r.pbegin = 0;
    XTR_RING_STORE_POINT();
    return true;
}

void xtr_walk_start(XtrWalk *w, const XtrRing &r) {
    w->r = r;
    w->begin = r.data ? *r.pbegin : 0;
    w->pos = w->begin;
    w->wrapped = false;
    // A begin that moved past the capacity since it was checked (a writer of
    // another program, for readers without the lock) leaves nothing to read.
    w->done = !r.data || w->begin > r.cap;
}

XtrStep xtr_walk_next(XtrWalk *w, PMSG *pe, uint32_t *ppos, uint32_t *plen) {
    if (w->done) return XTR_STEP_END;
    const XtrRing &r = w->r;
    uint32_t pos = w->pos;
    if (pos == *r.pend) return finish(w);
    uint32_t len = length_at(r, pos);
    if (len == 0) {
        if (pos == 0) return finish(w);
        // A second wrap, or a wrap back onto a begin of 0, would start the
        // same pass over again: the chain has missed end.
        if (w->wrapped || w->begin == 0) return cut(w, pos, len, ppos, plen);
        w->wrapped = true;
        pos = 0;
        if (pos == *r.pend) return finish(w);
        len = length_at(r, pos);
        if (len == 0) return finish(w);
    }
    // Before the wrap an entry may reach up to the capacity; after it, it
    // must end before begin, or the next step would walk the ring again.
    const uint64_t stop = (uint64_t)pos + len;
    const bool outside = w->wrapped ? stop >= w->begin : stop > r.cap;
    if (outside || len < XTR_ENTRY_OVERHEAD ||
        memchr(r.data + pos + XTR_ENTRY_HEAD, 0, len - XTR_ENTRY_HEAD) == nullptr)
        return cut(w, pos, len, ppos, plen);
    w->pos = (uint32_t)stop;
    *pe = reinterpret_cast<PMSG>(r.data + pos);
    *ppos = pos;
    *plen = len;
    return XTR_STEP_ENTRY;
}

uint32_t xtr_entry_text_length(const TRACE_ENTRY *e, uint32_t len) {
    return (uint32_t)strnlen(e->msg, len - XTR_ENTRY_HEAD);
}
