/*
 * reader_internal.h - what the parts of the reading side share: locating a
 * ring through an attachment, copying it and walking the copy.  See reader.h
 * for the rules every part keeps (never create, never arm, never change what
 * is only looked at, trust nothing read from the block).
 */
#ifndef XTR_READER_INTERNAL_H
#define XTR_READER_INTERNAL_H

#include "reader.h"
#include "ring_walk.h"

/* The ring numbered ring (XTR_RING_MAIN, 98, 99) of the attached block, for
 * copying only: nothing walks the block itself.  INVALID for another number;
 * NOT_TRACE (data null) when a component ring's offset lies outside the
 * block. */
int xtr_reader_ring(const xtr_attachment *a, int ring, XtrRing *r);

/* Storage for a copy of a ring of capacity cap (cap + 2 bytes, zeroed, so
 * whatever is not copied reads as the end of a chain) and room for every
 * entry it can hold; false when memory runs out. */
bool xtr_snapshot_alloc(xtr_snapshot *s, int ring, uint32_t cap);

/* Copy the storage that holds the chain from `from` to `end` (both already
 * checked against cap) to the same offsets of copy.  Nothing else. */
void xtr_copy_span(const unsigned char *src, unsigned char *copy, uint32_t cap, uint32_t from,
                   uint32_t end);
/* Zero what xtr_copy_span(.., from, end) wrote, so the copy can be reused. */
void xtr_clear_span(unsigned char *copy, uint32_t cap, uint32_t from, uint32_t end);

/* Copy a ring into s while the caller holds the lock: its positions (and the
 * main ring's counters) as they stand, then the bytes of its chain (the whole
 * storage when a position is out of range).  Only loads, stores and memcpy. */
void xtr_snapshot_copy(xtr_snapshot *s, const XtrRing &live, PTRACE_HDR h);

/* Walk s->copy from `from` to s's end, filling s->records, s->n, s->bytes
 * and the damage fields; the copy (never the block) is cut where the chain
 * breaks.  When check_oldest is set, whether s->oldest lies on the chain. */
void xtr_snapshot_walk(xtr_snapshot *s, uint32_t from, bool check_oldest);

/* Whether a component ring's eyecatcher reads "TRACE BUF <ring>". */
bool xtr_component_eyecatcher_ok(const XtrRing &live, int ring);

/* The calling process's and thread's IDs (cached; refreshed after fork). */
pid_t xtr_reader_tid(void);
pid_t xtr_reader_pid(void);

#endif
