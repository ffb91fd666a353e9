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
 * Creation versus attachment is arm_block.cpp's business: whatever other
 * processes do at the same instant, exactly one initialises the block and
 * every other one attaches it once it is published.
 *
 * Threads, signals and cancellation.  A thread cancelled while arming would
 * leave threadLock locked and every later trace call of the process waiting
 * for it, so arming runs with cancellation disabled: a cancel that arrives
 * meanwhile takes effect at the thread's next cancellation point, after the
 * lock is released.  A signal handler of the thread that is arming does not
 * arm again (the recursive lock would let it in, halfway through): its call
 * is refused without marking arming as failed.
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
#include <sys/syscall.h>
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

constexpr char kPrivateEyecatcher[16] = "TRACE BUFFER_P";  /* + NUL padding */

/* Set while this thread arms; see the design note on signals. */
__attribute__((tls_model("initial-exec"))) thread_local volatile int tl_arming = 0;

pid_t kernel_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void report(const char *fmt, int err) {
    printf(fmt, err, strerror(err));
    fflush(stdout);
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

    PTRACE_HDR h = nullptr;
    const int rc = xtr_attach_block(&h);
    if (rc != 0) return rc;
    pxtr_hdr = h;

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
    const int saved_errno = errno;
    if (tl_arming) return EDEADLK;  // a handler of this thread; errno untouched
    XtrNoCancel no_cancel;
    tl_arming = 1;
    int rc = pthread_mutex_lock(&threadLock);
    if (rc == 0) {
        rc = arm_locked();
        int urc = pthread_mutex_unlock(&threadLock);
        if (urc != 0) rc = urc;
    }
    // A lock that could not be taken is not released: unlocking it would
    // only replace the real error with EPERM.
    if (rc != 0) gl_arm_fail_seen = 1;
    tl_arming = 0;
    errno = saved_errno;
    return rc;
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
    xtr_exiting_tid = 0;  // the child's own exit is still to come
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
