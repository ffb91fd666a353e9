/*
 * lock.cpp - the trace lock shared by every thread of every process that
 * traces, its recovery from dead or hung owners, and the event semaphore that
 * wakes a continuous consumer.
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
 * few hundred nanoseconds, much shorter than a sleep and a wake.
 *
 * Invariants:
 *   - Only the holder (the thread recorded in ulOwningPID/ulOwningTID just
 *     after it seized the word) touches the rings; the owner fields are never
 *     cleared, so they always name the last owner.
 *   - A value other than 0, 1, 2 is corrupt: the first locker to see it
 *     reports it, moves it to 2 and returns -1; from then on it looks held by
 *     the last recorded owner and the recovery below restores 0.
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
 * mid-write is left to the recovery below.
 *
 * Recovery
 * --------
 * Any holder may die or hang, in any process.  A waiter times the owner it
 * sees; every 2 seconds of unchanged ownership it checks the owner's liveness
 * (signal 0 to the process, then the thread's /proc stat file: gone or zombie
 * counts as dead), and once the owner is dead or has held the lock for more
 * than 60 seconds it claims iBufferLock, writes the main ring to the
 * first-failure (FEDC) file and stores 0 in the word, waking one sleeper.  It
 * does not take the lock for itself; it then competes like any waiter.  A
 * second waiter that finds the claim taken waits up to 20 x 3 ms for it and
 * otherwise declares the recovery itself dead and resets the word.
 *
 * Four guards keep a stale judgement from breaking a lock that has already
 * changed hands: the claimant re-reads the word and the owner fields after
 * claiming and backs off if the owner it judged is no longer the one
 * recorded, and checks them again after its dump (a waiter may have declared
 * a slow recovery failed and reset the lock meanwhile); whoever frees the
 * word records itself as owner first, so the judged owner's name is gone
 * before anyone can seize the word again; after any recovery the waiter
 * forgets the owner it was timing, so whoever holds the lock next is timed
 * afresh; and a thread never judges the lock it holds itself (its signal
 * handler may run before it wrote its name).
 *
 * A thread that finds itself named as owner although it does not hold the
 * lock (the word was corrupt and moved to 2 in its name, or its thread ID was
 * reused) would otherwise give up with 1 on every call; after one sleep it
 * treats the word as held by a hung owner and recovers it.
 *
 * The dump walks the ring without the lock (the lock is what was lost), with
 * the readers' walker, which trusts nothing it reads: it stays inside the
 * ring, cuts the chain where it first goes wrong and makes at most one pass.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "ring_walk.h"
#include "xtr_internal.h"

extern "C" {
volatile int32_t iLostSHMessages = 0;
volatile pid_t xtr_exiting_tid = 0;
pthread_mutex_t xtr_mutex_sem = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
void (*xtr_fedc_dump_hook)(void) = nullptr;
}

namespace {

constexpr const char *kFedcPath = "/ffdc/trace/tracefedc.trm";
constexpr const char *kFedcFallback = "/tmp/tracefedc.trm";
constexpr int kSleepSeconds = 3;   // one futex sleep slice
constexpr long kHungSeconds = 60;  // held longer than this: declared hung
constexpr int kExitWaitSeconds = 1;  // at exit, for the holder to release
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

union my_semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
    struct seminfo *__buf;
};

struct sembuf waitSem = {0, 0, 0};

/* Full-barrier atomics on the shared words; each returns the previous value. */
int32_t mycmpxchg(volatile int32_t *word, int32_t expected, int32_t desired) {
    __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expected;
}

int32_t xchgR(volatile int32_t *word, int32_t value) {
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

int32_t myatomic_dec(volatile int32_t *word) {
    return __atomic_fetch_sub(word, 1, __ATOMIC_SEQ_CST);
}

void store_word(volatile int32_t *word, int32_t value) {
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}

/* Shared (not process-private) futex operations: the word lives in memory
 * mapped by several processes. */
long futex_wait(volatile int32_t *word, int32_t expected, const struct timespec *ts) {
    return syscall(SYS_futex, word, FUTEX_WAIT, expected, ts, nullptr, 0);
}

long futex_wake(volatile int32_t *word, int count) {
    return syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* Seconds since boot, or -1.  The boot-time clock is what the uptime of
 * sysinfo is made from, read here without a system call. */
long uptime_seconds() {
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return -1;
    return (long)ts.tv_sec;
}

bool names(uint64_t pid, uint64_t tid, pid_t myPID, pid_t myTID) {
    return pid == (uint64_t)(int64_t)myPID && tid == (uint64_t)(int64_t)myTID;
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

/* The owner fields are plain stores, written by the holder only, right after
 * the seize. */
inline void record_owner(PTRACE_HDR h, pid_t myPID, pid_t myTID) {
    h->semXtr.ulOwningTID = (uint64_t)(int64_t)myTID;
    h->semXtr.ulOwningPID = (uint64_t)(int64_t)myPID;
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

/* Free the word from outside its owner.  The freeing thread first records
 * itself as owner, so that a waiter still judging the dead or hung owner can
 * never take the next holder (which has seized the word but not yet written
 * its name) for that owner and break its lock. */
void reset_word(PTRACE_HDR h) {
    h->semXtr.ulOwningTID = (uint64_t)(int64_t)xtr_gettid();
    h->semXtr.ulOwningPID = (uint64_t)(int64_t)xtr_getpid();
    store_word(&h->iBufferLock, 0);
    store_word(&h->semXtr.iSem, 0);
    futex_wake(&h->semXtr.iSem, 1);
}

void print_corrupt_tail(PTRACE_HDR h) {
    printf("Our         PID/TID=%X/%X\n", (unsigned)xtr_getpid(), (unsigned)xtr_gettid());
    printf("Last owning PID/TID=%lX/%lX\n", (unsigned long)h->semXtr.ulOwningPID,
           (unsigned long)h->semXtr.ulOwningTID);
    printf("shared memory buffer: eyecatcher=[%16.16s]\n", h->eyecatcher);
    fflush(stdout);
}

/* The header lines shared by standard output and the FEDC file. */
void print_recovery_head(FILE *fp, PTRACE_HDR h, int iPreviousOwnerDead, uint64_t pid,
                         uint64_t tid, bool to_file) {
    if (iPreviousOwnerDead)
        fprintf(fp,
                to_file ? "\nTRACE: ERROR! Previous semaphore died (%d)! Last owning PID/TID=%lX/%lX\n"
                        : "\nTRACE: ERROR! Previous semaphore owner died (%d)! Last owning "
                          "PID/TID=%lX/%lX\n",
                iPreviousOwnerDead, (unsigned long)pid, (unsigned long)tid);
    else
        fprintf(fp, "\nTRACE: ERROR! Semaphore held too long! Last owning PID/TID=%lX/%lX\n",
                (unsigned long)pid, (unsigned long)tid);
    fprintf(fp, "TRACE: This PID/TID=%X/%X\n", (unsigned)xtr_getpid(), (unsigned)xtr_gettid());
    fprintf(fp, "TRACE: shared memory buffer: eyecatcher=[%16.16s]\n", h->eyecatcher);
    fflush(fp);
}

/* The FEDC file, created or truncated ("w+"), but only ever a regular file
 * reached without a symbolic link: the fallback lies in a directory anyone
 * can write, and the process that recovers the lock may be privileged and
 * must come back from its dump.  A link there would redirect the dump onto
 * another file; a FIFO (or a device) would stall the opening or the writes
 * for as long as whoever planted it likes.  So the file is opened without
 * waiting, anything but a regular file counts as a path that cannot be
 * created, and only then are the writes made blocking again (a full disk
 * must not turn into a half-written dump). */
FILE *open_fedc(const char *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    int flags;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *fp = fdopen(fd, "w+");
    if (!fp) close(fd);
    return fp;
}

/* Recovery of a dead or hung owner; on return the caller continues at the
 * owner check of its loop (the word is free unless someone else has taken it
 * meanwhile). */
void recover(PTRACE_HDR h, int iPreviousOwnerDead, uint64_t judgedPID, uint64_t judgedTID,
             unsigned long *ulWaitCount) {
    volatile int32_t *sem = &h->semXtr.iSem;
    XtrNoCancel no_cancel;  // the claim is held across sleeps and file writes
    if (xchgR(&h->iBufferLock, 1) == 1) {
        for (int i = 0; i < 20 && h->iBufferLock == 1; i++) usleep(3000);
        if (h->iBufferLock != 1) return;
        printf("\nTRACE: Looks like Trace FEDC attempt failed! :-(\n");
        printf("TRACE: Declared previous owner hung/dead and reset semaphore.\n");
        fflush(stdout);
        *ulWaitCount = 0;
        reset_word(h);
        return;
    }
    /* Claimed.  If the lock changed hands since this waiter judged its owner,
     * the judgement is stale: back off without touching the word. */
    uint64_t pid = h->semXtr.ulOwningPID;
    uint64_t tid = h->semXtr.ulOwningTID;
    if (*sem == 0 || pid != judgedPID || tid != judgedTID) {
        store_word(&h->iBufferLock, 0);
        return;
    }
    print_recovery_head(stdout, h, iPreviousOwnerDead, pid, tid, false);

    const char *path = kFedcPath;
    FILE *fp = open_fedc(path);
    if (!fp) {
        path = kFedcFallback;
        fp = open_fedc(path);
    }
    if (!fp) {
        printf("\nTRACE: Unable to create Trace FEDC file [%s] :-(\n", kFedcPath);
        fflush(stdout);
    } else {
        print_recovery_head(fp, h, iPreviousOwnerDead, pid, tid, true);
        if (xtr_fedc_dump_hook) xtr_fedc_dump_hook();
        xtr_emergency_buffer_dump(fp);
        printf("TRACE: Created Trace FEDC file [%s]\n", path);
        fflush(stdout);
        fclose(fp);
    }

    /* A dump slow enough for a waiter to declare this recovery failed ends
     * with the lock reset by that waiter, who wrote its own name over the
     * judged owner's, and possibly with a new holder: freeing the word now
     * would let another thread in beside that holder. */
    if (h->semXtr.ulOwningPID != judgedPID || h->semXtr.ulOwningTID != judgedTID) {
        *ulWaitCount = 0;
        return;
    }
    reset_word(h);
    printf(iPreviousOwnerDead ? "TRACE: Reset semaphore.\n\n"
                              : "TRACE: Declared previous owner hung and reset semaphore.\n\n");
    fflush(stdout);
    *ulWaitCount = 0;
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
    if (futex_wake(sem, 1) < 0) {
        int e = errno;
        if ((e == EPERM || e == EFAULT || e == EACCES) && !iComplainedAlready) {
            printf("Trace: futex_wake failed. errno=%d %s\n", e, strerror(e));
            fflush(stdout);
            iComplainedAlready = 1;
        }
    }
}

/* Everything but an uncontended seize: waiting, sleeping, recovery. */
__attribute__((noinline, cold)) int lock_slow(PTRACE_HDR h, pid_t myPID, pid_t myTID) {
    static int iComplainedAlready = 0;
    volatile int32_t *sem = &h->semXtr.iSem;

    int32_t iMutexLockValue = 1;
    uint64_t ulOwningPID = 0, ulOwningTID = 0;
    unsigned long ulWaitCount = 0;
    long lUptimeStart = -1, lDeltaTime = 0, lDeadCheckTime = 0;
    int iPreviousOwnerDead = 0;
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

        uint64_t pid = h->semXtr.ulOwningPID;
        uint64_t tid = h->semXtr.ulOwningTID;
        if (pid != ulOwningPID || tid != ulOwningTID) {
            ulOwningPID = pid;
            ulOwningTID = tid;
            lUptimeStart = uptime_seconds();
            lDeadCheckTime = 0;
            iPreviousOwnerDead = 0;
            ulWaitCount = 1;
        } else {
            ulWaitCount += 4;
            long now = uptime_seconds();
            if (lUptimeStart == -1 || now == -1 || now - lUptimeStart < 0)
                lDeltaTime = (long)(ulWaitCount / 1000);
            else
                lDeltaTime = now - lUptimeStart;
            if (lDeltaTime - lDeadCheckTime >= 2) {
                iPreviousOwnerDead = xtr_is_TID_dead(ulOwningPID, ulOwningTID);
                lDeadCheckTime = lDeltaTime;
            }
            if (iPreviousOwnerDead || lDeltaTime > kHungSeconds) {
                recover(h, iPreviousOwnerDead, ulOwningPID, ulOwningTID, &ulWaitCount);
                /* Whoever holds the lock from now on is timed afresh. */
                ulOwningPID = ulOwningTID = 0;
                iPreviousOwnerDead = 0;
            }
            /* Held in this thread's name, yet this thread is seizing it, so
             * it does not hold it (a corrupt word moved to 2, a reused thread
             * ID, or a new holder that has not written its name yet): after
             * one sleep, so that a new holder has surely named itself, no one
             * will ever release it; treat it as hung. */
            if (names(h->semXtr.ulOwningPID, h->semXtr.ulOwningTID, myPID, myTID) &&
                ulWaitCount > 20) {
                recover(h, 0, ulOwningPID, ulOwningTID, &ulWaitCount);
                ulOwningPID = ulOwningTID = 0;
                continue;
            }
        }

        /* Watch the word briefly: a holder usually leaves within the time a
         * sleep and a wake would cost. */
        for (int i = 0; i < kSpinReads && *sem != 0; i++) cpu_relax();
        if (*sem == 0 || mycmpxchg(sem, 1, 2) == 0) continue;

        if (futex_wait(sem, 2, &my_ts) != 0) {
            int e = errno;
            if (e == ETIMEDOUT) {
                ulWaitCount += 3000;
            } else if ((e == EPERM || e == EFAULT || e == EACCES) && !iComplainedAlready) {
                printf("Trace: futex_wait failed. errno=%d %s\n", e, strerror(e));
                fflush(stdout);
                iComplainedAlready = 1;
            }
        }
        iMutexLockValue = 2;
    }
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
        for (int i = 0; i < kSpinReads && *sem != 0; i++) cpu_relax();
        if (*sem == 0 || mycmpxchg(sem, 1, 2) == 0) continue;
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
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kExitWaitSeconds;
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

/* Liveness of a lock owner: 0 alive (or cannot tell), 1 no such process,
 * 2 no such thread, 3 the thread is a zombie. */
int xtr_is_TID_dead(uint64_t ulPID, uint64_t ulTID) {
    pid_t pid = (pid_t)ulPID;
    /* Signal 0 to a non-positive ID would address a process group. */
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) return 1;

    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", (unsigned)(uint32_t)ulTID);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    char text[257];
    memset(text, 0, sizeof text);
    ssize_t n = read(fd, text, 256);
    int answer = 0;
    if (n > 0) {
        const char *paren = strrchr(text, ')');
        if (paren) {
            const char *p = paren + 1;
            while (*p == ' ' || *p == '\t') p++;
            if (*p == 'Z') answer = 3;
        }
    }
    close(fd);
    return answer;
}

/* Main ring to fp, oldest entry first, in the fetched line form. */
void xtr_emergency_buffer_dump(FILE *fp) {
    PTRACE_HDR h = pxtr_hdr;
    if (!h || !fp) return;
    const XtrRing ring = xtr_main_ring(h);
    uint32_t bad;
    if (xtr_ring_fix_end(ring, &bad)) {
        fprintf(fp, "Invalid end=%d\n", (int)bad);
        fflush(fp);
    }
    if (xtr_ring_fix_begin(ring, &bad)) {
        fprintf(fp, "Invalid begin=%d\n", (int)bad);
        fflush(fp);
    }
    XtrWalk w;
    xtr_walk_start(&w, ring);
    PMSG e;
    uint32_t pos, len;
    for (;;) {
        XtrStep step = xtr_walk_next(&w, &e, &pos, &len);
        if (step == XTR_STEP_END) break;
        if (step == XTR_STEP_CORRUPT) {
            fprintf(fp, "Invalid p->length=%d + i=%d\n", (int)len, (int)pos);
            break;
        }
        fprintf(fp, "%010lu.%06lu %08lX:%08lX %.*s\n", (unsigned long)e->time,
                (unsigned long)e->usecs, (unsigned long)e->pid, (unsigned long)e->tid,
                (int)xtr_entry_text_length(e, len), e->msg);
    }
    fflush(fp);
}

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
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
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

int xtrWaitEventSem(void) {
    PTRACE_HDR h = pxtr_hdr;
    if (!h) {
        errno = EINVAL;
        return -1;
    }
    return semop(h->iEventSem, &waitSem, 1);
}

int xtrResetEventSem(void) {
    PTRACE_HDR h = pxtr_hdr;
    if (!h) {
        errno = EINVAL;
        return -1;
    }
    union my_semun arg;
    arg.val = 1;
    return semctl(h->iEventSem, 0, SETVAL, arg);
}

int xtrPostEventSem(void) {
    PTRACE_HDR h = pxtr_hdr;
    if (!h) {
        errno = EINVAL;
        return -1;
    }
    union my_semun arg;
    arg.val = 0;
    return semctl(h->iEventSem, 0, SETVAL, arg);
}

}  // extern "C"
