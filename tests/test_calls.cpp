// The trace calls: what each kind of call stores in which ring, the complaint
// lines, the 512-character cut, the time stamps and errno.  Every scenario runs
// in a fresh process inside a private IPC namespace (sandbox.h), so each one
// arms against a block of its own.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <x86intrin.h>

#include <string>
#include <vector>

#include "ring_check.h"
#include "sandbox.h"
#include "timestamp.h"
#include "trace.h"
#include "xtr_internal.h"

namespace {

using Lines = std::vector<std::string>;

// Which lines a call added to each ring (the rings are far from full here).
struct Delta {
    Lines priv, main, cb98, cb99;
};

struct Snapshot {
    size_t priv = 0, main = 0, cb98 = 0, cb99 = 0;
};

Lines tail(const ringcheck::Ring &r, size_t from) {
    ringcheck::Walk w = ringcheck::walk(r);
    EXPECT_TRUE(w.sound()) << w.problem;
    Lines t = ringcheck::texts(w);
    return from < t.size() ? Lines(t.begin() + (long)from, t.end()) : Lines();
}

Snapshot snap() {
    Snapshot s;
    if (pxtr_hdr == nullptr) return s;
    s.priv = ringcheck::walk(ringcheck::private_ring()).entries.size();
    s.main = ringcheck::walk(ringcheck::main_ring()).entries.size();
    s.cb98 = ringcheck::walk(ringcheck::component_ring(98)).entries.size();
    s.cb99 = ringcheck::walk(ringcheck::component_ring(99)).entries.size();
    return s;
}

Delta since(const Snapshot &s) {
    return Delta{tail(ringcheck::private_ring(), s.priv), tail(ringcheck::main_ring(), s.main),
                 tail(ringcheck::component_ring(98), s.cb98),
                 tail(ringcheck::component_ring(99), s.cb99)};
}

void arm() {
    xtr_trace("VADMEL T: arming");
    ASSERT_NE(pxtr_hdr, nullptr);
    ASSERT_EQ(armed, 1u);
}

std::string truncated(const std::string &line) {
    return line.substr(0, 495) + "####TRUNCATED####";
}

pid_t kernel_tid() { return (pid_t)syscall(SYS_gettid); }

}  // namespace

static void TextLengthsAndCriteriaLetters() {
    ASSERT_NO_FATAL_FAILURE(arm());
    const std::string t511 = "VADMEL T:" + std::string(502, 'a');
    const std::string t512 = t511 + "b";
    struct Case {
        const char *text;
        Lines expected;  // in the private and the main ring alike
    } cases[] = {
        {"VADMEL T", {"VADMEL T"}},
        {"VADMEL ", {"XTR    F:#### TRACE ENTRY [VADMEL ] TOO short ####"}},
        {"", {"XTR    F:#### TRACE ENTRY [] TOO short ####"}},
        {nullptr, {"XTR    F:#### TRACE ENTRY [[NULL]] TOO short ####"}},
        {t511.c_str(), {t511}},
        {t512.c_str(), {truncated("XTR    F:#### TRACE ENTRY TOO LONG ####:" + t512)}},
        {"VADMEL  no letter",
         {"XTR    F:#### INVALID TRACE CRITERIA [ ] in [VADMEL  no letter] ####"}},
        {"VADMEL t: lower case",
         {"XTR    F:#### INVALID TRACE CRITERIA [t] in [VADMEL t: lower case] ####"}},
        {"VADMEL X: %d", {"XTR    F:#### INVALID TRACE CRITERIA [X] in [VADMEL X: %d] ####"}},
        {"%dVADMET: %d", {"%dVADMET: 5"}},  // the first eight are never conversions
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? std::string(c.text).substr(0, 40) : "(null)");
        Snapshot s = snap();
        errno = EILSEQ;
        xtr_trace(c.text, 5);
        EXPECT_EQ(errno, EILSEQ);
        Delta d = since(s);
        EXPECT_EQ(d.priv, c.expected);
        EXPECT_EQ(d.main, c.expected);
        EXPECT_TRUE(d.cb98.empty());
    }
    // A complaint never goes to the component buffer of the call that caused it.
    Snapshot s = snap();
    xtr_trace_cb(98, "VADMEL ");
    Delta d = since(s);
    EXPECT_EQ(d.priv, Lines{"XTR    F:#### TRACE ENTRY [VADMEL ] TOO short ####"});
    EXPECT_TRUE(d.cb98.empty());
}
TEST(TraceCalls, TextLengthsAndCriteriaLetters) { RUN_ISOLATED(TextLengthsAndCriteriaLetters();); }

static void LongLinesAreCutAt512WithTheMark() {
    ASSERT_NO_FATAL_FAILURE(arm());
    const std::string b600(600, 'b');
    const std::string cut = truncated("VADMEL T:" + std::string(600, 'b'));
    ASSERT_EQ(cut.size(), 512u);

    Snapshot s = snap();
    xtr_trace("VADMEL T:%s", b600.c_str());
    EXPECT_EQ(since(s).main, Lines{cut});

    // Doubled line feeds and numbers that alone would fill the work area
    // several times over: the line is still cut, nothing overruns.
    const std::string feeds = "VADMEL T:%s" + std::string(500, '\n');
    ASSERT_EQ(feeds.size(), 511u);
    s = snap();
    xtr_trace(feeds.c_str(), b600.c_str());
    EXPECT_EQ(since(s).priv, Lines{cut});

    std::string nums = "VADMEL T:";
    for (int i = 0; i < 125; ++i) nums += "%lld";
    ASSERT_LE(nums.size(), 511u);
    std::string expect = "VADMEL T:";
    while (expect.size() < 600) expect += "-9223372036854775808";
#define M LLONG_MIN
#define M10 M, M, M, M, M, M, M, M, M, M
    s = snap();
    xtr_trace(nums.c_str(), M10, M10, M10, M10, M10, M10, M10, M10, M10, M10, M10, M10, M10);
#undef M10
#undef M
    EXPECT_EQ(since(s).priv, Lines{truncated(expect)});

    // 512 characters exactly are kept whole.
    const std::string exact = "VADMEL T:" + std::string(503, 'c');
    s = snap();
    xtr_trace("VADMEL T:%s", std::string(503, 'c').c_str());
    EXPECT_EQ(since(s).priv, Lines{exact});
}
TEST(TraceCalls, LongLinesAreCutAt512WithTheMark) { RUN_ISOLATED(LongLinesAreCutAt512WithTheMark();); }

static void RingsReachedBySelectionAndBufferId() {
    ASSERT_NO_FATAL_FAILURE(arm());
    struct Case {
        int id;  // -1: xtr_trace
        const char *text;
        bool main, cb98, cb99;
    } cases[] = {
        {-1, "VADMEL T: selected", true, false, false},
        {-1, "VADMEL F: selected", true, false, false},
        {-1, "VADMEL D: not selected", false, false, false},
        {-1, "VADMEL L: not selected", false, false, false},
        {98, "VADMEL D: to 98 only", false, true, false},
        {99, "VADMEL T: to 99 and main", true, false, true},
        {98, "VADMEL T: to 98 and main", true, true, false},
        {97, "VADMEL T: no such buffer", true, false, false},
        {100, "VADMEL T: no such buffer", true, false, false},
        {0, "VADMEL T: buffer 0", true, false, false},
        {-7, "VADMEL T: negative buffer", true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Snapshot s = snap();
        errno = ENOSPC;
        if (c.id == -1)
            xtr_trace(c.text);
        else
            xtr_trace_cb(c.id, c.text);
        EXPECT_EQ(errno, ENOSPC);
        Delta d = since(s);
        const Lines one{c.text};
        EXPECT_EQ(d.priv, one);
        EXPECT_EQ(d.main, c.main ? one : Lines());
        EXPECT_EQ(d.cb98, c.cb98 ? one : Lines());
        EXPECT_EQ(d.cb99, c.cb99 ? one : Lines());
    }
    // Every entry names the writing process and thread.
    ringcheck::Walk w = ringcheck::walk(ringcheck::private_ring());
    ASSERT_FALSE(w.entries.empty());
    EXPECT_EQ(w.entries.back().pid, getpid());
    EXPECT_EQ(w.entries.back().tid, kernel_tid());
}
TEST(TraceCalls, RingsReachedBySelectionAndBufferId) { RUN_ISOLATED(RingsReachedBySelectionAndBufferId();); }

static void ArmingFailureStoresNothing() {
    // A segment at the key that is not a trace block: arming rejects it.
    int id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    memcpy(shmat(id, nullptr, 0), "NOT A TRACE BLK", 15);
    for (int i = 0; i < 2; ++i) {
        errno = E2BIG;
        xtr_trace("VADMEL T: never stored %d", i);
        EXPECT_EQ(errno, E2BIG);
    }
    EXPECT_EQ(armed, 0u);
    EXPECT_EQ(gl_arm_fail_seen, 1u);
    EXPECT_EQ(xtr_hdrP.end, 0u);
    EXPECT_EQ(xtr_hdrP.pbuffer[0], 0);
    auto *p = (unsigned char *)shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(p, (void *)-1);
    auto *h = (TRACE_HDR *)p;
    EXPECT_EQ(h->end, 0u);
    EXPECT_EQ(h->count, 0u);
    EXPECT_EQ(h->semXtr.iSem, 0);
    shmdt(p);
}
TEST(TraceCalls, ArmingFailureStoresNothing) { RUN_ISOLATED(ArmingFailureStoresNothing();); }

static void RefusedLockStoresNothingAndLossIsReported() {
    ASSERT_NO_FATAL_FAILURE(arm());
    // A corrupt lock word: the lock refuses, the line is dropped.
    pxtr_hdr->semXtr.iSem = 7;
    Snapshot s = snap();
    errno = EDOM;
    xtr_trace("VADMEL T: dropped");
    EXPECT_EQ(errno, EDOM);
    pxtr_hdr->semXtr.iSem = 0;
    Delta d = since(s);
    EXPECT_TRUE(d.priv.empty());
    EXPECT_TRUE(d.main.empty());

    // Losses counted by the lock are reported after the next stored line.
    iLostSHMessages = 3;
    s = snap();
    xtr_trace("VADMEL T: stored");
    const Lines reported{"VADMEL T: stored",
                         "XTR    F:#### Possible loss of up to 3 messages for this process, "
                         "probably due to the dispatching of a Signal Handler. ####"};
    EXPECT_EQ(since(s).main, reported);
    EXPECT_EQ(iLostSHMessages, 0);
    s = snap();
    xtr_trace("VADMEL T: no report now");
    EXPECT_EQ(since(s).priv, Lines{"VADMEL T: no report now"});
}
TEST(TraceCalls, RefusedLockStoresNothingAndLossIsReported) { RUN_ISOLATED(RefusedLockStoresNothingAndLossIsReported();); }

// The thread holding the lock traces (as a signal handler would): the lock
// refuses it after one timed sleep, and the next stored line reports it.
static void TracingWhileHoldingTheLockLosesTheLine() {
    ASSERT_NO_FATAL_FAILURE(arm());
    ASSERT_EQ(xtr_lock_buf(), 0);
    Snapshot s = snap();
    errno = ERANGE;
    xtr_trace("VADMEL T: re-entered");
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(iLostSHMessages, 1);
    EXPECT_EQ(xtr_unlock_buf(), 0);
    EXPECT_TRUE(since(s).priv.empty());
    s = snap();
    xtr_trace("VADMEL T: after");
    EXPECT_EQ(since(s).priv,
              (Lines{"VADMEL T: after",
                     "XTR    F:#### Possible loss of up to 1 messages for this process, "
                     "probably due to the dispatching of a Signal Handler. ####"}));
}
TEST(TraceCalls, TracingWhileHoldingTheLockLosesTheLine) { RUN_ISOLATED(TracingWhileHoldingTheLockLosesTheLine();); }

// The wall clock is read on calls 1, 1001 and 2001.  Besides, until the
// counter's rate has been measured, a call more than 10 ms of counter time
// after the last reading reads it too: call 2, 50 ms after call 1, takes that
// early reading and measures the rate, without disturbing the thousand-call
// cycle.
static void WallClockReadOnFirstAndEveryThousandthCall() {
    uint64_t anchor = 0;
    for (int call = 1; call <= 2001; ++call) {
        const uint64_t readings = xtr_wall_clock_readings;
        xtr_trace("VADMEL T: call %d", call);
        const bool read = xtr_wall_clock_readings != readings;
        EXPECT_EQ(read, call % 1000 == 1 || call == 2) << "call " << call;
        EXPECT_EQ(read, gl_mytimestamp != anchor) << "call " << call;
        anchor = gl_mytimestamp;
        EXPECT_EQ(gl_trace_count, call % 1000 == 0 ? 1000u : (uint32_t)(call % 1000))
            << "call " << call;
        if (call == 1) {
            ASSERT_NE(pxtr_hdr, nullptr);
            EXPECT_EQ(xtr_clock.measured, 0u);
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            EXPECT_LE(gl_ulTime, (uint64_t)tv.tv_sec);
            EXPECT_GE(gl_ulTime + 2, (uint64_t)tv.tv_sec);
            usleep(50000);
        }
        if (call == 2) {
            EXPECT_EQ(xtr_clock.measured, 1u);
        }
    }
    ringcheck::Walk w = ringcheck::walk(ringcheck::private_ring());
    ASSERT_TRUE(w.sound()) << w.problem;
    for (const auto &e : w.entries) EXPECT_LE(e.usecs, 999999u) << e.text;
}
TEST(TraceCalls, WallClockReadOnFirstAndEveryThousandthCall) { RUN_ISOLATED(WallClockReadOnFirstAndEveryThousandthCall();); }

namespace {
// The stamp of the newest private entry, in microseconds, and the wall clock.
int64_t newest_stamp_us() {
    ringcheck::Walk w = ringcheck::walk(ringcheck::private_ring());
    const auto &e = w.entries.back();
    return (int64_t)(e.time * 1000000 + e.usecs);
}
int64_t wall_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}
}  // namespace

static void InterpolationNeverSpansMoreThanASecond() {
    ASSERT_NO_FATAL_FAILURE(arm());
    xtr_trace("VADMEL T: second call");
    ASSERT_EQ(gl_trace_count, 2u);
    const uint64_t second = (uint64_t)gl_cpu_freq * 1000000;

    // The anchor two seconds of counter time back (a process that traces
    // rarely): the wall clock is read again and the stamp is right, while
    // the thousand-call cycle goes on.
    gl_mytimestamp -= 2 * second;
    const uint64_t stale = gl_mytimestamp;
    xtr_trace("VADMEL T: after a long pause");
    int64_t now = wall_us();
    EXPECT_NE(gl_mytimestamp, stale);
    EXPECT_EQ(gl_trace_count, 3u);
    EXPECT_LE(newest_stamp_us(), now);
    EXPECT_GT(newest_stamp_us(), now - 500000);

    // An anchor ahead of the counter (renewed by another thread, or another
    // CPU's counter) does not put the stamp into the future either.
    gl_mytimestamp += 5 * second;
    xtr_trace("VADMEL T: anchor ahead");
    now = wall_us();
    EXPECT_EQ(gl_trace_count, 4u);
    EXPECT_LE(newest_stamp_us(), now);
    EXPECT_GT(newest_stamp_us(), now - 500000);

    // Interpolated microseconds past 999999 carry into the seconds.
    gl_ulTime = 1000;
    gl_ulUsecs = 999999;
    gl_mytimestamp = __rdtsc() - 10 * (uint64_t)gl_cpu_freq;
    xtr_trace("VADMEL T: carried");
    ringcheck::Walk w = ringcheck::walk(ringcheck::private_ring());
    const auto &e = w.entries.back();
    EXPECT_EQ(e.text, "VADMEL T: carried");
    EXPECT_EQ(e.time, 1001u);
    EXPECT_GE(e.usecs, 9u);
    EXPECT_LT(e.usecs, 500000u);
}
TEST(TraceCalls, InterpolationNeverSpansMoreThanASecond) { RUN_ISOLATED(InterpolationNeverSpansMoreThanASecond();); }

// Interpolated stamps are rounded to the nearest microsecond.  A clock rate of
// 2^31 cycles per microsecond makes half a microsecond 2^30 cycles, far more
// than the counter moves between setting the anchor and taking the stamp.
static void StampsRoundToTheNearestMicrosecond() {
    ASSERT_NO_FATAL_FAILURE(arm());
    xtr_trace("VADMEL T: anchor read");
    gl_cpu_freq = 1u << 31;
    const uint64_t half = 1ull << 30;
    struct {
        uint64_t behind;  // cycles since the anchor
        uint64_t time, usecs;
    } cases[] = {
        {half / 2, 1000, 999999},                  // under half: nothing added
        {half, 1001, 0},                           // half: one, carried into the seconds
        {3 * (2 * half) + half / 2, 1001, 2},      // 3.25 us
        {3 * (2 * half) + half, 1001, 3},          // 3.5 us
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behind);
        gl_ulTime = 1000;
        gl_ulUsecs = 999999;
        gl_mytimestamp = __rdtsc() - c.behind;
        uint64_t t, u;
        xtr_time_stamp(&t, &u);
        EXPECT_EQ(t, c.time);
        EXPECT_EQ(u, c.usecs);
    }
}
TEST(TraceCalls, StampsRoundToTheNearestMicrosecond) { RUN_ISOLATED(StampsRoundToTheNearestMicrosecond();); }

static void ThrottleWhileThePriorityConsumerLags() {
    ASSERT_NO_FATAL_FAILURE(arm());
    PTRACE_HDR h = pxtr_hdr;
    h->pid = getpid();  // a consumer is registered, so cont stays set
    h->cont = 1;
    h->priority = 1;
    h->count = 300;
    const int n = 10;
    int64_t t0 = wall_us();
    for (int i = 0; i < n; ++i) xtr_trace("VADMEL T: throttled %d", i);
    int64_t selected = wall_us() - t0;
    EXPECT_GE(selected, n * 3000);
    t0 = wall_us();
    for (int i = 0; i < n; ++i) xtr_trace("VADMEL D: not selected %d", i);
    int64_t unselected = wall_us() - t0;
    EXPECT_LT(unselected, selected / 2);
    h->priority = 0;
    t0 = wall_us();
    for (int i = 0; i < n; ++i) xtr_trace("VADMEL T: no priority %d", i);
    EXPECT_LT(wall_us() - t0, selected / 2);
}
TEST(TraceCalls, ThrottleWhileThePriorityConsumerLags) { RUN_ISOLATED(ThrottleWhileThePriorityConsumerLags();); }
