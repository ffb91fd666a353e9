/*
 * ring_walk.h - the one routine by which the facility reads a ring back:
 * the fetches, the component dump and the first-failure dump all step through
 * a ring with it, whichever ring it is (main, component 98 or 99, private).
 *
 * A ring is `cap` bytes of storage (plus two spare bytes for a wrap marker at
 * `cap`) with the offsets `begin` (oldest entry) and `end` (next write).  The
 * entries form a chain: from `begin`, step by each entry's `length`; a length
 * of 0 at a nonzero offset is the wrap marker and the chain goes on at 0; a
 * length of 0 at offset 0 ends it; a sound chain meets `end` exactly.
 *
 * The rings live in shared memory that any program built against the layout
 * may write, so the walker trusts nothing it reads:
 *
 *  - every length is read at an offset <= cap, inside the storage;
 *  - an entry is handed out only when it lies wholly inside the ring, is at
 *    least a head and an empty text long (48 bytes), and its text ends with a
 *    NUL inside the entry;
 *  - before the wrap offsets only grow, after it every entry must end before
 *    `begin` and no second wrap is allowed, so a walk makes at most one pass
 *    over the ring whatever the ring holds: a chain that never meets `end`
 *    or that would cycle is cut where it first goes wrong.
 *
 * An entry that breaks these rules is repaired as every reader repairs an
 * entry reaching past the capacity: its length word becomes 0 (a wrap marker,
 * or the end of the chain at offset 0) and `end` moves to it; for the main
 * ring the consumer's mark `oldest` goes back to `begin`.  The walker reports
 * the repair to its caller, who prints the message of its own kind.  Repairs
 * keep the ring whole at every instant, as the writers do (ring.cpp): the
 * mark moves before the position it follows, end moves before the word
 * behind it is zeroed.
 *
 * Callers hold the trace lock, except the component dump and the emergency
 * dump, which by design read without it; the walker then still stays inside
 * the ring, though what it shows may be torn by a concurrent writer.
 */
#ifndef XTR_RING_WALK_H
#define XTR_RING_WALK_H

#include <stdint.h>

#include "trace.h"

/* A ring position as stored: buffer 99's head lies at an odd offset of the
 * block, so its positions are read and written as unaligned words. */
typedef uint32_t xtr_pos_t __attribute__((aligned(1)));

/* One ring, as the readers see it. */
struct XtrRing {
    unsigned char *data;          /* storage: cap + 2 bytes; null: no ring */
    uint32_t cap;                 /* capacity in bytes */
    volatile xtr_pos_t *pbegin;
    volatile xtr_pos_t *pend;
    volatile xtr_pos_t *poldest;  /* consumer's mark; main ring only, else null */
};

XtrRing xtr_main_ring(PTRACE_HDR hdr);
/* iBufferID must be 98 or 99.  The ring is located through the block's
 * component offsets; a damaged offset that would place the ring outside the
 * block gives a ring whose data is null, which a reader must treat as having
 * nothing to read. */
XtrRing xtr_component_ring(PTRACE_HDR hdr, int iBufferID);
XtrRing xtr_private_ring(volatile TRACE_P_HDR *phdr, uint32_t cap);

/* Position checks done before a walk.  Each repairs an offset above the
 * capacity (end: to 0, oldest to begin; begin: to 0, oldest to 0) and returns
 * true with the value it found in *pbad, so the caller can report it. */
bool xtr_ring_fix_end(const XtrRing &r, uint32_t *pbad);
bool xtr_ring_fix_begin(const XtrRing &r, uint32_t *pbad);

enum XtrStep {
    XTR_STEP_ENTRY,   /* *pe is a whole entry of *plen bytes at offset *ppos */
    XTR_STEP_END,     /* the walk met end, or a zero length at offset 0 */
    XTR_STEP_CORRUPT  /* the entry at *ppos (length word *plen) was cut off */
};

struct XtrWalk {
    XtrRing r;
    uint32_t begin;   /* begin as it stood when the walk started */
    uint32_t pos;
    bool wrapped;
    bool done;
};

/* Start at begin (which must already have been checked against cap). */
void xtr_walk_start(XtrWalk *w, const XtrRing &r);
/* The next entry of the chain.  After END or CORRUPT the walk is over and
 * every further call returns END. */
XtrStep xtr_walk_next(XtrWalk *w, PMSG *pe, uint32_t *ppos, uint32_t *plen);

/* Length of the text of an entry the walker handed out: the characters
 * before its NUL, which lies inside the entry (so at most len - 41).  A text
 * longer than len - 48 comes only from another writer; a reader that sizes
 * its output by len - 11 cuts it to len - 48. */
uint32_t xtr_entry_text_length(const TRACE_ENTRY *e, uint32_t len);

#endif /* XTR_RING_WALK_H */
