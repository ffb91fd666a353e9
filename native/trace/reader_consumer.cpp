/*
 * reader_consumer.cpp - the continuous consumer of the main ring: the one
 * process on the machine registered to read every line as it is written.
 *
 * Protocol (all block fields changed under the trace lock):
 *
 *   register    pid = the consumer, cont = cont_running = 1, priority as
 *               asked; oldest = end and count = 0, in the same hold of the
 *               lock that copies the ring for the backlog, so the lines shown
 *               before registration and those drained after it neither
 *               overlap nor leave a gap.
 *   drain       reset the event semaphore; under the lock copy the chain
 *               from oldest to end, move oldest to end, count = 0; walk the
 *               copy afterwards.
 *   wait        for the semaphore to be posted (the writers post on every
 *               append once count passes 100), at most a short timeout, so
 *               that quiet traffic shows too.
 *   unregister  pid, cont, cont_running, priority back to 0, if the
 *               registration is still ours.
 *   park        cont, cont_running, priority back to 0, if the
 *               registration is still ours; pid, oldest and count stay.
 *
 * Exactly once.  After a drain oldest stands at end, so every entry appended
 * later lies on the chain behind it, in order.  A writer that must drop the
 * entry at which oldest stands (one the consumer has not read) moves oldest
 * along with begin; entries before oldest (already read) go without notice.
 * So each drain receives every entry appended since the previous drain that
 * was not dropped, and none twice.
 *
 * Losses.  count, reset to 0 by each drain under the lock and raised by one
 * on every append under the same lock, is the number of entries appended
 * since the last drain; those the drain does not receive were dropped
 * unread: lost = count - received.  This is exact.  lost_msg is not used for
 * it: a writer also counts the wrap marker it steps over when oldest stands
 * on one (after a drain that left oldest at the end where the next write
 * wrapped), which is no line.
 *
 * oldest is normally where this consumer left it, or at begin (where writers
 * and readers' repairs move it).  Anywhere else another program has moved it:
 * the drain then reads from begin and reports the damage.
 *
 * A registration whose process is dead or a zombie is taken over; a live
 * one only when asked.  Liveness is judged before the lock (it costs system
 * calls) and the registration re-checked under it.
 *
 * Resuming.  A consumer that died left oldest and count as its last drain
 * set them, and the writers kept both true since: oldest still marks the
 * first line it never read (dragged along with begin where writers
 * overwrote it) and count the lines appended after that drain.  So its
 * successor can go on where it stopped: the lines from oldest to end are
 * delivered first, and count less those is exactly the number overwritten
 * meanwhile.  The same holds for a block nobody has consumed since its
 * creation (oldest at begin, count every append), which is how a follower
 * picks up a block that appeared, or reappeared, while it waited.
 *
 * Parking.  A consumer that will be started again (a shipping service that
 * systemd restarts) must not lose what is traced while it is down, so
 * instead of unregistering it parks: after its last drain it leaves pid,
 * the mark and count, and clears cont, cont_running and priority, so that
 * writers (this library's and any other that keeps the block's protocol)
 * neither wake nor throttle for it.  pid != 0 with cont and cont_running 0
 * is a parked registration: not live, whatever process now has that id, so
 * its successor resumes from it even if the id was reused meanwhile, and
 * another consumer takes it over without asking (one whose process has
 * ended is reported as dead, as before parking existed).  A consumer that
 * keeps cont at 0 while it runs would look parked too; the protocol has
 * every consumer set it.
 *
 * Writers serve a registration only while its process is alive and keeps
 * draining (consumer_watch.cpp); a consumer stopped for a while is woken and
 * throttled for again from its first drain on.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include "reader_internal.h"

namespace {

constexpr int kRegisterTries = 5;

union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

void reset_event(const xtr_consumer *c) {
    if (!c->use_sem) return;
    semun_arg arg;
    arg.val = 1;
    semctl(c->a->sem_id, 0, SETVAL, arg);
}

void release(xtr_consumer *c) { xtr_snapshot_free(&c->drained); }

/* A registration left to be resumed (see Parking). */
bool parked(const TRACE_HDR *h) { return h->pid != 0 && h->cont == 0 && h->cont_running == 0; }

/* Index of the first record of s at or behind the mark s->oldest (s->n when
 * the mark stands at end, or behind a break of the chain; 0 when it lies
 * nowhere on the chain, so nothing is held back). */
uint32_t mark_index(const xtr_snapshot *s) {
    const uint32_t mark = s->oldest;
    if (mark == s->begin || (s->damage & XTR_DAMAGE_OLDEST)) return 0;
    for (uint32_t i = 0; i < s->n; ++i) {
        const xtr_record &r = s->records[i];
        if (r.offset == mark) return i;
        // On the wrap marker that follows record i.
        if (r.offset + r.length == mark && i + 1 < s->n && s->records[i + 1].offset == 0)
            return i + 1;
    }
    return s->n;
}

/* Keep only the lines of the backlog behind the mark; the lines appended
 * since the mark was set and not among them were overwritten. */
void resume_at_mark(xtr_consumer *c, xtr_snapshot *b) {
    const uint32_t k = mark_index(b);
    for (uint32_t i = 0; i < k; ++i) b->bytes -= b->records[i].length;
    memmove(b->records, b->records + k, sizeof(xtr_record) * (b->n - k));
    b->n -= k;
    c->lost = b->count > b->n ? b->count - b->n : 0;
    c->lost_total += c->lost;
    c->resumed = 1;
}

}  // namespace

extern "C" {

int xtr_consumer_register(xtr_attachment *a, int flags, int lock_timeout_ms, xtr_consumer *c,
                          xtr_snapshot *backlog) {
    if (!a || !a->hdr || !c) return XTR_READ_INVALID;
    memset(c, 0, sizeof *c);
    if (backlog) memset(backlog, 0, sizeof *backlog);
    if (!a->writable) return XTR_READ_DENIED;
    c->a = a;
    c->pid = xtr_reader_pid();
    c->priority = (flags & XTR_CONSUMER_PRIORITY) ? 1 : 0;
    PTRACE_HDR h = a->hdr;
    const XtrRing live = xtr_main_ring(h);
    if (!xtr_snapshot_alloc(&c->drained, XTR_RING_MAIN, live.cap)) return XTR_READ_SYSTEM;
    if (backlog && !xtr_snapshot_alloc(backlog, XTR_RING_MAIN, live.cap)) {
        release(c);
        return XTR_READ_SYSTEM;
    }

    for (int attempt = 0;; ++attempt) {
        const int32_t seen = h->pid;
        const bool was_parked = parked(h);
        // Parked, and yet its id names a running process: that id was
        // given to another process since (or is this one's).
        int state = seen == 0 || seen == c->pid ? XTR_PROC_NONE
                                                : xtr_process_state((uint64_t)(uint32_t)seen, 0);
        if (was_parked && (state == XTR_PROC_ALIVE || seen == c->pid)) state = XTR_PROC_PARKED;
        const int rc = xtr_reader_lock(a, lock_timeout_ms);
        if (rc != XTR_READ_OK) {
            release(c);
            xtr_snapshot_free(backlog);
            return rc;
        }
        if (h->pid != seen || parked(h) != was_parked) {  // changed while it was judged
            xtr_reader_unlock(a);
            if (attempt < kRegisterTries) continue;
            release(c);
            xtr_snapshot_free(backlog);
            return XTR_READ_BUSY;
        }
        c->previous = state == XTR_PROC_NONE ? 0 : seen;
        c->previous_state = state;
        if (state == XTR_PROC_ALIVE && !(flags & XTR_CONSUMER_TAKE_OVER)) {
            xtr_reader_unlock(a);
            release(c);
            xtr_snapshot_free(backlog);
            return XTR_READ_CONSUMER_LIVE;
        }
        break;
    }

    h->pid = c->pid;
    h->priority = (char)c->priority;
    h->cont = 1;
    h->cont_running = 1;
    if (backlog) xtr_snapshot_copy(backlog, live, h);
    const uint32_t end = h->end;
    // An end out of range is repaired by the next writer (oldest goes to
    // begin then); until then the mark stays where it is.
    c->mark = end <= live.cap ? end : (uint32_t)h->oldest;
    h->oldest = c->mark;
    h->count = 0;
    xtr_reader_unlock(a);

    if (backlog) {
        backlog->locked = 1;
        xtr_snapshot_walk(backlog, backlog->begin, true);
        const bool resume = (flags & XTR_CONSUMER_FROM_MARK) ||
                            ((flags & XTR_CONSUMER_RESUME) && c->previous != 0);
        if (resume) resume_at_mark(c, backlog);
    }
    c->use_sem = a->sem_id >= 0 && h->iEventSem == a->sem_id;
    return XTR_READ_OK;
}

int xtr_consumer_drain(xtr_consumer *c, int lock_timeout_ms) {
    if (!c || !c->a || !c->a->hdr || !c->drained.copy) return XTR_READ_INVALID;
    xtr_snapshot *s = &c->drained;
    const uint32_t cap = s->capacity;
    reset_event(c);
    // What the last drain copied is zeroed again, outside the lock.
    xtr_clear_span(s->copy, cap, c->copied_from, c->copied_to);
    c->copied_from = c->copied_to = 0;
    s->n = 0;
    s->bytes = 0;
    s->damage = 0;
    c->lost = 0;

    xtr_attachment *a = c->a;
    PTRACE_HDR h = a->hdr;
    const int rc = xtr_reader_lock(a, lock_timeout_ms);
    if (rc != XTR_READ_OK) return rc;
    if (h->pid != c->pid) {
        c->previous = h->pid;
        xtr_reader_unlock(a);
        return XTR_READ_TAKEN_OVER;
    }
    // A writer clears these only when no consumer is registered; another
    // program may have, and the writers would stop posting.
    if (h->cont != 1) h->cont = 1;
    if (h->cont_running != 1) h->cont_running = 1;
    const uint32_t begin = h->begin, end = h->end, oldest = h->oldest, count = h->count;
    s->begin = begin;
    s->end = end;
    s->oldest = oldest;
    s->count = count;
    s->lost_msg = h->lost_msg;
    if (begin > cap || end > cap) {
        // Unreadable until a writer repairs it; the mark stays.
        xtr_reader_unlock(a);
        s->damage |= begin > cap ? XTR_DAMAGE_BEGIN : XTR_DAMAGE_END;
        s->bad_begin = begin;
        s->bad_end = end;
        return XTR_READ_OK;
    }
    uint32_t from = oldest;
    if (oldest != c->mark && oldest != begin) {
        s->damage |= XTR_DAMAGE_OLDEST;
        from = begin;
    }
    xtr_copy_span(xtr_main_ring(h).data, s->copy, cap, from, end);
    c->copied_from = from;
    c->copied_to = end;
    h->oldest = end;
    h->count = 0;
    c->mark = end;
    xtr_reader_unlock(a);

    const int marked = s->damage;
    xtr_snapshot_walk(s, from, false);
    s->damage |= marked;
    c->lost = count > s->n ? count - s->n : 0;
    c->received_total += s->n;
    c->lost_total += c->lost;
    return XTR_READ_OK;
}

int xtr_consumer_wait(xtr_consumer *c, int timeout_ms) {
    if (!c || !c->a) return XTR_READ_INVALID;
    if (timeout_ms < 0) timeout_ms = 0;
    const struct timespec ts = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000L};
    if (c->use_sem) {
        struct sembuf op = {0, 0, 0};
        if (semtimedop(c->a->sem_id, &op, 1, &ts) == 0 || errno == EAGAIN) return XTR_READ_OK;
        if (errno == EINTR) return XTR_READ_INTERRUPTED;
        c->use_sem = 0;  // the set went away: drain on the timer alone
    }
    if (nanosleep(&ts, nullptr) != 0 && errno == EINTR) return XTR_READ_INTERRUPTED;
    return XTR_READ_OK;
}

// Ends this consumer's turn: the writers stop throttling for it at once.
// Unregistering gives the registration up; parking keeps pid, so the
// registration (and its mark in the ring) stays this consumer's for the one
// that resumes it. The stores are made with or without the lock: writers read
// them under it, and a lock that cannot be had must not leave a dead
// registration throttling them.
static int end_turn(xtr_consumer *c, int lock_timeout_ms, bool keep_pid) {
    if (!c || !c->a || !c->a->hdr) return XTR_READ_INVALID;
    xtr_attachment *a = c->a;
    PTRACE_HDR h = a->hdr;
    const int rc = xtr_reader_lock(a, lock_timeout_ms);
    if (h->pid == c->pid) {
        if (!keep_pid) h->pid = 0;
        h->cont = 0;
        h->cont_running = 0;
        h->priority = 0;
    }
    if (rc == XTR_READ_OK) xtr_reader_unlock(a);
    release(c);
    c->a = nullptr;
    return XTR_READ_OK;
}

int xtr_consumer_unregister(xtr_consumer *c, int lock_timeout_ms) {
    return end_turn(c, lock_timeout_ms, false);
}

int xtr_consumer_park(xtr_consumer *c, int lock_timeout_ms) {
    return end_turn(c, lock_timeout_ms, true);
}

}  // extern "C"
