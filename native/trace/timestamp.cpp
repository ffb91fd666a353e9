/*
 * timestamp.cpp - true time stamps from the cycle counter: the wall-clock
 * readings, the measurement of the counter's rate, and the stamp of a dumped
 * line.  The inline part every call runs is in timestamp.h.
 *
 * Interpolation.  Reading the wall clock on every line would cost a clock read
 * per call, so it is read on the first call and on every thousandth after it
 * (gl_trace_count counts the calls since), and the lines in between add the
 * counter's progress since that reading (the anchor: gl_mytimestamp,
 * gl_ulTime, gl_ulUsecs), converted at the counter's rate.  The interpolation
 * is never stretched beyond one second of counter time: past that the wall
 * clock is read again without disturbing the thousand-call cycle.
 *
 * The rate.  The processor clock that /proc/cpuinfo reports is only a first
 * estimate: with frequency scaling it shows one core's current clock, often a
 * fraction of the counter's constant rate, and interpolating with it puts
 * stamps up to the whole cap off and makes them jump back at every reading.
 * So every reading that lies at least 10 ms of wall time after the previous
 * measurement's reading measures the rate from the two: counter cycles over
 * wall microseconds, kept in 32.32 fixed point and announced, rounded, in
 * gl_cpu_freq (cycles per microsecond, as always).  Until the first
 * measurement the cap is 10 ms of estimated counter time instead of a second,
 * which yields the early readings the measurement needs and bounds what the
 * estimate can do wrong meanwhile.  A reading is a counter value on either
 * side of the clock read; a pair that took long (the thread was interrupted)
 * is read again, and a measurement must span a thousand times the pairs'
 * uncertainty, so it is good to a small fraction of a per mille.  A wall
 * clock set back or forward between two readings (the administrator, a time
 * daemon stepping it) gives a rate that disagrees with the one in use; it is
 * adopted only once a second measurement confirms it, so a step never skews
 * the rate.
 *
 * Monotonic stamps.  Each thread remembers its latest stamp and never stamps
 * a line earlier: a reading that lands before an interpolated stamp (the
 * rate a little off, another processor's counter a little ahead) holds the
 * thread's stamps still until the clock has caught up.  Interpolation cannot
 * overshoot by 100 ms (10 ms before the first measurement, a per mille of a
 * second after it), so a stamp more than that before the thread's latest
 * comes from a wall clock that was set back, and the stamps follow it.
 *
 * Threads.  The anchor and the rate are process-wide and stored without a
 * lock.  A reading stores them inside a sequence count (odd while storing,
 * taken by compare-and-swap, never waited for): a snapshot that overlaps a
 * store is discarded and that call reads the wall clock itself, and a reading
 * that finds another one storing keeps its own result to itself.  Nothing
 * blocks, so a signal handler that traces in the middle of a reading is
 * served too.  gl_trace_count is updated without any of this; a lost
 * increment only moves a reading by a call.
 */
#include <pthread.h>
#include <sys/time.h>

#include "timestamp.h"
#include "xtr_internal.h"

extern "C" {
int (*xtr_wall_clock_hook)(struct timeval *tv) = nullptr;
uint64_t xtr_wall_clock_readings = 0;
alignas(64) XtrClock xtr_clock = {};
}
constinit thread_local uint64_t xtr_tl_last_stamp __attribute__((tls_model("initial-exec"))) = 0;

namespace {

using namespace xtr_ts;

constexpr uint64_t kCapUs = 1000000;       // longest stretch interpolated once measured
constexpr uint64_t kEarlyCapUs = 10000;    // the same before the first measurement
constexpr int64_t kMinSpanUs = 10000;      // shortest wall time a measurement spans
constexpr uint64_t kSpanPerWindow = 1000;  // span in cycles per cycle of pair uncertainty
constexpr uint64_t kGoodWindowUs = 4;      // a pair read within this is not read again
constexpr uint64_t kMaxWindowUs = 50;      // a pair that took longer measures nothing
constexpr int kPairTries = 4;
constexpr unsigned kAgreeShift = 6;        // rates within 1/64 of each other agree
constexpr uint32_t kDefaultMhz = 3200;
constexpr uint64_t kOneMhzQ32 = 1ull << 32;
constexpr uint64_t kMaxRateQ32 = 1ull << 63;

// One wall-clock reading and the counter beside it.
struct Pair {
    uint64_t cycles;  // midway between the counter values around the clock read
    uint64_t usecs;   // the wall clock, microseconds since the epoch
    uint64_t window;  // cycles between those two counter values
};

// (hi * 2^64 + lo) / d for hi < d, so that the quotient fits in 64 bits.
// Bit by bit: a division of 128 bits would pull in the compiler's runtime
// library, which a C program linking the trace library must not need; this
// runs only on a wall-clock reading.
uint64_t divide_128(uint64_t hi, uint64_t lo, uint64_t d) {
    for (int i = 0; i < 64; ++i) {
        const bool carry = (hi >> 63) != 0;
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        if (carry || hi >= d) {
            hi -= d;
            lo |= 1;
        }
    }
    return lo;
}

uint64_t wall_usecs() {
    struct timeval tv = {0, 0};
    if (xtr_wall_clock_hook != nullptr)
        xtr_wall_clock_hook(&tv);
    else
        gettimeofday(&tv, nullptr);
    if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec > 999999) return 0;  // before 1970
    return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
}

Pair read_pair(uint64_t mhz) {
    Pair best = {0, 0, UINT64_MAX};
    for (int i = 0; i < kPairTries; ++i) {
        const uint64_t before = read_cycles();
        const uint64_t usecs = wall_usecs();
        const uint64_t window = read_cycles() - before;  // wraps when moved to a CPU behind
        if (i == 0 || window < best.window) best = Pair{before + window / 2, usecs, window};
        if (best.window <= mhz * kGoodWindowUs) break;
    }
    __atomic_fetch_add(&xtr_wall_clock_readings, 1, __ATOMIC_RELAXED);
    return best;
}

// The sequence count as a try-lock for whoever stores the anchor and rate.
bool try_store(uint32_t *pSeq) {
    uint32_t seq = load_relaxed(xtr_clock.seq);
    if ((seq & 1) != 0) return false;
    if (!__atomic_compare_exchange_n(&xtr_clock.seq, &seq, seq + 1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
        return false;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    *pSeq = seq;
    return true;
}
void end_store(uint32_t seq) { __atomic_store_n(&xtr_clock.seq, seq + 2, __ATOMIC_RELEASE); }

// Take rate_q32 for interpolation and announce it in gl_cpu_freq.  Only
// between try_store and end_store.
void set_rate(uint64_t rate_q32, bool measured) {
    // Rounded up, so that the interpolation's rounding to the nearest
    // microsecond is exact for a whole number of cycles per microsecond.
    const uint64_t per_cycle =
        rate_q32 == kOneMhzQ32 ? UINT64_MAX : divide_128((1ull << 32) - 1, UINT64_MAX, rate_q32) + 1;
    const uint64_t cap =
        (uint64_t)(((unsigned __int128)rate_q32 * (measured ? kCapUs : kEarlyCapUs)) >> 32);
    const uint32_t mhz = (uint32_t)((rate_q32 + (1ull << 31)) >> 32);
    xtr_clock.rate_q32 = rate_q32;
    xtr_clock.measured = measured;
    store_relaxed(xtr_clock.usec_per_cycle, per_cycle);
    store_relaxed(xtr_clock.cap_cycles, cap);
    store_relaxed(gl_cpu_freq, mhz);
    store_relaxed(xtr_clock.rate_mhz, mhz);
}

// The first estimate of the rate, once.
void estimate_rate() {
    if (load_relaxed(gl_cpu_freq) != 0) return;
#if defined(__x86_64__) || defined(__i386__)
    get_cpufreq(nullptr);
#else
    store_relaxed(gl_cpu_freq, 1000u);
#endif
}

// A gl_cpu_freq stored from outside is taken as a new estimate.  Only
// between try_store and end_store.
void adopt_announced_rate() {
    uint32_t mhz = load_relaxed(gl_cpu_freq);
    if (mhz == load_relaxed(xtr_clock.rate_mhz)) return;
    if (mhz == 0) mhz = kDefaultMhz;  // no usable divisor
    set_rate((uint64_t)mhz << 32, false);
}

bool agree(uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) <= (b >> kAgreeShift); }

// Measure the rate from the base reading to p.  Only between try_store and
// end_store.
void measure(const Pair &p) {
    XtrClock &c = xtr_clock;
    if (p.window > (c.rate_q32 >> 32) * kMaxWindowUs) return;  // too uncertain an end
    if (!c.base_valid) {
        c.base_cycles = p.cycles, c.base_usecs = p.usecs, c.base_window = p.window;
        c.base_valid = 1;
        return;
    }
    const int64_t span_us = (int64_t)(p.usecs - c.base_usecs);
    const int64_t span_cycles = (int64_t)(p.cycles - c.base_cycles);
    if (span_us <= 0 || span_cycles <= 0) {
        // The clock was set back, or the counter read on another processor
        // is behind: nothing to measure, start again from here.
        c.base_cycles = p.cycles, c.base_usecs = p.usecs, c.base_window = p.window;
        return;
    }
    if (span_us < kMinSpanUs || (uint64_t)span_cycles < kSpanPerWindow * (p.window + c.base_window))
        return;  // too short to measure well; the base stays
    c.base_cycles = p.cycles, c.base_usecs = p.usecs, c.base_window = p.window;
    const uint64_t cycles = (uint64_t)span_cycles, usecs = (uint64_t)span_us;
    if ((cycles >> 32) >= usecs) return;  // 2^32 cycles per microsecond or more
    const uint64_t rate = divide_128(cycles >> 32, cycles << 32, usecs);
    if (rate < kOneMhzQ32 || rate > kMaxRateQ32) return;
    const bool adopt = !c.measured || agree(rate, c.rate_q32) || agree(rate, c.last_sample_q32);
    c.last_sample_q32 = rate;
    if (adopt) set_rate(rate, true);
}

uint64_t reading() {
    estimate_rate();
    const Pair p = read_pair(load_relaxed(gl_cpu_freq));
    uint32_t seq;
    if (!try_store(&seq)) return p.usecs;  // another thread is storing its reading
    adopt_announced_rate();
    measure(p);
    store_relaxed(gl_mytimestamp, p.cycles);
    store_relaxed(gl_ulTime, p.usecs / 1000000);
    store_relaxed(gl_ulUsecs, p.usecs % 1000000);
    end_store(seq);
    return p.usecs;
}

// A child forked while another thread of the parent was storing a reading
// would find the sequence odd for ever and read the wall clock on every call;
// it starts from a fresh reading instead.
void clock_in_child() {
    const uint32_t seq = load_relaxed(xtr_clock.seq);
    if ((seq & 1) == 0) return;
    store_relaxed(xtr_clock.rate_mhz, 0u);  // derived again before use
    store_relaxed(gl_trace_count, 0u);      // the next call reads the clock
    store_relaxed(xtr_clock.seq, seq + 1);
}
__attribute__((constructor)) void watch_forks_for_clock() {
    pthread_atfork(nullptr, nullptr, clock_in_child);
}

}  // namespace

extern "C" {

uint64_t xtr_clock_slow(bool cycle) {
    if (!cycle && load_relaxed(gl_cpu_freq) != load_relaxed(xtr_clock.rate_mhz)) {
        // A new rate announced from outside: no reason to read the clock.
        uint32_t seq;
        if (load_relaxed(gl_cpu_freq) != 0 && try_store(&seq)) {
            adopt_announced_rate();
            end_store(seq);
            uint64_t us;
            if (interpolate(&us)) return us;
        }
    }
    return reading();
}

void xtr_time_stamp(uint64_t *pulTime, uint64_t *pulUsecs) { stamp(pulTime, pulUsecs); }

}  // extern "C"
