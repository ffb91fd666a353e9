/*
 * event_sem.cpp - the event semaphore that wakes a continuous consumer.
 *
 * The block names a System V semaphore set (iEventSem) of one semaphore:
 * 1 reset, no event pending; 0 posted.  Posts do not count, any number of
 * them between two resets are one event.  A writer posts with each line
 * past the 100th since the registered consumer's last drain (ring.cpp); the
 * consumer resets before it drains, so that no post is missed, and waits
 * for 0.  Each call fails with EINVAL before the process has armed tracing.
 */
#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "xtr_internal.h"

namespace {

union my_semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
    struct seminfo *__buf;
};

/* The armed block, or null with errno EINVAL. */
PTRACE_HDR armed_hdr() {
    PTRACE_HDR h = pxtr_hdr;
    if (!h) errno = EINVAL;
    return h;
}

int set_event_sem(int value) {
    PTRACE_HDR h = armed_hdr();
    if (!h) return -1;
    union my_semun arg;
    arg.val = value;
    return semctl(h->iEventSem, 0, SETVAL, arg);
}

}  // namespace

extern "C" {

int xtrWaitEventSem(void) {
    PTRACE_HDR h = armed_hdr();
    if (!h) return -1;
    struct sembuf wait_zero = {0, 0, 0};
    return semop(h->iEventSem, &wait_zero, 1);
}

int xtrResetEventSem(void) { return set_event_sem(1); }

int xtrPostEventSem(void) { return set_event_sem(0); }

}  // extern "C"
