/*
 * arm.cpp - arming a process for tracing, its cached identities, the fork
 * handler and the processor clock.
 *
 * Design.  A process is armed lazily, by the first trace, dump or fetch call,
 * and exactly once: callers test `armed` without a lock and call arm_trace()
 * only while it is 0; inside, the recursive `threadLock` serialises the threads
 * of the process, so a thread that lost the race finds `armed` set and returns.
 * Arming either succeeds for the life of the process or fails for the life of
 * the process: one failure sets gl_arm_fail_seen, its message is printed once,
 * and every later call answers 8 without touching the system.  Nothing is
 * undone on failure and nothing is ever detached or removed on success; the
 * shared block and the event semaphore set belong to the machine, not to the
 * process that created them.
 *
 * Creation versus attachment.  Across processes nothing but the exclusive
 * create of the segment decides who initialises the block: the winner zeroes
 * it, lays out the component rings, obtains the event semaphore, writes the
 * default criteria, and publishes the block by writing the eyecatcher (then
 * bInitialized) behind a release fence.  Everybody else attaches and trusts
 * the block only once its eyecatcher reads "TRACE BUFFER".  An attacher that
 * arrives while the creator is still initialising sees an eyecatcher that is
 * zero or a prefix of the final one; it polls for up to about a second rather
 * than giving up tracing for its whole life.  Anything else in the eyecatcher
 * is a foreign segment and is rejected at once.
 *
 * Identifier 0.  A fresh IPC namespace hands out segment and semaphore
 * identifier 0 first, and 0 is not a safe identifier to keep (consumers treat
 * it as "none"), so a creation that yields 0 removes that object and creates
 * it again.
 *
 * Identities.  Every trace entry and every lock acquisition records the
 * process and kernel thread IDs, so both are cached: the process ID in
 * ulMyPID (refreshed by the fork handler in a child), the thread ID in a
 * thread-specific slot filled on the thread's first call.  In the steady state
 * neither query makes a system call.
 *
 * errno.  arm_trace() and xtr_getsem() restore the caller's errno on every
 * exit; the trace calls promise their callers an untouched errno.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "trace.h"
#include "xtr_internal.h"

extern "C" {

volatile PTRACE_HDR pxtr_hdr = nullptr;
volatile uint32_t gl_arm_fail_seen = 0;
uint32_t gl_cpu_freq = 0;
volatile uint32_t armed = 0;
volatile int xtr_TraceWasRunning = 0;
volatile TRACE_P_HDR xtr_hdrP;

/* Time-stamp anchor shared by the trace writers. */
uint32_t gl_trace_count = 0;
uint64_t gl_ulTime = 0;
uint64_t gl_ulUsecs = 0;
uint64_t gl_mytimestamp = 0;

const char *xtr_cpuinfo_path = "/proc/cpuinfo";

}  // extern "C"

namespace {

pthread_mutex_t threadLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

/* A child forked while another thread of the parent was arming inherits
 * threadLock held by a thread the child does not have, and would wait for it
 * forever on its first trace; it starts with the lock free instead.  (The
 * forking thread never holds the lock itself: nothing forks while arming.) */
void free_thread_lock_in_child() {
    pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    threadLock = fresh;
}
__attribute__((constructor)) void watch_forks() {
    pthread_atfork(nullptr, nullptr, free_thread_lock_in_child);
}
int shmid = -1;
pid_t ulMyPID = 0;
pthread_key_t TIDkey;
volatile int iHaveTIDkey = 0;

/* A copy of this thread's TIDkey slot, read before the slot itself: a
 * pthread_getspecific call per line costs more than the rest of the identity.
 * It is filled only where the slot is filled (so without a thread key every
 * query still asks the kernel) and refreshed with the slot in a forked child,
 * whose only thread is the one that forked.  Initial-exec: a fixed offset from
 * the thread pointer, with no lookup call, also in the shared library. */
__attribute__((tls_model("initial-exec"))) thread_local pid_t tl_tid = 0;

constexpr char kEyecatcher[16] = "TRACE BUFFER";          /* + NUL padding */
constexpr char kPrivateEyecatcher[16] = "TRACE BUFFER_P";  /* + NUL padding */
constexpr size_t kEyecatcherCompared = 12;
constexpr int kCreatorWaitMs = 1000;
constexpr int kCreatorPollMs = 5;

pid_t kernel_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void report(const char *fmt, int err) {
    printf(fmt, err, strerror(err));
    fflush(stdout);
}

/* Eyecatcher states of an attached block; attachers judge its first 12
 * bytes only. */
enum class Mark { Valid, Pending, Foreign };

Mark read_mark(const volatile char *eye) {
    bool complete = true;
    for (size_t i = 0; i < kEyecatcherCompared; ++i) {
        char c = eye[i];
        if (c == kEyecatcher[i]) continue;
        if (c != 0) return Mark::Foreign;
        complete = false;
    }
    return complete ? Mark::Valid : Mark::Pending;
}

/* Judge a block this process did not create.  While its eyecatcher is still
 * zero, or a prefix of the real one, its creator is initialising it: wait for
 * up to about a second before calling it foreign. */
bool block_is_ours(PTRACE_HDR h) {
    Mark m = read_mark(h->eyecatcher);
    for (int waited = 0; m == Mark::Pending && waited < kCreatorWaitMs; waited += kCreatorPollMs) {
        struct timespec ts = {0, kCreatorPollMs * 1000000L};
        nanosleep(&ts, nullptr);
        m = read_mark(h->eyecatcher);
    }
    // The creator's fields behind the eyecatcher are read only after it.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return m == Mark::Valid;
}

/* Get (or create) the segment.  Returns the identifier, or -errno after
 * printing the message; *created tells whether this process must
 * initialise the block, *known_fresh that the block is one this process made
 * and could not replace (so nobody else is initialising it). */
int get_segment(bool *created, bool *known_fresh) {
    const int flags = IPC_CREAT | IPC_EXCL | XTR_PERMS;
    *created = false;
    *known_fresh = false;
    int id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, flags);
    if (id == 0) {
        if (shmctl(0, IPC_RMID, nullptr) == 0) {
            id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, flags);
        } else {
            report("Error deleting shared memory (errno=%d %s)\n", errno);
            *known_fresh = true;
            return 0;  // judged as an existing block
        }
    }
    if (id >= 0) {
        *created = true;
        return id;
    }
    if (errno == EEXIST) {
        id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, IPC_CREAT | XTR_PERMS);
        if (id >= 0) {
            xtr_TraceWasRunning = 1;
            return id;
        }
    }
    int err = errno;
    report("Trace: Error retrieving message shared memory block (errno=%d %s)\n", err);
    return -err;
}

/* Lay out a newly created block in the order attachers rely on: everything
 * else first, then the eyecatcher, then bInitialized.  Returns 0 or the
 * negative errno of the semaphore failure (the block then stays unmarked). */
int initialise_block(PTRACE_HDR h) {
    memset(static_cast<void *>(h), 0, XTR_HDR_SIZE);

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
    int rc = xtr_getsem(XTR_SEM_KEY, &sem);
    h->iEventSem = sem;
    if (rc != 0) return rc;

    for (TEMPLATE &t : h->template_) {
        memset(t.tc, ' ', sizeof t.tc);
        memset(t.criteria, ' ', sizeof t.criteria);
    }
    memcpy(h->template_[0].tc, "*      ", sizeof h->template_[0].tc);
    memcpy(h->template_[0].criteria, "++  ", sizeof h->template_[0].criteria);
    xtr_build_control_information();

    h->max_file_size = 209715200;
    h->abs_max_file_size = 2146435072;

    // Publish: an attacher that sees the eyecatcher sees everything above.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (size_t i = 0; i < sizeof kEyecatcher; ++i) h->eyecatcher[i] = kEyecatcher[i];
    __atomic_thread_fence(__ATOMIC_RELEASE);
    h->bInitialized = 1;
    return 0;
}

/* Steps after the lock is held and before it is released; returns 0 or the
 * failure's result. */
int arm_locked() {
    if (armed) return 0;
    if (gl_arm_fail_seen) return 8;

    if (!iHaveTIDkey) {
        int rc = pthread_key_create(&TIDkey, nullptr);
        if (rc == 0) {
            iHaveTIDkey = 1;
        } else {
            // pthread_key_create reports through its result, not errno.
            report("Trace: pthread_key_create failed. errno=%d %s\n", rc);
        }
    }

    bool created = false, known_fresh = false;
    int id = get_segment(&created, &known_fresh);
    if (id < 0) return id;
    shmid = id;

    void *addr = shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        int err = errno;
        report("Trace: Error attaching to message shared memory block (errno=%d %s)\n", err);
        return -err;
    }
    PTRACE_HDR h = static_cast<PTRACE_HDR>(addr);

    if (!created) {
        bool ours = known_fresh ? read_mark(h->eyecatcher) == Mark::Valid : block_is_ours(h);
        if (!ours) {
            char eye[17] = {};
            memcpy(eye, const_cast<const char *>(h->eyecatcher), 16);
            printf("Trace: Opened an incorrect shared memory buffer: eyecatcher=[%16.16s]\n", eye);
            fflush(stdout);
            shmdt(addr);
            return -1;
        }
    }

    pxtr_hdr = h;
    if (created) {
        int rc = initialise_block(h);
        if (rc != 0) return rc;
    }

    if (getenv("KOVNA_TRACE_MEMCALLS") != nullptr) h->memoryTraceEnabled = 1;

    ulMyPID = getpid();
    xtr_hdrP.length = XTR_PRIVATE_RING_SIZE;
    for (size_t i = 0; i < sizeof kPrivateEyecatcher; ++i) xtr_hdrP.eyecatcher[i] = kPrivateEyecatcher[i];

    // Registered once: only the first successful arming gets here.
    pthread_atfork(nullptr, nullptr, xtr_fork_child_init);
    armed = 1;
    return 0;
}

}  // namespace

extern "C" {

int arm_trace(void) {
    int saved_errno = errno;
    int rc = pthread_mutex_lock(&threadLock);
    if (rc == 0) {
        rc = arm_locked();
        int urc = pthread_mutex_unlock(&threadLock);
        if (urc != 0) rc = urc;
    }
    // A lock that could not be taken is not released: unlocking it would
    // only replace the real error with EPERM.
    if (rc != 0) gl_arm_fail_seen = 1;
    errno = saved_errno;
    return rc;
}

int xtr_getsem(int key, int *piSem) {
    int saved_errno = errno;
    const int flags = IPC_CREAT | IPC_EXCL | XTR_PERMS;
    int id = -1;
    if (piSem) *piSem = -1;
    id = semget(key, 1, flags);
    if (id == 0) {
        if (semctl(0, 0, IPC_RMID) == 0) {
            id = semget(key, 1, flags);
        } else {
            report("Trace: Error deleting semaphore (errno=%d %s)\n", errno);
        }
    }
    if (id == -1 && errno == EEXIST) id = semget(key, 1, IPC_CREAT | XTR_PERMS);
    if (id < 0) {
        int err = errno;
        report("Trace: Error obtaining semaphore (errno=%d %s)\n", err);
        errno = saved_errno;
        return -err;
    }
    if (piSem) *piSem = id;
    errno = saved_errno;
    return 0;
}

PTRACE_HDR xtr_get_hdr(void) { return pxtr_hdr; }

int xtr_was_trace_running(void) { return xtr_TraceWasRunning; }

pid_t xtr_getpid(void) { return ulMyPID; }

pid_t xtr_gettid(void) {
    const pid_t cached = tl_tid;
    if (__builtin_expect(cached != 0, 1)) return cached;
    if (!iHaveTIDkey) return kernel_tid();
    void *slot;
    for (;;) {
        errno = 0;
        slot = pthread_getspecific(TIDkey);
        if (slot != nullptr) {
            tl_tid = static_cast<pid_t>(reinterpret_cast<intptr_t>(slot));
            return tl_tid;
        }
        if (errno != EINTR) break;
    }
    if (errno != 0) report("pthread_getspecific failed. errno=%d %s\n", errno);
    pid_t tid = kernel_tid();
    if (pthread_setspecific(TIDkey, reinterpret_cast<void *>(static_cast<intptr_t>(tid))) == 0)
        tl_tid = tid;
    return tid;
}

void xtr_fork_child_init(void) {
    ulMyPID = getpid();
    tl_tid = 0;
    if (iHaveTIDkey) {
        const pid_t tid = kernel_tid();
        if (pthread_setspecific(TIDkey, reinterpret_cast<void *>(static_cast<intptr_t>(tid))) == 0)
            tl_tid = tid;
    }
}

unsigned int get_cpufreq(unsigned int *pfreq) {
    // Computed locally and stored once, so a concurrent writer never divides
    // by a half-determined rate.
    unsigned int freq = 3200;
    FILE *f = fopen(xtr_cpuinfo_path, "r");
    if (f != nullptr) {
        char line[513];
        while (fgets(line, sizeof line, f) != nullptr) {
            double mhz = 0;
            if (sscanf(line, "cpu MHz : %lf", &mhz) == 1) {
                // Below 1 MHz (or absurdly large) is no usable divisor.
                if (mhz >= 1 && mhz < 4294967296.0) freq = static_cast<unsigned int>(mhz);
                break;
            }
        }
        fclose(f);
    }
    gl_cpu_freq = freq;
    if (pfreq != nullptr) *pfreq = freq;
    return freq;
}

}  // extern "C"
