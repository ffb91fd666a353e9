/*
 * arm_block.cpp - finding the machine's trace block, or creating and
 * initialising it, whatever other processes do at the same instant.
 *
 * Any number of processes may make their first trace call together, on a
 * machine (or in a container's IPC namespace) where the block does not exist
 * yet, exists half made, or is being made.  The rules below make sure that
 * exactly one of them initialises the block, that every other one attaches
 * the initialised block, and that nobody loses its trace because of another
 * process's timing.
 *
 * Finding and creating.  A process first looks the key up without creating
 * anything.  Only if no segment exists does it create one, exclusively; if
 * another process created it in between, it looks up again.  It attaches by
 * the identifier it found; if that segment was removed (from outside) before
 * the attachment, it starts again from the lookup.  The library never removes
 * the keyed segment.  Each of these restarts is bounded (kAttempts).
 *
 * Identifier 0.  A fresh IPC namespace hands out identifier 0 first, and
 * consumers take 0 for "none".  So just before an exclusive create the
 * creator makes a private placeholder object, which takes identifier 0 if it
 * is still to be had, and removes it once the keyed object exists.  Nobody
 * else can know the placeholder, so nothing another process found is ever
 * taken away from it.  The event semaphore set is created the same way.
 *
 * Who initialises.  bInitialized is 0 in a new segment and 1 in a finished
 * block; in between it holds the negated process ID of the one process that
 * is initialising it (its claim).  Claims change only by compare-and-swap:
 *   - the process whose exclusive create made the segment claims 0 -> -pid;
 *   - a process that finds the block unmarked, of exactly the block's size,
 *     and either the claimant (or, with no claim, the segment's creator, its
 *     shm_cpid) gone, or the block still unmarked after about a second of
 *     waiting (kWaitMs, counted afresh whenever the claim changes hands),
 *     swaps the value it saw for its own claim and initialises the block
 *     again from zero.  It says so once on standard output.
 * A claimant checks that it still holds its claim while it zeroes the block
 * and just before it publishes; one that was taken over (it was stopped for
 * longer than the wait) gives up and attaches like anybody else.
 *
 * Publishing.  Everything else first, then a release fence, the eyecatcher,
 * and bInitialized = 1.  An attacher trusts the block once the first 12
 * bytes read "TRACE BUFFER" (followed by an acquire fence).  While they are
 * zero or a prefix of it the block is pending; anything else there, a
 * segment of another size left unmarked, or an unmarked block whose
 * bInitialized holds no claim (a positive value), is a foreign segment that
 * is never touched.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include "xtr_internal.h"

namespace {

constexpr int kAttempts = 5;       // lookups before a timing failure is final
constexpr long kWaitMs = 1000;     // how long an unmarked block may stay so
constexpr long kPollUs = 1000;
constexpr size_t kZeroChunk = 256 * 1024;  // claim checked between chunks

/* Results of the steps below besides 0 (ready) and arm_trace's failures. */
constexpr int kRetry = INT_MIN;       // another process's timing: look up again
constexpr int kForeign = INT_MIN + 1;  // not a trace block: refuse it
constexpr int kClaimed = INT_MIN + 2;  // this process must initialise it

void report(const char *fmt, int err) {
    printf(fmt, err, strerror(err));
    fflush(stdout);
}

int32_t load_claim(PTRACE_HDR h) { return __atomic_load_n(&h->bInitialized, __ATOMIC_ACQUIRE); }

bool swap_claim(PTRACE_HDR h, int32_t from, int32_t to) {
    return __atomic_compare_exchange_n(&h->bInitialized, &from, to, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

/* A process that cannot be seen (0: another PID namespace) counts as alive. */
bool gone(pid_t pid) { return pid > 0 && xtr_is_TID_dead((uint64_t)pid, (uint64_t)pid) != 0; }

/* The keyed segment, created exclusively out of identifier 0's reach. */
int create_segment() {
    const int placeholder = shmget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    const int id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, IPC_CREAT | IPC_EXCL | XTR_PERMS);
    const int err = errno;
    if (placeholder >= 0 && shmctl(placeholder, IPC_RMID, nullptr) != 0)
        report("Error deleting shared memory (errno=%d %s)\n", errno);
    errno = err;
    return id;
}

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* Wait for a block this process did not create to be published; or find it
 * abandoned and claim it (kClaimed, *creator naming who left it). */
int settle(PTRACE_HDR h, int id, int32_t claim, pid_t *creator) {
    XtrMark m = xtr_read_mark(h->eyecatcher);
    struct shmid_ds ds = {};
    if (m == XtrMark::Pending && (shmctl(id, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST)))
        return kRetry;
    const bool exact = m == XtrMark::Pending && ds.shm_segsz == XTR_HDR_SIZE;
    int32_t seen = load_claim(h);
    int handovers = 0;
    for (long start = now_ms();; m = xtr_read_mark(h->eyecatcher)) {
        if (m == XtrMark::Valid) {
            // The creator's fields behind the eyecatcher are read only after it.
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            return 0;
        }
        if (m == XtrMark::Foreign) return kForeign;
        const int32_t now = load_claim(h);
        if (now != seen && handovers++ < kAttempts) {
            seen = now;
            start = now_ms();
        }
        const bool expired = now_ms() - start >= kWaitMs;
        if (exact && now <= 0) {
            const pid_t owner = now < 0 ? -now : ds.shm_cpid;
            if (expired || gone(owner)) {
                *creator = owner;
                return swap_claim(h, now, claim) ? kClaimed : kRetry;
            }
        }
        if (expired) return kForeign;
        struct timespec ts = {0, kPollUs * 1000};
        nanosleep(&ts, nullptr);
    }
}

/* A block being rebuilt starts from zero, but for the claim itself. */
bool zero_block(PTRACE_HDR h, int32_t claim) {
    unsigned char *p = reinterpret_cast<unsigned char *>(h);
    constexpr size_t claim_at = offsetof(TRACE_HDR, bInitialized);
    memset(p, 0, claim_at);
    for (size_t at = claim_at + sizeof h->bInitialized; at < XTR_HDR_SIZE; at += kZeroChunk) {
        if (load_claim(h) != claim) return false;
        memset(p + at, 0, XTR_HDR_SIZE - at < kZeroChunk ? XTR_HDR_SIZE - at : kZeroChunk);
    }
    return true;
}

/* Lay out a claimed block in the order attachers rely on.  A new segment is
 * zero already; an abandoned one is zeroed first.  Returns 0, kRetry when
 * the claim was taken over, or the negative errno of a semaphore failure
 * (the claim is then given back and the block stays unmarked). */
int initialise(PTRACE_HDR h, int32_t claim, bool fresh) {
    if (!fresh && !zero_block(h, claim)) return kRetry;

    uint32_t offset = 0;
    for (int i = 0; i < XTR_NUM_COMPONENT_BUFFERS; ++i) {
        h->component_buffer_offsets[i] = offset;
        // Buffer 99's head is not 4-byte aligned; write its fields bytewise.
        unsigned char *fixed = h->component_buffers + offset;
        char eye[16] = {};
        snprintf(eye, sizeof eye, "TRACE BUF %d", XTR_FIRST_COMPONENT_BUFFER + i);
        memcpy(fixed + offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, pszEyeCatcher), eye, sizeof eye);
        uint32_t len = componentBufferSizes[i];
        memcpy(fixed + offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, length), &len, sizeof len);
        offset += sizeof(XTR_COMPONENT_BUFFER_FIXED_PART) + componentBufferSizes[i] + 2;
    }

    /* Stored whatever the outcome: after a failure the block shows -1, the
     * value xtr_getsem gives before it tries, not a 0 a status tool could
     * take for a real set. */
    int sem = -1;
    const int rc = xtr_getsem(XTR_SEM_KEY, &sem);
    h->iEventSem = sem;
    if (rc != 0) {
        swap_claim(h, claim, 0);
        return rc;
    }

    xtr_write_default_templates(h);
    xtr_build_control_hdr(h);
    h->max_file_size = 209715200;
    h->abs_max_file_size = 2146435072;

    if (load_claim(h) != claim) return kRetry;
    // Publish: an attacher that sees the eyecatcher sees everything above.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (size_t i = 0; i < sizeof kEyecatcher; ++i) h->eyecatcher[i] = kEyecatcher[i];
    swap_claim(h, claim, 1);
    return 0;
}

void refuse(PTRACE_HDR h) {
    char eye[17] = {};
    memcpy(eye, const_cast<const char *>(h->eyecatcher), 16);
    printf("Trace: Opened an incorrect shared memory buffer: eyecatcher=[%16.16s]\n", eye);
    fflush(stdout);
}

}  // namespace

extern "C" {

int xtr_attach_block(PTRACE_HDR *out) {
    static const char kRetrieving[] = "Trace: Error retrieving message shared memory block (errno=%d %s)\n";
    static const char kAttaching[] = "Trace: Error attaching to message shared memory block (errno=%d %s)\n";
    const int32_t claim = -(int32_t)getpid();
    const char *why = nullptr;  // the last failure a retry was meant to cure
    int why_err = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool created = false;
        int id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, XTR_PERMS);
        if (id < 0 && errno == ENOENT) {
            id = create_segment();
            created = id >= 0;
            if (id < 0 && errno == EEXIST) {
                why = kRetrieving;
                why_err = EEXIST;
                continue;
            }
        }
        if (id < 0) {
            const int err = errno;
            report(kRetrieving, err);
            return -err;
        }
        void *addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void *>(-1)) {
            const int err = errno;
            if (err != EINVAL && err != EIDRM) {
                report(kAttaching, err);
                return -err;
            }
            why = kAttaching;  // removed since the lookup
            why_err = err;
            continue;
        }
        PTRACE_HDR h = static_cast<PTRACE_HDR>(addr);
        if (!created) xtr_TraceWasRunning = 1;
        const bool fresh = created && swap_claim(h, 0, claim);
        pid_t creator = 0;
        int state = fresh ? kClaimed : settle(h, id, claim, &creator);
        if (state == kClaimed) {
            if (!fresh) {
                printf("Trace: Shared memory buffer left unfinished by PID %d; initialising it\n",
                       (int)creator);
                fflush(stdout);
            }
            state = initialise(h, claim, fresh);
            if (state != 0 && state != kRetry) {
                pxtr_hdr = h;  // attached, though never published
                return state;
            }
        }
        if (state == 0) {
            *out = h;
            return 0;
        }
        why = nullptr;
        if (state == kForeign || attempt == kAttempts - 1) refuse(h);
        shmdt(addr);
        if (state == kForeign) return -1;
    }
    if (why == nullptr) return -1;  // refused above
    report(why, why_err);
    return -why_err;
}

int xtr_getsem(int key, int *piSem) {
    const int saved_errno = errno;
    if (piSem) *piSem = -1;
    const int placeholder = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | XTR_PERMS);
    int err = errno;
    if (placeholder >= 0 && semctl(placeholder, 0, IPC_RMID) != 0)
        report("Trace: Error deleting semaphore (errno=%d %s)\n", errno);
    if (id == -1 && err == EEXIST) {
        id = semget(key, 1, IPC_CREAT | XTR_PERMS);
        err = errno;
    }
    if (id < 0) {
        report("Trace: Error obtaining semaphore (errno=%d %s)\n", err);
        errno = saved_errno;
        return -err;
    }
    if (piSem) *piSem = id;
    errno = saved_errno;
    return 0;
}

}  // extern "C"
