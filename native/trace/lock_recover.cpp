/*
 * lock_recover.cpp - recovering the trace lock from an owner that died or
 * hangs: the watch a waiter keeps over the owner, the owner's liveness, the
 * claim of the recovery, the first-failure (FEDC) dump of the main ring and
 * the reset of the word.  The word's protocol, the re-entry mark and the exit
 * hand-over are lock.cpp's.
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
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "lock_word.h"
#include "ring_walk.h"
#include "xtr_internal.h"

extern "C" {
void (*xtr_fedc_dump_hook)(void) = nullptr;
}

namespace {

constexpr const char *kFedcPath = "/ffdc/trace/tracefedc.trm";
constexpr const char *kFedcFallback = "/tmp/tracefedc.trm";
constexpr long kHungSeconds = 60;  // held longer than this: declared hung

/* Seconds since boot, or -1.  The boot-time clock is what the uptime of
 * sysinfo is made from, read here without a system call. */
long uptime_seconds() {
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return -1;
    return (long)ts.tv_sec;
}

/* Free the word from outside its owner.  The freeing thread first records
 * itself as owner, so that a waiter still judging the dead or hung owner can
 * never take the next holder (which has seized the word but not yet written
 * its name) for that owner and break its lock. */
void reset_word(PTRACE_HDR h) {
    record_owner(h, xtr_getpid(), xtr_gettid());
    store_word(&h->iBufferLock, 0);
    store_word(&h->semXtr.iSem, 0);
    futex_wake(&h->semXtr.iSem, 1);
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

}  // namespace

bool XtrOwnerWatch::judge(PTRACE_HDR h, pid_t myPID, pid_t myTID) {
    uint64_t pid = h->semXtr.ulOwningPID;
    uint64_t tid = h->semXtr.ulOwningTID;
    if (pid != ulOwningPID || tid != ulOwningTID) {
        ulOwningPID = pid;
        ulOwningTID = tid;
        lUptimeStart = uptime_seconds();
        lDeadCheckTime = 0;
        iPreviousOwnerDead = 0;
        ulWaitCount = 1;
        return false;
    }
    ulWaitCount += 4;
    long lDeltaTime;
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
    /* Held in this thread's name, yet this thread is seizing it, so it does
     * not hold it (a corrupt word moved to 2, a reused thread ID, or a new
     * holder that has not written its name yet): after one sleep, so that a
     * new holder has surely named itself, no one will ever release it; treat
     * it as hung. */
    if (names(h->semXtr.ulOwningPID, h->semXtr.ulOwningTID, myPID, myTID) && ulWaitCount > 20) {
        recover(h, 0, ulOwningPID, ulOwningTID, &ulWaitCount);
        ulOwningPID = ulOwningTID = 0;
        return true;
    }
    return false;
}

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

}  // extern "C"
