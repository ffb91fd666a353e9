/*
 * reader_status.cpp - everything an operator needs to judge the block at a
 * glance, read without taking the trace lock (a stuck lock must not hang the
 * command that is meant to diagnose it).
 *
 * The fields are reported as stored, whatever they hold; beside them the
 * status names what is wrong, in sentences: rings that do not walk soundly,
 * a lock word that is no lock state, a lock or a consumer registration held
 * by a process that no longer runs (such a registration costs every writer a
 * semaphore post per line), an event semaphore that is not the trace set,
 * criteria control data that do not follow from the templates.  Rings are
 * copied and walked as snapshots, so nothing here writes to the block.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sem.h>

#include "reader_internal.h"
#include "xtr_internal.h"

namespace {

void problem(xtr_status *st, const char *fmt, long long a, long long b) {
    if (st->nproblems >= XTR_MAX_PROBLEMS) return;
    snprintf(st->problems[st->nproblems++], XTR_PROBLEM_LEN, fmt, a, b);
}

void add_ring_problems(xtr_status *st, const xtr_snapshot *s) {
    st->nproblems += xtr_snapshot_problems(s, st->problems + st->nproblems,
                                           XTR_MAX_PROBLEMS - st->nproblems);
}

void ring_status(xtr_attachment *a, int ring, xtr_ring_status *rs, xtr_status *st) {
    memset(rs, 0, sizeof *rs);
    rs->ring = ring;
    xtr_snapshot s;
    const int rc = xtr_snapshot_take(a, ring, 0, &s);
    if (rc == XTR_READ_OK) {
        rs->begin = s.begin;
        rs->end = s.end;
        rs->capacity = s.capacity;
        rs->entries = s.n;
        rs->bytes = s.bytes;
    } else if (ring != XTR_RING_MAIN) {
        rs->capacity = componentBufferSizes[ring - XTR_FIRST_COMPONENT_BUFFER];
    }
    rs->damage = s.damage;
    add_ring_problems(st, &s);
    if (rc == XTR_READ_SYSTEM) problem(st, "ring %lld: out of memory for a copy", ring, 0);
    xtr_snapshot_free(&s);
}

/* Whether the block's control data are what the templates give: rebuilt on
 * a private copy of the header's criteria part and compared. */
bool control_data_match(PTRACE_HDR h) {
    void *mem = malloc(sizeof(TRACE_HDR));
    if (!mem) return true;
    PTRACE_HDR c = static_cast<PTRACE_HDR>(mem);
    memcpy(mem, h, offsetof(TRACE_HDR, pbuffer));
    xtr_build_control_hdr(c);
    bool same = memcmp(c->template_, h->template_, sizeof c->template_) == 0 &&
                memcmp(c->template_length, h->template_length, sizeof c->template_length) == 0 &&
                memcmp(c->type, h->type, sizeof c->type) == 0 && c->active == h->active;
    for (int i = 0; i < XTR_NUM_CRITERIA; ++i)
        same = same && c->trace_all[i] == h->trace_all[i] && c->trace_none[i] == h->trace_none[i];
    free(mem);
    return same;
}

/* Whether a live process is stopped (by a signal or a tracer). */
bool stopped(int32_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char text[512];
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char *paren = strrchr(text, ')');
    return paren && (paren[1] == ' ') && (paren[2] == 'T' || paren[2] == 't');
}

/* The registration, and whether the writers serve it as consumer_watch.cpp
 * judges (alive, and reading). */
void consumer_status(PTRACE_HDR h, xtr_status *st) {
    st->consumer_pid = h->pid;
    st->cont = h->cont;
    st->cont_running = h->cont_running;
    st->priority = (unsigned char)h->priority;
    const int32_t pid = st->consumer_pid;
    const bool parked = pid != 0 && st->cont == 0 && st->cont_running == 0;
    st->consumer_state = pid == 0 ? XTR_PROC_NONE
                         : parked ? XTR_PROC_PARKED
                                  : xtr_process_state((uint64_t)(uint32_t)pid, 0);
    if (st->consumer_state == XTR_PROC_ALIVE && pid > 0 && stopped(pid))
        st->consumer_state = XTR_PROC_STOPPED;
    const uint32_t ring_lines = XTR_MAIN_RING_SIZE / XTR_ENTRY_OVERHEAD;
    if (pid == 0) return;
    if (st->consumer_state == XTR_PROC_DEAD || st->consumer_state == XTR_PROC_ZOMBIE)
        problem(st, "the registered consumer %lld is not running: writers neither wake nor wait "
                    "for it, and the next follower takes it over", pid, 0);
    else if (st->consumer_state == XTR_PROC_STOPPED)
        problem(st, "the registered consumer %lld is stopped: writers neither wake nor wait for "
                    "it once it has not read for a second", pid, 0);
    else if (st->cont && st->count > ring_lines)
        problem(st, "the registered consumer %lld has not read the last %lld lines, more than "
                    "the ring holds: writers neither wake nor wait for it", pid, st->count);
}

}  // namespace

extern "C" {

void xtr_criteria_read(const xtr_attachment *a, xtr_criteria_info *c) {
    memset(c, 0, sizeof *c);
    if (!a || !a->hdr) return;
    PTRACE_HDR h = a->hdr;
    for (int t = 0; t < XTR_NUM_TEMPLATES; ++t) {
        const TEMPLATE &tpl = h->template_[t];
        xtr_template_info &ti = c->templates[t];
        ti.index = t;
        memcpy(ti.pattern, tpl.tc, sizeof tpl.tc);
        ti.pattern[7] = '\0';
        ti.in_use = tpl.tc[0] != ' ';
        ti.pid = tpl.pid;
        ti.tid = tpl.tid;
        memcpy(ti.criteria, tpl.criteria, sizeof ti.criteria);
        ti.length = h->template_length[t];
    }
    for (int i = 0; i < XTR_NUM_CRITERIA; ++i) {
        c->trace_all[i] = h->trace_all[i];
        c->trace_none[i] = h->trace_none[i];
    }
    c->active = h->active;
}

int xtr_status_read(xtr_attachment *a, xtr_status *st) {
    if (!a || !a->hdr || !st) return XTR_READ_INVALID;
    memset(st, 0, sizeof *st);
    PTRACE_HDR h = a->hdr;
    st->shmid = a->shmid;
    st->size = a->size;
    st->attached = a->attached;
    st->changed = a->changed;
    st->creator = a->creator;
    st->initialized = h->bInitialized;
    if (st->initialized != 1)
        problem(st, "bInitialized is %lld: the creator did not finish initialising the block",
                st->initialized, 0);

    ring_status(a, XTR_RING_MAIN, &st->main, st);
    st->oldest = h->oldest;
    st->count = h->count;
    st->lost = h->lost_msg;
    for (int i = 0; i < XTR_NUM_COMPONENT_BUFFERS; ++i)
        ring_status(a, XTR_FIRST_COMPONENT_BUFFER + i, &st->components[i], st);

    st->lock_word = h->semXtr.iSem;
    st->lock_state = st->lock_word == 0   ? XTR_LOCK_FREE
                     : st->lock_word == 1 ? XTR_LOCK_HELD
                     : st->lock_word == 2 ? XTR_LOCK_CONTENDED
                                          : XTR_LOCK_CORRUPT;
    st->owner_pid = h->semXtr.ulOwningPID;
    st->owner_tid = h->semXtr.ulOwningTID;
    st->owner_state = xtr_process_state(st->owner_pid, st->owner_tid);
    st->recovery_claim = h->iBufferLock;
    if (st->lock_state == XTR_LOCK_CORRUPT)
        problem(st, "the lock word holds %lld, which is no lock state", st->lock_word, 0);
    else if (st->lock_state != XTR_LOCK_FREE && st->owner_state != XTR_PROC_ALIVE)
        problem(st, "the lock is held by process %lld, which is not running; the next writer "
                    "that waits for it recovers it", (long long)(int32_t)st->owner_pid, 0);
    if (st->recovery_claim != 0 && st->recovery_claim != 1)
        problem(st, "the recovery claim iBufferLock holds %lld (0 or 1 expected)", st->recovery_claim, 0);

    consumer_status(h, st);

    st->memory_trace = h->memoryTraceEnabled;
    st->event_sem_id = h->iEventSem;
    st->event_sem_value = -1;
    if (a->sem_id < 0)
        problem(st, "there is no event semaphore set at key 0x%llx", (long long)XTR_SEM_KEY, 0);
    else if (st->event_sem_id != a->sem_id)
        problem(st, "the block names event semaphore set %lld, but the trace set is %lld",
                st->event_sem_id, a->sem_id);
    else
        st->event_sem_value = semctl(a->sem_id, 0, GETVAL);

    xtr_criteria_read(a, &st->criteria);
    if (!control_data_match(h))
        problem(st, "the criteria control data do not follow from the templates (edited without "
                    "a rebuild, or damaged)", 0, 0);
    return XTR_READ_OK;
}

}  // extern "C"
