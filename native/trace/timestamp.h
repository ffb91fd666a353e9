/*
 * timestamp.h - the time stamp of a trace line: the inline part every trace
 * call and every dumped line runs, and the state it shares with the wall-clock
 * readings of timestamp.cpp.  timestamp.cpp explains the design.
 *
 * Invariants the inline part relies on:
 *  - xtr_clock.seq is even while the anchor (gl_mytimestamp, gl_ulTime,
 *    gl_ulUsecs) and the rate (usec_per_cycle, cap_cycles, rate_mhz) form one
 *    consistent reading; a writer makes it odd while it changes them.  A
 *    snapshot taken across a change is never used.
 *  - rate_mhz equals gl_cpu_freq whenever usec_per_cycle and cap_cycles were
 *    derived from the rate gl_cpu_freq announces; anybody storing a new
 *    gl_cpu_freq (the processor-clock estimate, a test) thereby asks for them
 *    to be derived again.
 *  - cap_cycles bounds the counter distance that is interpolated; anything
 *    farther (including a counter behind the anchor, which wraps to a huge
 *    distance) is a wall-clock reading instead.
 */
#ifndef XTR_TIMESTAMP_H
#define XTR_TIMESTAMP_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "trace.h"
#include "xtr_internal.h"

#define XTR_HIDDEN __attribute__((visibility("hidden")))

struct XtrClock {
    uint32_t seq;             /* even: stable; odd: a reading is being stored */
    uint32_t rate_mhz;        /* the gl_cpu_freq the two fields below belong to */
    uint64_t usec_per_cycle;  /* microseconds per counter cycle, 0.64 fixed point */
    uint64_t cap_cycles;      /* longest counter distance interpolated */
    /* Below: touched only by the thread that holds seq odd. */
    uint64_t rate_q32;        /* counter cycles per microsecond, 32.32 fixed point */
    uint64_t last_sample_q32; /* the latest measurement, adopted or not */
    uint64_t base_cycles;     /* reading the next measurement runs from */
    uint64_t base_usecs;
    uint64_t base_window;     /* cycles the base reading took */
    uint32_t base_valid;
    uint32_t measured;        /* rate_q32 comes from a measurement */
};

extern "C" {
/* Called instead of gettimeofday for every wall-clock reading when set; null
 * except in tests that move the wall clock. */
extern int (*xtr_wall_clock_hook)(struct timeval *tv);
/* Counts every wall-clock reading of the process (for tests and diagnosis). */
extern uint64_t xtr_wall_clock_readings XTR_HIDDEN;
extern XtrClock xtr_clock XTR_HIDDEN;

/* Whatever interpolation could not do: derive the conversion again for a new
 * gl_cpu_freq, or read the wall clock (renewing the anchor and measuring the
 * counter's rate).  Returns now in microseconds.  Cold. */
uint64_t xtr_clock_slow(bool cycle) XTR_HIDDEN;
}

/* The thread's latest stamp in microseconds (0 before its first).
 * Initial-exec: a fixed offset from the thread pointer, no lookup call. */
extern constinit thread_local uint64_t xtr_tl_last_stamp
    __attribute__((tls_model("initial-exec"))) XTR_HIDDEN;

namespace xtr_ts {

constexpr uint32_t kClockEvery = 1000;         /* calls per wall-clock reading */
constexpr uint64_t kStepBackUs = 100000;       /* a larger step back is the clock's */


/* The cycle counter.  Without a time-stamp counter the raw monotonic clock in
 * nanoseconds stands in, with its rate of 1000 per microsecond. */
inline uint64_t read_cycles() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
#endif
}

/* Now, in microseconds since the epoch, interpolated from a consistent
 * snapshot of the anchor and the rate; false when the snapshot is not fit
 * for it (torn by a reading, made for another rate, or the counter farther
 * from the anchor than the cap, including behind it). */
inline bool interpolate(uint64_t *pUs) {
    const uint32_t seq = __atomic_load_n(&xtr_clock.seq, __ATOMIC_ACQUIRE);
    const uint64_t now = read_cycles();
    const uint64_t anchor = load_relaxed(gl_mytimestamp);
    const uint64_t sec = load_relaxed(gl_ulTime);
    const uint64_t usec = load_relaxed(gl_ulUsecs);
    const uint64_t per_cycle = load_relaxed(xtr_clock.usec_per_cycle);
    const uint64_t cap = load_relaxed(xtr_clock.cap_cycles);
    const bool rate_stale = load_relaxed(xtr_clock.rate_mhz) != load_relaxed(gl_cpu_freq);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const bool torn = (seq & 1) != 0 || load_relaxed(xtr_clock.seq) != seq;

    const uint64_t distance = now - anchor;
    if (__builtin_expect(distance > cap || rate_stale || torn, 0)) return false;
    /* Rounded to the nearest microsecond: distance is at most cap_cycles
     * (about 2^32 for a second of a 4 GHz counter), so nothing overflows. */
    const uint64_t elapsed =
        (uint64_t)(((unsigned __int128)distance * per_cycle + (1ull << 63)) >> 64);
    *pUs = sec * 1000000 + usec + elapsed;
    return true;
}

/* Now, in microseconds since the epoch: the wall clock on the first and every
 * thousandth call, interpolated in between. */
inline uint64_t now_usecs() {
    const uint32_t count = load_relaxed(gl_trace_count);
    const bool cycle = count % kClockEvery == 0;
    store_relaxed(gl_trace_count, cycle ? 1u : count + 1);
    uint64_t us;
    if (__builtin_expect(!cycle, 1) && interpolate(&us)) return us;
    return xtr_clock_slow(cycle);
}

/* The stamp of a line: never earlier than the thread's previous one, unless
 * the wall clock itself was set back by more than any interpolation can
 * overshoot; then the stamps follow the clock. */
inline void stamp(uint64_t *pTime, uint64_t *pUsecs) {
    uint64_t us = now_usecs();
    const uint64_t last = xtr_tl_last_stamp;
    if (us < last && last - us <= kStepBackUs) us = last;
    xtr_tl_last_stamp = us;
    *pTime = us / 1000000;
    *pUsecs = us % 1000000;
}

}  // namespace xtr_ts

#endif /* XTR_TIMESTAMP_H */
