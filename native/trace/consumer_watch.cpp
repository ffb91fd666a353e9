/*
 * consumer_watch.cpp - whether the writers of this process still serve the
 * registered continuous consumer: wake it through the event semaphore and,
 * when it asked for priority, throttle themselves while it lags.
 *
 * The registration is a few words in a block every local user may write, and
 * its process may die, be stopped or hang without withdrawing it.  Serving a
 * consumer that is not consuming would cost every selected line of every
 * tracing process a semaphore post, or with priority a 3 ms sleep, for as
 * long as the registration stands.  So each process judges, for itself:
 *
 *   alive       the registered pid names a running process (not dead, not a
 *               zombie); asked of the kernel at most every kCheckMs, and at
 *               once when the registration changes;
 *   consuming   a drain was seen within the last kStallMs.  A drain sets
 *               count to 0 and every append raises it, so count lower than
 *               this process saw it last means a drain happened in between.
 *               oldest is no sign of reading: writers move it themselves when
 *               they overwrite the consumer's mark.
 *
 * The consumer is served while both hold; otherwise it is treated as absent
 * (no throttle, no post) until it drains again -- except that one alive but
 * not reading is still woken once per liveness check, in case it waits for
 * nothing but the semaphore (a dead one never is).  This process looks at count
 * only on its slow path, so a pause longer than kCheckMs between two looks
 * may hide a drain: after one, the consumer is given the benefit of the
 * doubt again.  More unread lines than the main ring can hold, though, prove
 * that the consumer has not read for that long and is losing lines anyway:
 * it is not served then, however this process came to look (so short-lived
 * processes are not throttled behind a stopped consumer either).
 *
 * Everything runs only where the trace call already leaves its fast path (a
 * consumer registered and more than 100 lines unread), outside the trace
 * lock; the ring writer, under the lock, only reads the verdict.  The state
 * is per process, shared by its threads through relaxed atomic loads and
 * stores: two threads that judge at once may disagree for one line, and the
 * next judgement settles it.  The block's registration fields are only read.
 */
#include <time.h>

#include "xtr_internal.h"

namespace {

constexpr int64_t kCheckMs = 100;  // liveness asked of the kernel at most this often
constexpr int64_t kStallMs = 1000; // no drain for this long: not consuming
constexpr uint32_t kRingLines = XTR_MAIN_RING_SIZE / XTR_ENTRY_OVERHEAD;

struct Watch {
    int32_t pid;          // the registration judged (0: none yet)
    uint32_t last_count;  // count when last seen
    int64_t seen_ms;      // when count was last seen
    int64_t progress_ms;  // when a drain was last seen (or could have been)
    int64_t checked_ms;   // when pid's liveness was last asked
    int32_t alive;
    int32_t served;       // the verdict the ring writer reads
    int32_t nudge;        // alive but not reading: one post is due
};

Watch watch;


/* The coarse clock is read from the vDSO, without entering the kernel. */
inline int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

extern "C" {

int xtr_consumer_watch(PTRACE_HDR h) {
    const int32_t pid = h->pid;
    const uint32_t count = h->count;
    if (pid == 0) return 0;
    const int64_t now = now_ms();
    if (pid != load_relaxed(watch.pid)) {
        store_relaxed(watch.pid, pid);
        store_relaxed(watch.checked_ms, now - kCheckMs);
        store_relaxed(watch.progress_ms, now);
    } else if (count < load_relaxed(watch.last_count) || now - load_relaxed(watch.seen_ms) > kCheckMs) {
        store_relaxed(watch.progress_ms, now);
    }
    store_relaxed(watch.seen_ms, now);
    store_relaxed(watch.last_count, count);
    const bool checked = now - load_relaxed(watch.checked_ms) >= kCheckMs;
    if (checked) {
        store_relaxed(watch.checked_ms, now);
        store_relaxed(watch.alive, (int32_t)(xtr_is_TID_dead((uint64_t)(uint32_t)pid, (uint64_t)(uint32_t)pid) == 0));
    }
    const int32_t served =
        load_relaxed(watch.alive) && count <= kRingLines && now - load_relaxed(watch.progress_ms) < kStallMs;
    store_relaxed(watch.served, served);
    if (checked && !served && load_relaxed(watch.alive)) store_relaxed(watch.nudge, 1);
    return served;
}

int xtr_consumer_served(PTRACE_HDR h) {
    // A registration not judged yet is served: the trace call that posts for
    // it judges it right after (so a dead one costs at most one post).
    return h->pid != load_relaxed(watch.pid) || load_relaxed(watch.served) ||
           __atomic_exchange_n(&watch.nudge, 0, __ATOMIC_RELAXED);
}

}  // extern "C"
