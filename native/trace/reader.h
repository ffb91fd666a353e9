/*
 * reader.h - the reading side of the xtr trace facility: what an operator's
 * tool (xtrctl) or any other program uses to look at, follow and steer the
 * machine's shared trace block from outside the trace path.
 *
 * A reader attaches to an existing block and never creates one, and it does
 * not arm the calling process: it keeps an attachment of its own (struct
 * xtr_attachment) and names itself in the lock by its real process and
 * thread IDs.  The block is hostile input -- any program may have written
 * anything into it -- so every position and length is checked before use and
 * every walk is bounded.  Looking never changes the block: a ring is copied
 * (under the trace lock when it can be had, for as long as a memcpy takes)
 * and the copy is walked and, where damaged, cut short; damage is reported,
 * never repaired.
 *
 * Results are XTR_READ_* codes.  Everything here is C-callable; records are
 * plain structs owned by the caller, buffers behind them are released with
 * the matching *_free / xtr_detach call.
 */
#ifndef XTR_READER_H
#define XTR_READER_H

#include <stdint.h>
#include <sys/types.h>

#include "trace.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
enum {
    XTR_READ_OK = 0,
    XTR_READ_NO_BLOCK = 1,       /* no segment at the key: nothing has traced yet */
    XTR_READ_INVALID = 2,        /* a bad argument */
    XTR_READ_NOT_TRACE = 3,      /* the segment is not a trace block, or the ring
                                    asked for cannot be located in it */
    XTR_READ_DENIED = 4,         /* permission denied */
    XTR_READ_BUSY = 5,           /* the trace lock could not be had in time */
    XTR_READ_CONSUMER_LIVE = 6,  /* another live consumer is registered */
    XTR_READ_INTERRUPTED = 7,    /* a signal interrupted a wait */
    XTR_READ_TAKEN_OVER = 8,     /* this consumer's registration was taken over */
    XTR_READ_SYSTEM = 9          /* another system failure (sys_errno says which) */
};

/* Rings by number: the main ring and the two component rings. */
#define XTR_RING_MAIN 0

/* ---- Attaching ---------------------------------------------------------- */

#define XTR_ATTACH_READ 0      /* read-only mapping */
#define XTR_ATTACH_WRITE 1     /* read-write mapping (lock, consumer, criteria, clear) */
#define XTR_ATTACH_PREFER_WRITE 2 /* read-write if permitted, else read-only */

typedef struct xtr_attachment {
    PTRACE_HDR hdr;       /* the mapped block; null when not attached */
    int shmid;
    int writable;         /* mapped read-write */
    uint64_t size;        /* segment size */
    uint64_t attached;    /* processes attached when this one attached (itself included) */
    int64_t changed;      /* segment creation (last change) time, seconds since the Epoch */
    pid_t creator;        /* process that created the segment */
    int sem_id;           /* the trace semaphore set at XTR_SEM_KEY, or -1 */
    int sys_errno;        /* errno of a failed attach */
    char eyecatcher[17];  /* as found, NUL-terminated (for messages) */
} xtr_attachment;

/* Attach to the block at XTR_SHM_KEY.  NO_BLOCK when there is none (nothing
 * is created), NOT_TRACE when the segment is too small or its eyecatcher is
 * not "TRACE BUFFER" (a block still being initialised by its creator is
 * waited for up to about a second), DENIED on EACCES/EPERM. */
int xtr_attach(xtr_attachment *a, int mode);
void xtr_detach(xtr_attachment *a);
/* 1 while the segment attached is still the block at XTR_SHM_KEY; 0 once it
 * has been removed (the segment lives on, unreachable, until its last
 * process detaches) or another segment holds the key. */
int xtr_attachment_current(const xtr_attachment *a);

/* The trace lock through this attachment, waited for at most timeout_ms;
 * a reader never breaks another holder's lock.  OK (held), BUSY, NOT_TRACE
 * (the lock word is corrupt), DENIED (read-only attachment), INTERRUPTED. */
int xtr_reader_lock(xtr_attachment *a, int timeout_ms);
void xtr_reader_unlock(xtr_attachment *a);

/* Liveness of a process (and thread, when tid is nonzero) recorded in the
 * block. */
enum { XTR_PROC_NONE = 0, XTR_PROC_ALIVE = 1, XTR_PROC_DEAD = 2, XTR_PROC_ZOMBIE = 3,
       XTR_PROC_STOPPED = 4, /* alive, but stopped (status's consumer only) */
       XTR_PROC_PARKED = 5   /* a consumer's registration left to be resumed
                                (xtr_consumer_park; the consumer only) */ };
int xtr_process_state(uint64_t pid, uint64_t tid);
const char *xtr_process_state_name(int state);

/* ---- Snapshots of a ring ------------------------------------------------ */

typedef struct xtr_record {
    uint64_t pid, tid, time, usecs; /* as stored */
    const char *text;               /* the text, inside the snapshot; no NUL */
    uint32_t text_length;
    uint32_t offset;                /* where the entry stands in the ring */
    uint32_t length;                /* its length word */
} xtr_record;

/* What a walk found wrong (flags). */
#define XTR_DAMAGE_BEGIN 0x01      /* begin beyond the capacity (bad_begin) */
#define XTR_DAMAGE_END 0x02        /* end beyond the capacity (bad_end) */
#define XTR_DAMAGE_CHAIN 0x04      /* chain broken at cut_offset (length word cut_length) */
#define XTR_DAMAGE_OLDEST 0x08     /* the consumer's mark is not on the chain */
#define XTR_DAMAGE_UNSTABLE 0x10   /* copied without the lock while writers moved it */
#define XTR_DAMAGE_EYECATCHER 0x20 /* a component ring's eyecatcher is wrong */
#define XTR_DAMAGE_LOCATION 0x40   /* a component ring lies outside the block */

typedef struct xtr_snapshot {
    int ring;                /* XTR_RING_MAIN, 98 or 99 */
    uint32_t capacity;
    uint32_t begin, end;     /* positions as copied */
    uint32_t oldest, count, lost_msg; /* main ring only */
    int locked;              /* copied under the trace lock */
    int lock_result;         /* else why not: BUSY, NOT_TRACE (corrupt word),
                                DENIED (read-only), INTERRUPTED */
    xtr_record *records;     /* the entries, oldest first */
    uint32_t n;
    uint64_t bytes;          /* sum of their lengths */
    int damage;              /* XTR_DAMAGE_* */
    uint32_t bad_begin, bad_end, cut_offset, cut_length;
    unsigned char *copy;     /* the copied storage (private) */
} xtr_snapshot;

/* Copy ring (XTR_RING_MAIN, 98, 99) and walk the copy.  The lock is waited
 * for at most lock_timeout_ms (0: not at all); without it the ring is copied
 * as it stands, retried while writers move it, and s->locked says so.
 * NOT_TRACE when a component ring cannot be located; INVALID for another
 * ring number. */
int xtr_snapshot_take(xtr_attachment *a, int ring, int lock_timeout_ms, xtr_snapshot *s);
void xtr_snapshot_free(xtr_snapshot *s);

/* The damage of a snapshot as sentences, one per problem, into out[i]. */
#define XTR_PROBLEM_LEN 160
int xtr_snapshot_problems(const xtr_snapshot *s, char (*out)[XTR_PROBLEM_LEN], int max);

/* ---- Status ------------------------------------------------------------- */

enum { XTR_LOCK_FREE = 0, XTR_LOCK_HELD = 1, XTR_LOCK_CONTENDED = 2, XTR_LOCK_CORRUPT = 3 };
const char *xtr_lock_state_name(int state);

typedef struct xtr_ring_status {
    int ring;
    uint32_t begin, end, capacity;
    uint32_t entries;
    uint64_t bytes;
    int damage;
} xtr_ring_status;

typedef struct xtr_template_info {
    int index;
    int in_use;            /* first pattern byte not a blank */
    char pattern[8];       /* the 7 stored bytes and a NUL */
    uint64_t pid, tid;
    char criteria[4];      /* as stored: '+', '-', anything else = not named */
    unsigned char length;  /* significant pattern characters (derived) */
} xtr_template_info;

typedef struct xtr_criteria_info {
    xtr_template_info templates[XTR_NUM_TEMPLATES];
    unsigned char trace_all[XTR_NUM_CRITERIA];
    unsigned char trace_none[XTR_NUM_CRITERIA];
    uint16_t active;
} xtr_criteria_info;

#define XTR_MAX_PROBLEMS 16

typedef struct xtr_status {
    int shmid;
    uint64_t size, attached;
    int64_t changed;
    pid_t creator;
    int32_t initialized;
    xtr_ring_status main;
    uint32_t oldest, count, lost;
    xtr_ring_status components[XTR_NUM_COMPONENT_BUFFERS];
    int32_t lock_word;
    int lock_state;
    uint64_t owner_pid, owner_tid;
    int owner_state;       /* XTR_PROC_*; NONE when no owner was ever recorded */
    int32_t recovery_claim;
    int32_t consumer_pid;
    int consumer_state;    /* XTR_PROC_*, STOPPED included */
    uint16_t cont, cont_running;
    int priority;
    int32_t memory_trace;
    int32_t event_sem_id;  /* as the block records it */
    int event_sem_value;   /* -1 when it cannot be read */
    xtr_criteria_info criteria;
    int nproblems;
    char problems[XTR_MAX_PROBLEMS][XTR_PROBLEM_LEN];
} xtr_status;

/* Everything status shows, read without taking the lock. */
int xtr_status_read(xtr_attachment *a, xtr_status *st);
void xtr_criteria_read(const xtr_attachment *a, xtr_criteria_info *c);

/* ---- Criteria and clearing ---------------------------------------------- */

/* Write template index (0..9): pattern of 1..7 bytes, printable and without
 * blanks; include and exclude name letters of "TFDL" (null or "" for none,
 * no letter in both); pid and tid 0 for any.  Then the control data are
 * rebuilt.  The lock is taken when it can be had within lock_timeout_ms
 * (writers read the criteria without it); *locked says whether it was. */
int xtr_criteria_set(xtr_attachment *a, int index, const char *pattern, const char *include,
                     const char *exclude, uint64_t pid, uint64_t tid, int lock_timeout_ms,
                     int *locked);
int xtr_criteria_clear(xtr_attachment *a, int index, int lock_timeout_ms, int *locked);
/* The templates a new block starts with. */
int xtr_criteria_reset(xtr_attachment *a, int lock_timeout_ms, int *locked);

/* Whether component ring 98 or 99 is where the block's layout puts it: the
 * header's offset is the layout's, and the ring there carries the ring's own
 * eyecatcher and length.  OK, or NOT_TRACE with the cause in why (if not
 * null); INVALID for another ring. */
int xtr_ring_check(const xtr_attachment *a, int ring, char why[XTR_PROBLEM_LEN]);
/* Empty component ring 98 or 99, under the lock (BUSY without it), only
 * when xtr_ring_check passes (NOT_TRACE, nothing written). */
int xtr_ring_clear(xtr_attachment *a, int ring, int lock_timeout_ms);

/* ---- The continuous consumer -------------------------------------------- */

#define XTR_CONSUMER_PRIORITY 1  /* writers throttle instead of overwriting */
#define XTR_CONSUMER_TAKE_OVER 2 /* displace a live registered consumer */
#define XTR_CONSUMER_RESUME 4    /* go on from the mark of the registration found */
#define XTR_CONSUMER_FROM_MARK 8 /* go on from the block's mark even without one
                                    (a block new since the caller last looked) */

typedef struct xtr_consumer {
    xtr_attachment *a;
    pid_t pid;              /* registered as */
    int priority;
    uint32_t mark;          /* where this consumer last left oldest */
    pid_t previous;         /* register: the consumer found registered (0: none);
                               drain: who took the registration over */
    int previous_state;     /* XTR_PROC_* of previous */
    int resumed;            /* register: backlog holds the lines behind the
                               mark (RESUME, FROM_MARK), lost those
                               overwritten before them */
    xtr_snapshot drained;   /* drain: the new entries (drained.records, .n),
                               oldest first, and any damage met */
    uint32_t lost;          /* drain: lines overwritten before they were read */
    uint64_t received_total, lost_total;
    int use_sem;            /* the block's event semaphore is the trace set */
    uint32_t copied_from, copied_to; /* private */
} xtr_consumer;

/* Register as the machine's continuous consumer: pid, cont, cont_running
 * (and priority) set, the mark moved to end and count reset, all in one hold
 * of the lock.  backlog, if not null, receives the main ring as it stood at
 * that instant (so the lines before and after registration neither overlap
 * nor leave a gap).  A registered consumer that is dead (or a zombie) is
 * taken over, and so is a parked one (xtr_consumer_park); a live one only
 * with XTR_CONSUMER_TAKE_OVER, otherwise CONSUMER_LIVE.  c->previous names
 * the one found.  With
 * XTR_CONSUMER_RESUME and a registration found (XTR_CONSUMER_FROM_MARK:
 * with or without one), the backlog holds only the lines behind the block's
 * mark, the ones that registration never read, and c->lost the lines
 * appended since its last drain that were overwritten; c->resumed says so. */
int xtr_consumer_register(xtr_attachment *a, int flags, int lock_timeout_ms, xtr_consumer *c,
                          xtr_snapshot *backlog);
/* Reset the event semaphore, then take the entries appended since the last
 * drain (c->records, c->n) and the number lost before them (c->lost); the
 * mark moves to end and count is reset, under the lock.  TAKEN_OVER when
 * another process holds the registration now (nothing is changed). */
int xtr_consumer_drain(xtr_consumer *c, int lock_timeout_ms);
/* Wait for the writers' post of the event semaphore, at most timeout_ms.
 * OK (posted or timed out) or INTERRUPTED. */
int xtr_consumer_wait(xtr_consumer *c, int timeout_ms);
/* pid, cont, cont_running and priority back to 0 if the registration is
 * still this consumer's; the buffers are released. */
int xtr_consumer_unregister(xtr_consumer *c, int lock_timeout_ms);
/* Stop consuming but leave the registration to be resumed: if it is still
 * this consumer's, cont, cont_running and priority go back to 0 while pid,
 * the mark and count stay as the last drain left them.  Writers then neither
 * wake nor wait for it, and the next consumer registered with
 * XTR_CONSUMER_RESUME (previous_state XTR_PROC_PARKED) goes on from the
 * mark, whatever has become of the process; one registered without it takes
 * the registration over as from a dead consumer.  The buffers are
 * released. */
int xtr_consumer_park(xtr_consumer *c, int lock_timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* XTR_READER_H */
