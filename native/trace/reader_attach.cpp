/*
 * reader_attach.cpp - a reader's own attachment to the machine's trace block,
 * its use of the trace lock, and the liveness of the processes the block
 * names.
 *
 * A reader finds the block with shmget and no IPC_CREAT, so looking can
 * never create it, and it does not arm the process: pxtr_hdr, the cached
 * identities and the private ring stay untouched, and the lock is taken
 * through the reader's own mapping under its real process and thread IDs.
 * A segment is accepted only when it is large enough for the layout and its
 * eyecatcher reads "TRACE BUFFER"; one still being initialised by its
 * creator (eyecatcher zero or a prefix of the real one) is waited for up to
 * about a second, as arming does.  Commands that only look map it read-only
 * where they can.
 */
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "reader_internal.h"
#include "xtr_internal.h"

namespace {

constexpr int kCreatorWaitMs = 1000;
constexpr int kCreatorPollMs = 5;

int from_errno(int e) {
    if (e == EACCES || e == EPERM) return XTR_READ_DENIED;
    if (e == ENOENT || e == EIDRM || e == EINVAL) return XTR_READ_NO_BLOCK;
    return XTR_READ_SYSTEM;
}

int fail(xtr_attachment *a, int e) {
    a->sys_errno = e;
    return from_errno(e);
}

}  // namespace

/* The reader's identity, asked of the kernel once per process and thread
 * (both are system calls, and a consumer locks thousands of times a second).
 * A forked child starts over: the thread that forked is its only thread. */
namespace {

__attribute__((tls_model("initial-exec"))) thread_local pid_t tl_reader_tid = 0;
pid_t reader_pid = 0;
pthread_once_t fork_watch = PTHREAD_ONCE_INIT;

void forget_identity() {
    reader_pid = 0;
    tl_reader_tid = 0;
}

void watch_forks() { pthread_atfork(nullptr, nullptr, forget_identity); }

}  // namespace

pid_t xtr_reader_tid(void) {
    if (__builtin_expect(tl_reader_tid == 0, 0)) {
        pthread_once(&fork_watch, watch_forks);
        tl_reader_tid = (pid_t)syscall(SYS_gettid);
    }
    return tl_reader_tid;
}

pid_t xtr_reader_pid(void) {
    if (__builtin_expect(reader_pid == 0, 0)) {
        pthread_once(&fork_watch, watch_forks);
        reader_pid = getpid();
    }
    return reader_pid;
}

extern "C" {

int xtr_attach(xtr_attachment *a, int mode) {
    if (!a) return XTR_READ_INVALID;
    memset(a, 0, sizeof *a);
    a->shmid = -1;
    a->sem_id = -1;
    if (mode != XTR_ATTACH_READ && mode != XTR_ATTACH_WRITE && mode != XTR_ATTACH_PREFER_WRITE)
        return XTR_READ_INVALID;

    const int id = shmget(XTR_SHM_KEY, 0, 0);
    if (id < 0) return fail(a, errno);
    a->shmid = id;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return fail(a, errno);
    a->size = ds.shm_segsz;
    a->changed = (int64_t)ds.shm_ctime;
    a->creator = ds.shm_cpid;
    if (a->size < sizeof(TRACE_HDR)) return XTR_READ_NOT_TRACE;

    void *at = shmat(id, nullptr, mode == XTR_ATTACH_READ ? SHM_RDONLY : 0);
    if (at == (void *)-1 && mode == XTR_ATTACH_PREFER_WRITE && (errno == EACCES || errno == EPERM))
        at = shmat(id, nullptr, SHM_RDONLY);
    else if (at != (void *)-1)
        a->writable = mode != XTR_ATTACH_READ;
    if (at == (void *)-1) return fail(a, errno);
    PTRACE_HDR h = static_cast<PTRACE_HDR>(at);

    XtrMark m = xtr_read_mark(h->eyecatcher);
    for (int waited = 0; m == XtrMark::Pending && waited < kCreatorWaitMs; waited += kCreatorPollMs) {
        const struct timespec ts = {0, kCreatorPollMs * 1000000L};
        nanosleep(&ts, nullptr);
        m = xtr_read_mark(h->eyecatcher);
    }
    for (size_t i = 0; i < 16; ++i) a->eyecatcher[i] = h->eyecatcher[i];
    a->eyecatcher[16] = '\0';
    if (m != XtrMark::Valid) {
        shmdt(at);
        a->writable = 0;
        return XTR_READ_NOT_TRACE;
    }
    // The creator's fields behind the eyecatcher are read only after it.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    a->hdr = h;
    if (shmctl(id, IPC_STAT, &ds) == 0) a->attached = ds.shm_nattch;
    a->sem_id = semget(XTR_SEM_KEY, 0, 0);
    return XTR_READ_OK;
}

int xtr_attachment_current(const xtr_attachment *a) {
    if (!a || !a->hdr) return 0;
    // A removed segment is marked for destruction and loses its key; it
    // stays mapped (and readable) here until this process detaches.
    struct shmid_ds ds;
    if (shmctl(a->shmid, IPC_STAT, &ds) != 0) return 0;
    if ((ds.shm_perm.mode & SHM_DEST) || ds.shm_perm.__key != (key_t)XTR_SHM_KEY) return 0;
    return shmget(XTR_SHM_KEY, 0, 0) == a->shmid;
}

void xtr_detach(xtr_attachment *a) {
    if (!a || !a->hdr) return;
    shmdt(a->hdr);
    a->hdr = nullptr;
    a->writable = 0;
}

int xtr_reader_lock(xtr_attachment *a, int timeout_ms) {
    if (!a || !a->hdr) return XTR_READ_INVALID;
    if (!a->writable) return XTR_READ_DENIED;
    if (timeout_ms < 0) timeout_ms = 0;
    switch (xtr_lock_hdr_timed(a->hdr, xtr_reader_pid(), xtr_reader_tid(), timeout_ms)) {
        case XTR_HDR_LOCK_HELD: return XTR_READ_OK;
        case XTR_HDR_LOCK_CORRUPT: return XTR_READ_NOT_TRACE;
        case XTR_HDR_LOCK_INTERRUPTED: return XTR_READ_INTERRUPTED;
        default: return XTR_READ_BUSY;  // timed out, or this thread holds it already
    }
}

void xtr_reader_unlock(xtr_attachment *a) {
    if (a && a->hdr && a->writable) xtr_unlock_hdr_quiet(a->hdr, xtr_reader_pid(), xtr_reader_tid());
}

int xtr_process_state(uint64_t pid, uint64_t tid) {
    if (pid == 0 && tid == 0) return XTR_PROC_NONE;
    switch (xtr_is_TID_dead(pid, tid != 0 ? tid : pid)) {
        case 0: return XTR_PROC_ALIVE;
        case 3: return XTR_PROC_ZOMBIE;
        default: return XTR_PROC_DEAD;
    }
}

const char *xtr_process_state_name(int state) {
    switch (state) {
        case XTR_PROC_ALIVE: return "alive";
        case XTR_PROC_DEAD: return "dead";
        case XTR_PROC_ZOMBIE: return "zombie";
        case XTR_PROC_STOPPED: return "stopped";
        case XTR_PROC_PARKED: return "parked";
        default: return "none";
    }
}

const char *xtr_lock_state_name(int state) {
    switch (state) {
        case XTR_LOCK_FREE: return "free";
        case XTR_LOCK_HELD: return "held";
        case XTR_LOCK_CONTENDED: return "contended";
        default: return "corrupt";
    }
}

}  // extern "C"
