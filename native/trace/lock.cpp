/*
 * lock.cpp - the trace lock shared by every thread of every process that
 * traces: the word's protocol, the uncontended seize, the wait, the release,
 * the bounded lock of readers and the lock's hand-over at exit.  Recovering
 * the lock from a dead or hung owner is lock_recover.cpp's.
 *
 * The lock word
 * -------------
 * semXtr.iSem in the shared block is a three-state futex word that other
 * programs built against the same layout drive too, so its protocol is fixed:
 *
 *     0  free
 *     1  held, nobody waits
 *     2  held, waiters may be asleep on the word
 *
 * Acquire: compare-and-exchange 0 -> v, where v is 1 until this caller has
 * slept once and 2 afterwards (a waiter that slept may have companions still
 * asleep, so it must leave the word at 2 and make its own release wake one).
 * A caller that loses marks the word 1 -> 2 and sleeps with a shared futex
 * wait expecting 2, in slices of at most 3 seconds.  Release: atomic
 * decrement; a previous value of 1 means nobody waits, otherwise the word is
 * stored 0 and one sleeper is woken.  Before it sleeps a waiter may spin for a
 * short, bounded time watching the word: it only reads, so the protocol other
 * programs see is unchanged, and the critical sections under this lock are a
 * few hundred nanoseconds, much shorter than a sleep and a wake.  Between
 * its attempts a writer's waiter also times the owner it waits for, and
 * recovers the lock once that owner is dead or hung (lock_recover.cpp).
 *
 * Invariants:
 *   - Only the holder (the thread recorded in ulOwningPID/ulOwningTID just
 *     after it seized the word) touches the rings; the owner fields are never
 *     cleared, so they always name the last owner.
 *   - A value other than 0, 1, 2 is corrupt: the first locker to see it
 *     reports it, moves it to 2 and returns -1; from then on it looks held by
 *     the last recorded owner and the recovery restores 0.
 *   - A thread never waits for itself (see re-entry below).
 *
 * Re-entry from a signal handler
 * ------------------------------
 * A handler may trace, dump or fetch while its thread is inside the lock.
 * It cannot wait: until it returns, its thread runs not a single instruction,
 * so the lock would never be released, and the next signal (a fast timer)
 * arrives before the thread has run, stopping every tracing process on the
 * machine behind it.  So a thread marks itself (tl_holding, with its thread
 * ID in tl_holder_tid) before it tries to seize the word and clears the mark
 * only after it has released it or given up; both stores are ordered for a
 * handler of the same thread by signal fences.  A lock call that finds its
 * own thread marked returns 1 at once: no spin, no sleep, the line counted
 * in iLostSHMessages and reported after the thread's next stored line.  A
 * handler can thus never see the lock its thread holds, or is seizing, as
 * held by anyone else, and a thread past the mark never judges, dumps or
 * breaks a lock it holds itself.
 *
 * Exit
 * ----
 * exit() ends the other threads of the process wherever they are, possibly
 * between seizing and releasing the word, which would leave it to the
 * dead-owner recovery of other processes (a stall of seconds and a
 * first-failure dump that overwrites real evidence).  So a destructor of
 * this library, run by exit() in the exiting thread, takes the lock (waiting
 * a bounded time for the current holder and never breaking it), records
 * that thread in xtr_exiting_tid and releases the lock.  From then on every
 * other thread of the process fails with -1 (its line dropped) before it
 * touches the word; one that looked just before and seizes the word after
 * the release sees the record all the same (the release ordered it before
 * the seize) and lets the word go again at once.  Only a crash or _exit()
 * mid-write is left to the recovery.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "lock_word.h"
#include "xtr_internal.h"

extern "C" {
volatile int32_t iLostSHMessages = 0;
volatile pid_t xtr_exiting_tid = 0;
pthread_mutex_t xtr_mutex_sem = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}

namespace {

constexpr int kSleepSeconds = 3;        // one futex sleep slice
constexpr int kExitWaitMs = 1000;       // at exit, for the holder to release
#ifndef XTR_LOCK_SPIN_READS
#define XTR_LOCK_SPIN_READS 100
#endif
constexpr int kSpinReads = XTR_LOCK_SPIN_READS;  // reads of the word before sleeping

/* Whether this thread holds the lock or is seizing it (the mark of the
 * design note on re-entry), and its thread ID while it does: a forked
 * child's copy names a thread the child does not have.  Initial-exec: a
 * fixed offset from the thread pointer, so the fast path makes no lookup
 * call, in the shared library too. */
__attribute__((tls_model("initial-exec"))) thread_local volatile int tl_holding = 0;
__attribute__((tls_model("initial-exec"))) thread_local volatile pid_t tl_holder_tid = 0;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* The mark, set before the word can change hands and cleared only after it
 * was released (or not taken).  The thread ID first: a handler that finds
 * tl_holding set compares it with its own. */
inline bool marked(pid_t myTID) { return tl_holding && tl_holder_tid == myTID; }
inline void mark(pid_t myTID) {
    tl_holder_tid = myTID;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    tl_holding = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
inline void unmark() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    tl_holding = 0;
}

/* A call from a handler of the thread that holds or is seizing the lock. */
__attribute__((noinline, cold)) int refuse_reentry() {
    __atomic_add_fetch(&iLostSHMessages, 1, __ATOMIC_RELAXED);
    return 1;
}

void release_word(PTRACE_HDR h);

/* Whether the process is exiting and this is not the exiting thread
 * (design note on exit). */
inline bool shut_out(pid_t myTID) {
    const pid_t exiting = __atomic_load_n(&xtr_exiting_tid, __ATOMIC_RELAXED);
    return __builtin_expect(exiting != 0, 0) && exiting != myTID;
}

/* The word was just seized: name the holder, or let the word go again if
 * the process began to exit since the caller last looked. */
inline int seized(PTRACE_HDR h, pid_t myPID, pid_t myTID) {
    record_owner(h, myPID, myTID);
    if (shut_out(myTID)) {
        release_word(h);
        return -1;
    }
    return 0;
}

/* After a lost seize: watch the word briefly (a holder usually leaves within
 * the time a sleep and a wake would cost), then mark it 1 -> 2 for the sleep.
 * True when the word was seen free, so the caller tries to seize it again. */
inline bool freed_while_watched(volatile int32_t *sem) {
    for (int i = 0; i < kSpinReads && *sem != 0; i++) cpu_relax();
    return *sem == 0 || mycmpxchg(sem, 1, 2) == 0;
}

/* A futex call refused for good (the word is not in memory this process may
 * wait on or write) is reported once per operation. */
void complain_futex(const char *op, int e, int *complained) {
    if ((e == EPERM || e == EFAULT || e == EACCES) && !*complained) {
        printf("Trace: %s failed. errno=%d %s\n", op, e, strerror(e));
        fflush(stdout);
        *complained = 1;
    }
}

void print_corrupt_tail(PTRACE_HDR h) {
    printf("Our         PID/TID=%X/%X\n", (unsigned)xtr_getpid(), (unsigned)xtr_gettid());
    printf("Last owning PID/TID=%lX/%lX\n", (unsigned long)h->semXtr.ulOwningPID,
           (unsigned long)h->semXtr.ulOwningTID);
    printf("shared memory buffer: eyecatcher=[%16.16s]\n", h->eyecatcher);
    fflush(stdout);
}

/* Release by the recorded owner: the word goes 1 -> 0, or 2 -> 0 with one
 * sleeper woken. */
void release_word(PTRACE_HDR h) {
    static int iComplainedAlready = 0;
    volatile int32_t *sem = &h->semXtr.iSem;
    int32_t value = *sem;
    if (value != 1 && value != 2) {
        XtrNoCancel no_cancel;  // the word is still held
        printf("\nTRACE: ERROR! xtr_unlock_buf: Semaphore [%d] was corrupt! (Will reset it.)\n",
               value);
        print_corrupt_tail(h);
        if (*sem != 0) store_word(sem, 2);
    }
    if (*sem == 0) return;
    if (myatomic_dec(sem) == 1) return;
    store_word(sem, 0);
    if (futex_wake(sem, 1) < 0) complain_futex("futex_wake", errno, &iComplainedAlready);
}

/* Everything but an uncontended seize: waiting, sleeping, recovery. */
__attribute__((noinline, cold)) int lock_slow(PTRACE_HDR h, pid_t myPID, pid_t myTID) {
    static int iComplainedAlready = 0;
    volatile int32_t *sem = &h->semXtr.iSem;

    int32_t iMutexLockValue = 1;
    XtrOwnerWatch watch;
    struct timespec my_ts = {kSleepSeconds, 0};

    for (;;) {
        int32_t seen = mycmpxchg(sem, 0, iMutexLockValue);
        if (seen == 0) return seized(h, myPID, myTID);
        if (seen != 1 && seen != 2) {
            printf("\nTRACE: ERROR! xtr_lock_buf: Semaphore [%d/%d] is corrupt! Forcing timeout.\n",
                   seen, *sem);
            print_corrupt_tail(h);
            mycmpxchg(sem, seen, 2);
            return -1;
        }
        if (watch.judge(h, myPID, myTID) || freed_while_watched(sem)) continue;

        if (futex_wait(sem, 2, &my_ts) != 0) {
            int e = errno;
            if (e == ETIMEDOUT)
                watch.slept_out();
            else
                complain_futex("futex_wait", e, &iComplainedAlready);
        }
        iMutexLockValue = 2;
    }
}

/* Now plus ms, on the monotonic clock. */
struct timespec deadline_in(int ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

/* The timed lock's wait (xtr_lock_hdr_timed), the caller already marked. */
int lock_timed(PTRACE_HDR h, pid_t myPID, pid_t myTID, const struct timespec &deadline) {
    volatile int32_t *sem = &h->semXtr.iSem;
    int32_t value = 1;
    for (;;) {
        const int32_t seen = mycmpxchg(sem, 0, value);
        if (seen == 0) {
            record_owner(h, myPID, myTID);
            return XTR_HDR_LOCK_HELD;
        }
        if (seen != 1 && seen != 2) return XTR_HDR_LOCK_CORRUPT;
        if (freed_while_watched(sem)) continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left = (long long)(deadline.tv_sec - now.tv_sec) * 1000000000LL +
                         (deadline.tv_nsec - now.tv_nsec);
        if (left <= 0) return XTR_HDR_LOCK_TIMEOUT;
        if (left > (long long)kSleepSeconds * 1000000000LL) left = (long long)kSleepSeconds * 1000000000LL;
        const struct timespec slice = {(time_t)(left / 1000000000LL), (long)(left % 1000000000LL)};
        if (futex_wait(sem, 2, &slice) != 0 && errno == EINTR) return XTR_HDR_LOCK_INTERRUPTED;
        value = 2;
    }
}

/* Run by exit() in the exiting thread (design note on exit): from now on no
 * other thread of the process takes the lock, and none holds it. */
__attribute__((destructor)) void stop_locking_at_exit() {
    PTRACE_HDR h = pxtr_hdr;
    if (!armed || !h) return;
    const pid_t pid = xtr_getpid(), tid = xtr_gettid();
    if (marked(tid)) {
        // exit() from a handler of a thread inside the lock: nothing to wait for.
        __atomic_store_n(&xtr_exiting_tid, tid, __ATOMIC_SEQ_CST);
        return;
    }
    const struct timespec deadline = deadline_in(kExitWaitMs);
    mark(tid);
    int rc;
    do rc = lock_timed(h, pid, tid, deadline);
    while (rc == XTR_HDR_LOCK_INTERRUPTED);
    __atomic_store_n(&xtr_exiting_tid, tid, __ATOMIC_SEQ_CST);
    if (rc == XTR_HDR_LOCK_HELD) release_word(h);
    unmark();
}

}  // namespace

extern "C" {

int xtr_lock_buf_as(pid_t myPID, pid_t myTID) {
    PTRACE_HDR h = pxtr_hdr;
    if (!h || shut_out(myTID)) return -1;
    if (__builtin_expect(marked(myTID), 0)) return refuse_reentry();
    mark(myTID);
    int32_t expected = 0;
    const int rc = __builtin_expect(__atomic_compare_exchange_n(&h->semXtr.iSem, &expected, 1, false,
                                                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST),
                                    1)
                       ? seized(h, myPID, myTID)
                       : lock_slow(h, myPID, myTID);
    if (rc != 0) unmark();
    return rc;
}

int xtr_lock_buf(void) { return xtr_lock_buf_as(xtr_getpid(), xtr_gettid()); }

int xtr_unlock_buf_as(pid_t myPID, pid_t myTID) {
    PTRACE_HDR h = pxtr_hdr;
    if (!h) return 0;
    return xtr_unlock_hdr(h, myPID, myTID);
}

int xtr_unlock_hdr(PTRACE_HDR h, pid_t myPID, pid_t myTID) {
    uint64_t pid = h->semXtr.ulOwningPID;
    uint64_t tid = h->semXtr.ulOwningTID;
    /* A holder compares with the thread ID it recorded; a forked child's
     * inherited copy cannot match, its process ID differs. */
    const bool mine = names(pid, tid, myPID, tl_holding ? tl_holder_tid : myTID);
    if (!mine) {
        printf("xtr_unlock_buf from PID/TID %lX/%lX when owner (PID/TID) is %X/%X\n",
               (unsigned long)(int64_t)myPID, (unsigned long)(int64_t)myTID, (unsigned)pid,
               (unsigned)tid);
        fflush(stdout);
        /* Whatever this thread held was taken from it by a recovery. */
        unmark();
        return 1;
    }
    release_word(h);
    unmark();
    return 0;
}

int xtr_unlock_buf(void) { return xtr_unlock_buf_as(xtr_getpid(), xtr_gettid()); }

/* The lock for a program that reads the block through an attachment of its
 * own (reader*.cpp), under its real process and thread IDs.  It waits at
 * most timeout_ms and never judges, dumps or breaks another holder's lock:
 * recovering dead or hung owners is the writers' business, and a reader that
 * cannot have the lock in time decides for itself what to do without it.
 * The protocol on the word is the writers' (0 -> 1, or 2 once it has slept),
 * so readers and writers exclude each other exactly as writers do. */
int xtr_lock_hdr_timed(PTRACE_HDR h, pid_t myPID, pid_t myTID, int timeout_ms) {
    const struct timespec deadline = deadline_in(timeout_ms);
    if (marked(myTID)) return XTR_HDR_LOCK_MINE;
    mark(myTID);
    const int rc = lock_timed(h, myPID, myTID, deadline);
    if (rc != XTR_HDR_LOCK_HELD) unmark();
    return rc;
}

/* Its release: as xtr_unlock_buf, but silent -- a reader's standard output
 * is its caller's data -- and a word found corrupt is simply freed. */
int xtr_unlock_hdr_quiet(PTRACE_HDR h, pid_t myPID, pid_t myTID) {
    if (!names(h->semXtr.ulOwningPID, h->semXtr.ulOwningTID, myPID, myTID)) {
        unmark();
        return 1;
    }
    volatile int32_t *sem = &h->semXtr.iSem;
    const int32_t value = *sem;
    if (value == 1 || value == 2) {
        release_word(h);
    } else if (value != 0) {
        store_word(sem, 0);
        futex_wake(sem, 1);
    }
    unmark();
    return 0;
}

}  // extern "C"
