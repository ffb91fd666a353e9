/*
 * calls.cpp - xtr_trace and xtr_trace_cb, the calls through which every part of
 * a program writes a trace line.
 *
 * A call checks the text (length, criteria letter at position 7), decides by
 * the criteria whether the line also goes to the shared main ring, stamps it,
 * formats it into a 1024-byte stack area, and stores it under the trace lock
 * into the process's private ring, optionally a component ring (IDs 98, 99)
 * and, if selected, the main ring.  Everything before the lock (selection,
 * time stamp, formatting) runs without it, so the lock is held only for the
 * ring copies.
 *
 * Contract towards the caller: nothing is returned, nothing fails, errno is
 * left as it was, no heap is used and no exception can leave.  The call's own
 * complaints (text too short or too long, a bad criteria letter, lines lost
 * while the lock refused a thread that already held it) are further trace
 * lines of component "XTR    " with letter F.
 *
 * Time stamps.  Reading the wall clock on every line would cost a clock read
 * per call, so the wall clock is read on the first call and on every
 * thousandth after it (gl_trace_count counts the calls since the last reading)
 * and the lines in between are stamped by adding the cycle counter's progress
 * since that reading, converted with gl_cpu_freq (cycles per microsecond).
 * The clock rate comes from /proc/cpuinfo and may differ from the counter's
 * real rate, so the interpolation is never stretched over more than one
 * second of counter time: past that the wall clock is read again, without
 * disturbing the thousand-call cycle.  A counter that appears to run backwards
 * (another thread renewed the anchor after this one read the counter, or the
 * counters of two CPUs disagree) shows up as a huge unsigned distance and also
 * leads to a fresh reading rather than a stamp far in the future.
 *
 * The time-stamp variables are process-wide and shared by all threads without
 * a lock; two threads that meet there may interpolate from a mixed anchor,
 * which costs at most a few microseconds of accuracy.  They are accessed with
 * relaxed atomic loads and stores, which compile to plain moves.
 */
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "xtr_internal.h"

namespace {

constexpr size_t kWorkArea = 1024;    // the formatted line, NUL included
constexpr size_t kPrefixLength = 8;   // component code and criteria letter, copied as they are
constexpr size_t kMinText = 8;        // shorter texts have no criteria letter
constexpr size_t kMaxText = 511;      // longest unformatted text accepted
constexpr size_t kMaxLine = 512;      // longest stored line
constexpr char kTruncated[] = "####TRUNCATED####";
constexpr size_t kTruncatedLength = sizeof(kTruncated) - 1;
constexpr uint32_t kClockEvery = 1000;          // calls per wall-clock reading
constexpr uint64_t kMaxInterpolationUs = 1000000;  // longest stretch interpolated
constexpr uint64_t kDefaultMhz = 3200;

static_assert(kTruncatedLength == 17, "the truncation mark fills positions 495..511");
static_assert(kPrefixLength + kMaxLine < kWorkArea, "room for the formatter behind the prefix");

constexpr int kNoComponentBuffer = 0;

template <typename T>
inline T load_relaxed(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T>
inline void store_relaxed(T &v, T value) {
    __atomic_store_n(&v, value, __ATOMIC_RELAXED);
}

// The cycle counter, with the number of its ticks per microsecond.
inline uint64_t read_cycles() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
#endif
}

inline uint64_t cycles_per_usec() {
#if defined(__x86_64__) || defined(__i386__)
    if (load_relaxed(gl_cpu_freq) == 0) get_cpufreq(&gl_cpu_freq);
    uint64_t freq = load_relaxed(gl_cpu_freq);
    // A rate below 1 MHz cannot be right and would be a division by zero.
    return freq != 0 ? freq : kDefaultMhz;
#else
    return 1000;  // nanoseconds per microsecond
#endif
}

// Division of the counter distance by the clock rate without a divide
// instruction: q = high 64 bits of n * m with m = floor(2^64 / d) + 1 is exact
// for n, d < 2^32 (the error term stays below 2^-32 < 1/d).  The multiplier is
// cached per rate; a pair left inconsistent by two threads caching different
// rates at once is caught by the remainder check, which falls back to the
// division.
struct Reciprocal {
    uint64_t divisor;
    uint64_t multiplier;
};
Reciprocal reciprocal_cache;

inline uint64_t divide_by_rate(uint64_t n, uint64_t d) {
    if (n > UINT32_MAX || d > UINT32_MAX) return n / d;
    uint64_t m = load_relaxed(reciprocal_cache.multiplier);
    if (load_relaxed(reciprocal_cache.divisor) != d) {
        m = UINT64_MAX / d + 1;
        store_relaxed(reciprocal_cache.multiplier, m);
        store_relaxed(reciprocal_cache.divisor, d);
    }
    const uint64_t q = (uint64_t)(((unsigned __int128)n * m) >> 64);
    const uint64_t r = n - q * d;
    return r < d ? q : (uint32_t)n / (uint32_t)d;
}

// Index of a criteria letter, -1 for any other character.
inline int criteria_index(char c) {
    switch (c) {
        case 'T': return 0;
        case 'F': return 1;
        case 'D': return 2;
        case 'L': return 3;
        default: return -1;
    }
}

// Seconds and microseconds of now, from the wall clock or interpolated.
inline void time_stamp(uint64_t *pTime, uint64_t *pUsecs) {
    const uint64_t freq = cycles_per_usec();
    const uint64_t now = read_cycles();

    uint64_t anchor = load_relaxed(gl_mytimestamp);
    uint64_t sec = load_relaxed(gl_ulTime);
    uint64_t usec = load_relaxed(gl_ulUsecs);
    uint32_t count = load_relaxed(gl_trace_count);
    bool read_clock;
    if (count % kClockEvery == 0) {
        store_relaxed(gl_trace_count, 1u);
        read_clock = true;
    } else {
        store_relaxed(gl_trace_count, count + 1);
        read_clock = now - anchor > freq * kMaxInterpolationUs;
    }
    if (read_clock) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        sec = (uint64_t)tv.tv_sec;
        usec = (uint64_t)tv.tv_usec;
        anchor = now;
        store_relaxed(gl_ulTime, sec);
        store_relaxed(gl_ulUsecs, usec);
        store_relaxed(gl_mytimestamp, now);
    }
    // Rounded to the nearest microsecond; now - anchor is at most one second
    // of cycles here, so nothing wraps.
    // Mostly the microseconds do not carry into a new second, and then no
    // division is needed.
    const uint64_t elapsed = divide_by_rate(now - anchor + freq / 2, freq);
    usec += elapsed;
    if (usec > 999999) {
        sec += usec / 1000000;
        usec %= 1000000;
    }
    *pTime = sec;
    *pUsecs = usec;
}

// Format the line into msg: the first eight characters as they stand, the
// rest through the bounded formatter, so no format and no arguments can write
// past the work area.  Returns the line length, at most 512.
inline uint16_t format_line(char (&msg)[kWorkArea], const char *text, va_list vparms) {
    memcpy(msg, text, kPrefixLength);
    int n = myvsnprintf(msg + kPrefixLength, kWorkArea - kPrefixLength, text + kPrefixLength, vparms);
    if (n < 0) n = 0;
    if ((size_t)n > kWorkArea - kPrefixLength - 1) n = (int)(kWorkArea - kPrefixLength - 1);
    msg[kPrefixLength + (size_t)n] = '\0';
    size_t length = kPrefixLength + (size_t)n;
    if (length > kMaxLine) {
        memcpy(msg + kMaxLine - kTruncatedLength, kTruncated, kTruncatedLength);
        msg[kMaxLine] = '\0';
        length = strlen(msg);
    }
    return (uint16_t)length;
}

// The lock is held only for the ring copies.
inline int store_line(int iBufferID, const char *msg, uint16_t length, bool traceit, int32_t ulPID,
                      int32_t ulTID, uint64_t ulTime, uint64_t ulUsecs) {
    if (xtr_lock_buf_as(ulPID, ulTID) != 0) return 1;
    xtr_add_line(iBufferID, msg, length, traceit, ulPID, ulTID, ulTime, ulUsecs);
    xtr_unlock_buf_as(ulPID, ulTID);
    return 0;
}

// A continuous consumer that asked for priority is given the processor while
// it lags behind the selected writers.
inline void throttle(bool traceit) {
    const PTRACE_HDR hdr = pxtr_hdr;
    if (traceit && hdr->cont != 0 && hdr->count > 200 && hdr->priority != 0) {
        sched_yield();
        if (hdr->count > 240) usleep(3000);
    }
}

}  // namespace

extern "C" {

void xtr_trace_cb_internal(int iBufferID, const char *text, va_list vparms) {
    if (!armed) {
        if (gl_arm_fail_seen) return;
        if (arm_trace() != 0) return;
    }
    const int saved_errno = errno;

    // A null text cannot be formatted; it is reported like any text too short
    // to carry a criteria letter (the formatter prints it as "[NULL]").
    const size_t n = text != nullptr ? strnlen(text, kMaxText + 1) : 0;
    if (n < kMinText) {
        xtr_trace("XTR    F:#### TRACE ENTRY [%s] TOO short ####", text);
        errno = saved_errno;
        return;
    }
    if (n > kMaxText) {
        xtr_trace("XTR    F:#### TRACE ENTRY TOO LONG ####:%s", text);
        errno = saved_errno;
        return;
    }
    const int c = criteria_index(text[7]);
    if (c < 0) {
        xtr_trace("XTR    F:#### INVALID TRACE CRITERIA [%c] in [%s] ####", text[7], text);
        errno = saved_errno;
        return;
    }

    const PTRACE_HDR hdr = pxtr_hdr;
    const bool traceit = hdr->trace_all[c] != 0 || pre_screen(text) != 0;

    uint64_t ulTime, ulUsecs;
    time_stamp(&ulTime, &ulUsecs);
    const int32_t ulTID = xtr_gettid();
    const int32_t ulPID = xtr_getpid();

    char msg[kWorkArea];
    const uint16_t tmplength = format_line(msg, text, vparms);

    const bool stored =
        store_line(iBufferID, msg, tmplength, traceit, ulPID, ulTID, ulTime, ulUsecs) == 0;

    // Lines the lock refused (a signal handler of the thread holding it) are
    // reported after the first line the process manages to store again.
    if (stored && iLostSHMessages != 0) {
        const int32_t lost = __atomic_exchange_n(&iLostSHMessages, 0, __ATOMIC_RELAXED);
        if (lost != 0)
            xtr_trace("XTR    F:#### Possible loss of up to %d messages for this process, probably "
                      "due to the dispatching of a Signal Handler. ####",
                      lost);
    }

    throttle(traceit);
    errno = saved_errno;
}

/* The road of a finished line, shared with the byte dumps (dump.cpp). */

int xtr_criteria_index(char c) { return criteria_index(c); }

void xtr_time_stamp(uint64_t *pulTime, uint64_t *pulUsecs) { time_stamp(pulTime, pulUsecs); }

int xtr_store_line(int iBufferID, const char *msg, uint16_t length, int traceit, int32_t ulPID,
                   int32_t ulTID, uint64_t ulTime, uint64_t ulUsecs) {
    return store_line(iBufferID, msg, length, traceit != 0, ulPID, ulTID, ulTime, ulUsecs);
}

void xtr_throttle(int traceit) { throttle(traceit != 0); }

void xtr_trace(const char *text, ...) {
    va_list vparms;
    va_start(vparms, text);
    xtr_trace_cb_internal(kNoComponentBuffer, text, vparms);
    va_end(vparms);
}

void xtr_trace_cb(int iBufferID, const char *text, ...) {
    va_list vparms;
    va_start(vparms, text);
    xtr_trace_cb_internal(iBufferID, text, vparms);
    va_end(vparms);
}

}  // extern "C"
