/*
 * lock_word.h - what the trace lock (lock.cpp) and its recovery
 * (lock_recover.cpp) share: the operations on the futex word in the shared
 * block, and the watch a waiter keeps over the owner it waits for.  The
 * word's protocol and invariants are lock.cpp's design note.
 */
#ifndef XTR_LOCK_WORD_H
#define XTR_LOCK_WORD_H

#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "trace.h"

/* Full-barrier atomics on the shared words; each returns the previous value. */
static inline int32_t mycmpxchg(volatile int32_t *word, int32_t expected, int32_t desired) {
    __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expected;
}

static inline int32_t xchgR(volatile int32_t *word, int32_t value) {
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

static inline int32_t myatomic_dec(volatile int32_t *word) {
    return __atomic_fetch_sub(word, 1, __ATOMIC_SEQ_CST);
}

static inline void store_word(volatile int32_t *word, int32_t value) {
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}

/* Shared (not process-private) futex operations: the word lives in memory
 * mapped by several processes. */
static inline long futex_wait(volatile int32_t *word, int32_t expected, const struct timespec *ts) {
    return syscall(SYS_futex, word, FUTEX_WAIT, expected, ts, nullptr, 0);
}

static inline long futex_wake(volatile int32_t *word, int count) {
    return syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

static inline bool names(uint64_t pid, uint64_t tid, pid_t myPID, pid_t myTID) {
    return pid == (uint64_t)(int64_t)myPID && tid == (uint64_t)(int64_t)myTID;
}

/* The owner fields are plain stores, written by the holder only, right after
 * the seize (and by a recovery that frees the word, in its own name). */
static inline void record_owner(PTRACE_HDR h, pid_t myPID, pid_t myTID) {
    h->semXtr.ulOwningTID = (uint64_t)(int64_t)myTID;
    h->semXtr.ulOwningPID = (uint64_t)(int64_t)myPID;
}

/* A waiter's judgement of the lock's owner (lock_recover.cpp), kept across
 * the rounds of one wait.  ulWaitCount counts rounds and slept-out slices, a
 * clock of last resort when the boot-time clock cannot be read. */
struct XtrOwnerWatch {
    uint64_t ulOwningPID = 0, ulOwningTID = 0;  // the owner being timed
    unsigned long ulWaitCount = 0;
    long lUptimeStart = -1, lDeadCheckTime = 0;
    int iPreviousOwnerDead = 0;

    /* After a lost seize of a sound word: time the recorded owner and recover
     * the lock from it once it is dead or hung.  True when the caller should
     * try to seize the word again at once, without sleeping. */
    bool judge(PTRACE_HDR h, pid_t myPID, pid_t myTID);
    /* A sleep slice ran out with the word still held. */
    void slept_out() { ulWaitCount += 3000; }
};

#endif /* XTR_LOCK_WORD_H */
