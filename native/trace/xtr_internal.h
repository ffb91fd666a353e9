/*
 * xtr_internal.h - what the parts of the trace facility share among
 * themselves and do not export: per-process state, arming, criteria
 * screening, the ring writers, the bounded formatter and the trace core.
 */
#ifndef XTR_INTERNAL_H
#define XTR_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "trace.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per-process state (arming). */
extern volatile uint32_t armed;
extern volatile int xtr_TraceWasRunning;
extern volatile TRACE_P_HDR xtr_hdrP;

int arm_trace(void);
int xtr_getsem(int key, int *piSem);
/* Find, create or (when its creator left it unfinished) initialise the
 * shared block, and attach it (arm_block.cpp); 0 or arm_trace's failure
 * result, its message printed. */
int xtr_attach_block(PTRACE_HDR *out);
unsigned int get_cpufreq(unsigned int *pfreq);
/* File get_cpufreq reads ("/proc/cpuinfo"); replaced by tests only. */
extern const char *xtr_cpuinfo_path;

/* Criteria: 1 when the line (position 7 already a valid letter) goes to the
 * main ring. */
int pre_screen(const char *text);

/* Follows every store into a ring or its positions (writers, repairs,
 * clearing).  Nothing in the library; a test build defines it before it
 * compiles those units, to look at each ring as a holder killed right there
 * would leave it. */
#ifndef XTR_RING_STORE_POINT
#define XTR_RING_STORE_POINT() ((void)0)
#endif

/* Compiler barrier between the steps of a ring change that must reach memory
 * in order (why no more is needed: ring.cpp). */
static inline void xtr_order_stores(void) { __asm__ __volatile__("" ::: "memory"); }

/* Ring writers; called with the trace lock held. */
void xtr_add_entry(const char *msg, uint16_t txt_length, int32_t ulPID, int32_t ulTID,
                   uint64_t ulTime, uint64_t ulUsecs);
void xtr_add_entry_cb(int32_t iBufferID, const char *msg, uint16_t txt_length, int32_t ulPID,
                      int32_t ulTID, uint64_t ulTime, uint64_t ulUsecs);
void xtr_add_entryP(volatile TRACE_P_HDR *pxtr_hdrP, int32_t iBufferSize, const char *msg,
                    uint16_t txt_length, int32_t ulPID, int32_t ulTID, uint64_t ulTime,
                    uint64_t ulUsecs);
/* One line into the private ring, component ring iBufferID (98, 99; any other
 * ID: none) and, when traceit, the main ring, with one head for all. */
void xtr_add_line(int32_t iBufferID, const char *msg, uint16_t txt_length, int traceit,
                  int32_t ulPID, int32_t ulTID, uint64_t ulTime, uint64_t ulUsecs);

/* Formatter.  myvsprintf is unbounded as callers have always used it; the
 * bounded form never writes more than cap bytes (NUL included) and returns the
 * length written. */
int myvsprintf(char *dest, const char *fmt, va_list vparms);
int myvsnprintf(char *dest, size_t cap, const char *fmt, va_list vparms);
int mysnprintf(char *dest, size_t cap, const char *fmt, ...);

/* Digit emitters: write at *pBuffer and advance it; no NUL is written. */
void putld(char **pBuffer, unsigned long n);
void putlld(char **pBuffer, unsigned long long n);
void putldec(char **pBuffer, long n);
void putlldec(char **pBuffer, long long n);
void putlh(char **pBuffer, uint32_t n);
void putlhex(char **pBuffer, uint32_t n, int width);
void putllhex(char **pBuffer, uint64_t n, int width);

/* Trace core shared by xtr_trace and xtr_trace_cb. */
void xtr_trace_cb_internal(int iBufferID, const char *text, va_list vparms);

/* The road of a finished trace line, shared by the trace calls and the byte
 * dumps: the criteria index of a letter (T F D L -> 0..3, else -1), the time
 * stamp, the store under the trace lock into the private ring, component ring
 * 98/99 and (traceit) the main ring -- 0 when stored, nonzero when the lock
 * refused it -- and the throttle behind a lagging continuous consumer. */
int xtr_criteria_index(char c);
void xtr_time_stamp(uint64_t *pulTime, uint64_t *pulUsecs);
int xtr_store_line(int iBufferID, const char *msg, uint16_t length, int traceit, int32_t ulPID,
                   int32_t ulTID, uint64_t ulTime, uint64_t ulUsecs);
void xtr_throttle(int traceit);

/* The general reader behind xtr_fetch_pid_tid_clr and its sibling forms. */
int xtr_fetch_pid_tid_clr_opt(void *pbuffer, unsigned int ulBufferSize, pid_t ulPid, pid_t ulTid,
                              int iBufferID, int clearOption, SPRET *fun_rc_ptr);

/* One byte-dump line of k (1..32) bytes behind a prefix of plen characters,
 * built into buffer (250 bytes); returns its length. */
size_t xtr_dump_line(char *buffer, const char *prefix, size_t plen, const unsigned char *bytes,
                     uint32_t k);

/* The trace lock for a caller that already knows its own process and thread
 * IDs (xtr_getpid, xtr_gettid); otherwise exactly xtr_lock_buf/xtr_unlock_buf. */
int xtr_lock_buf_as(pid_t myPID, pid_t myTID);
int xtr_unlock_buf_as(pid_t myPID, pid_t myTID);

/* The lock on a given header, for readers with an attachment of their own:
 * bounded by timeout_ms, never recovering another holder's lock.  Results
 * below; the release is silent (standard output belongs to the reader's
 * caller).  xtr_unlock_hdr is xtr_unlock_buf's body for header h. */
enum {
    XTR_HDR_LOCK_HELD = 0,
    XTR_HDR_LOCK_MINE = 1,         /* this thread holds it already */
    XTR_HDR_LOCK_CORRUPT = -1,     /* the word holds no lock state; left as found */
    XTR_HDR_LOCK_TIMEOUT = 2,
    XTR_HDR_LOCK_INTERRUPTED = 3   /* a signal interrupted the wait */
};
int xtr_lock_hdr_timed(PTRACE_HDR h, pid_t myPID, pid_t myTID, int timeout_ms);
int xtr_unlock_hdr_quiet(PTRACE_HDR h, pid_t myPID, pid_t myTID);
int xtr_unlock_hdr(PTRACE_HDR h, pid_t myPID, pid_t myTID);

/* Criteria for a given header: the rebuild behind
 * xtr_build_control_information, and the templates a new block starts with
 * (the rebuild not included). */
void xtr_build_control_hdr(PTRACE_HDR h);
void xtr_write_default_templates(PTRACE_HDR h);

/* Whether this process serves the registered continuous consumer (wakes it,
 * throttles for it): xtr_consumer_watch judges it afresh (outside the lock,
 * only past 100 unread lines; 1 served, 0 absent), xtr_consumer_served only
 * reads the last verdict (for the ring writer, under the lock). */
int xtr_consumer_watch(PTRACE_HDR h);
int xtr_consumer_served(PTRACE_HDR h);

/* Lost lines while the lock refused a thread that already held it. */
extern volatile int32_t iLostSHMessages;

/* Lock recovery: liveness of a recorded owner (0 alive, 1 no process,
 * 2 no thread, 3 zombie) and the main-ring dump of the first-failure file. */
int xtr_is_TID_dead(uint64_t ulPID, uint64_t ulTID);
void xtr_emergency_buffer_dump(FILE *fp);
/* Called by a recovery between the header of its FEDC file and the ring
 * dump; null (nothing called) except in tests that need a slow recovery. */
extern void (*xtr_fedc_dump_hook)(void);

/* Nonzero once the process is exiting: the kernel thread ID of the thread
 * that called exit(), the only one that may still take the trace lock
 * (lock.cpp).  Cleared in a forked child. */
extern volatile pid_t xtr_exiting_tid;

#ifdef __cplusplus
}

#include <pthread.h>

/* Holds off thread cancellation for its scope, wherever the library holds
 * something a cancelled thread would never give back (the arming mutex, the
 * trace lock, a recovery claim) and may reach a cancellation point (a sleep,
 * a message on standard output). */
struct XtrNoCancel {
    int old;
    XtrNoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~XtrNoCancel() { pthread_setcancelstate(old, nullptr); }
    XtrNoCancel(const XtrNoCancel &) = delete;
    XtrNoCancel &operator=(const XtrNoCancel &) = delete;
};

/* The shared block's eyecatcher: a block is marked initialised once its first
 * 12 bytes read "TRACE BUFFER" (the rest is NUL padding). */
constexpr char kEyecatcher[16] = "TRACE BUFFER";
constexpr size_t kEyecatcherCompared = 12;

/* What an attached block's eyecatcher says: initialised, still being
 * initialised (a prefix of the mark, the rest zero), or something else. */
enum class XtrMark { Valid, Pending, Foreign };

inline XtrMark xtr_read_mark(const volatile char *eye) {
    bool complete = true;
    for (size_t i = 0; i < kEyecatcherCompared; ++i) {
        const char c = eye[i];
        if (c == kEyecatcher[i]) continue;
        if (c != 0) return XtrMark::Foreign;
        complete = false;
    }
    return complete ? XtrMark::Valid : XtrMark::Pending;
}

/* Relaxed loads and stores of process-local values that a signal handler or
 * another thread may read at any moment (no ordering needed). */
template <typename T>
inline T load_relaxed(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T>
inline void store_relaxed(T &v, T value) {
    __atomic_store_n(&v, value, __ATOMIC_RELAXED);
}
#endif

#endif /* XTR_INTERNAL_H */
