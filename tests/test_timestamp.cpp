// Time stamps against the wall clock: true whatever processor clock
// /proc/cpuinfo reports, never earlier within a thread than the thread's
// previous stamp, and following a wall clock that is set back.  Every scenario
// runs in a fresh process inside private namespaces (sandbox.h).
//
// A stamp is checked against the wall clock read just before and just after
// the call that made it: it must lie within [before - 2 ms, after + 2 ms],
// which holds however the scheduler delays the test.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ring_check.h"
#include "sandbox.h"
#include "timestamp.h"
#include "trace.h"
#include "xtr_internal.h"

namespace {

constexpr int64_t kTolerance = 2000;  // microseconds

int64_t wall_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

int64_t stamp_of(const ringcheck::Entry &e) { return (int64_t)(e.time * 1000000 + e.usecs); }

// One traced line, with the wall clock around the call.
struct Call {
    int thread, index;
    int64_t before, after;
};

// The counter's real rate in cycles per microsecond, against the wall clock.
double counter_mhz() {
    const int64_t w0 = wall_us();
    const uint64_t c0 = __rdtsc();
    usleep(100000);
    const int64_t w1 = wall_us();
    const uint64_t c1 = __rdtsc();
    return (double)(c1 - c0) / (double)(w1 - w0);
}

// The private ring's lines "TSTAMP T: <thread> <index>..." matched to the
// calls that wrote them; checks the bound for calls from `from` on and that
// no thread's stamp is earlier than its previous one.  Returns lines checked.
size_t check_stamps(const std::vector<std::vector<Call>> &calls, int64_t from) {
    ringcheck::Walk w = ringcheck::walk(ringcheck::private_ring());
    EXPECT_TRUE(w.sound()) << w.problem;
    std::vector<int64_t> last(calls.size(), 0);
    std::vector<int64_t> tid(calls.size(), 0);
    size_t checked = 0;
    for (const auto &e : w.entries) {
        int t, i;
        if (sscanf(e.text.c_str(), "TSTAMP T: %d %d", &t, &i) != 2) continue;
        if (t < 0 || (size_t)t >= calls.size() || i < 0 || (size_t)i >= calls[t].size()) {
            ADD_FAILURE() << "stray line " << e.text;
            continue;
        }
        const Call &c = calls[t][i];
        const int64_t s = stamp_of(e);
        if (tid[t] == 0) tid[t] = e.tid;
        EXPECT_EQ(e.tid, tid[t]) << e.text;
        EXPECT_GE(s, last[t]) << "stamp earlier than the thread's previous one: " << e.text;
        last[t] = s;
        if (c.before < from) continue;
        EXPECT_GE(s, c.before - kTolerance) << e.text << " stamped " << c.before - s << " us early";
        EXPECT_LE(s, c.after + kTolerance) << e.text << " stamped " << s - c.after << " us late";
        ++checked;
    }
    return checked;
}

// Thread t traces (every fourth call a byte dump) at intervals spread
// evenly over 1 ms to 100 ms on a logarithmic scale, until `end`.
void trace_at_intervals(int t, int64_t end, std::vector<Call> *out) {
    uint32_t seed = 2654435761u * (uint32_t)(t + 1);
    for (int i = 0; wall_us() < end; ++i) {
        seed = seed * 1103515245u + 12345u;
        usleep((useconds_t)(1000.0 * pow(100.0, (seed >> 8) / 16777216.0)));
        Call c{t, i, wall_us(), 0};
        if (i % 4 == 3) {
            char prefix[40];
            snprintf(prefix, sizeof prefix, "TSTAMP T: %d %d dump", t, i);
            xtr_dump_bytes(prefix, &c, 8);
        } else {
            xtr_trace("TSTAMP T: %d %d", t, i);
        }
        c.after = wall_us();
        out->push_back(c);
    }
}

// Calls enough lines, some time apart, for the rate to be measured.
void calibrate() {
    xtr_trace("TSTAMP T: calibrating");
    usleep(50000);
    xtr_trace("TSTAMP T: calibrated");
    ASSERT_EQ(xtr_clock.measured, 1u);
}

}  // namespace

// "cpu MHz" at a quarter, half, the same, twice and four times the counter's
// rate, each in a process of its own with /proc/cpuinfo bind-mounted over in
// a private mount namespace, all at once.  Two threads trace for 2.5 s; after
// the first 100 ms every stamp must be true, and at the end gl_cpu_freq
// announces the counter's rate.
TEST(TimeStamps, TrueWhateverClockCpuinfoReports) {
    const double mhz = counter_mhz();
    const double factors[] = {0.25, 0.5, 1, 2, 4};
    std::vector<pid_t> children;
    std::vector<std::string> files;
    fflush(stdout);
    for (double f : factors) {
        char path[] = "/tmp/cpuinfoXXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        files.push_back(path);
        char reported[32];
        snprintf(reported, sizeof reported, "%.3f", mhz * f);
        const std::string text = "processor\t: 0\nmodel name\t: fake\ncpu MHz\t\t: " +
                                 std::string(reported) + "\ncache size\t: 512 KB\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid != 0) {
            children.push_back(pid);
            continue;
        }
        alarm(60);
        if (unshare(CLONE_NEWIPC) != 0 || !sandbox::private_mounts() ||
            mount(path, "/proc/cpuinfo", nullptr, MS_BIND, nullptr) != 0)
            _exit(sandbox::kSkipped);
        [&] {
            SCOPED_TRACE("cpu MHz " + std::string(reported) + ", counter " + std::to_string(mhz));
            xtr_trace("TSTAMP T: start");
            EXPECT_EQ(gl_cpu_freq, (uint32_t)strtod(reported, nullptr))
                << "the fake /proc/cpuinfo is not read";
            const int64_t start = wall_us();
            const int64_t end = start + 2500000;
            std::vector<std::vector<Call>> calls(2);
            for (auto &c : calls) c.reserve(4000);
            std::thread other(trace_at_intervals, 1, end, &calls[1]);
            trace_at_intervals(0, end, &calls[0]);
            other.join();
            EXPECT_GE(check_stamps(calls, start + 100000), 100u);
            EXPECT_EQ(xtr_clock.measured, 1u);
            EXPECT_NEAR(gl_cpu_freq, mhz, mhz / 100);
        }();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    bool skipped = false;
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
        if (WIFEXITED(status) && WEXITSTATUS(status) == sandbox::kSkipped) {
            skipped = true;
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "cpu MHz at " << factors[i] << " times the counter's rate: wait status " << status;
    }
    for (const auto &f : files) unlink(f.c_str());
    if (skipped) GTEST_SKIP() << "private namespaces are not permitted here (need root)";
}

namespace {
std::vector<Call> g_calls;
int64_t traced(int thread, int index) {
    Call c{thread, index, wall_us(), 0};
    xtr_trace("TSTAMP T: %d %d", thread, index);
    c.after = wall_us();
    g_calls.push_back(c);
    return c.after;
}
}  // namespace

// Another processor's counter ahead of or behind this one's: its reading
// leaves an anchor whose counter value this thread's counter has not reached
// yet, or passed long ago.  Two threads take turns; no stamp may land far in
// the future or the past, and neither thread's stamps may go back.
static void CounterOfAnotherThreadAheadOrBehind() {
    ASSERT_NO_FATAL_FAILURE(calibrate());
    const uint64_t us = gl_cpu_freq;
    const int64_t skews[] = {50, 5000000, -50, -5000000, 900, -900};  // microseconds
    std::vector<std::vector<Call>> calls(2);
    std::atomic<int> turn{0};
    auto take_turns = [&](int t) {
        for (int i = 0; i < (int)(sizeof skews / sizeof *skews) * 4; ++i) {
            while (turn.load() != i * 2 + t) sched_yield();
            if (t == 0 && i % 4 == 0) {
                // The reading just stored came from a counter `skew` ahead.
                const int64_t skew = skews[i / 4];
                gl_mytimestamp += (uint64_t)skew * us;
            }
            Call c{t, i, wall_us(), 0};
            xtr_trace("TSTAMP T: %d %d", t, i);
            c.after = wall_us();
            calls[t].push_back(c);
            usleep(200);
            turn.store(i * 2 + t + 1);
        }
    };
    std::thread other(take_turns, 1);
    take_turns(0);
    other.join();
    EXPECT_EQ(check_stamps(calls, 0), (size_t)(sizeof skews / sizeof *skews) * 8);
}
TEST(TimeStamps, CounterOfAnotherThreadAheadOrBehind) { ISOLATED(CounterOfAnotherThreadAheadOrBehind();); }

namespace {
std::atomic<int64_t> g_shift{0};
int shifted_clock(struct timeval *tv) {
    const int64_t us = wall_us() + g_shift.load();
    tv->tv_sec = us / 1000000;
    tv->tv_usec = us % 1000000;
    return 0;
}
}  // namespace

// The administrator sets the wall clock back an hour: the lines up to the next
// reading keep their interpolated stamps, the reading's line and all after it
// follow the clock.  Set back by 30 ms (no more than interpolation could
// overshoot), the thread's stamps stand still until the clock has caught up.
// Neither step, nor an hour forward, changes the counter's measured rate.
static void WallClockSetBackIsFollowedAtTheNextReading() {
    ASSERT_NO_FATAL_FAILURE(calibrate());
    const uint32_t rate = gl_cpu_freq;
    xtr_wall_clock_hook = shifted_clock;
    struct Step {
        int64_t shift;
        bool followed;  // the stamps jump with the clock
    } steps[] = {{-3600000000, true}, {-30000, false}, {3600000000, true}, {-3600000000, true}};
    int index = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.shift);
        g_calls.clear();
        // Stamps held by the previous step have caught up with the clock, and
        // the next reading lies far enough away to measure the rate.
        usleep(40000);
        const int first = index;
        traced(0, index++);
        g_shift += step.shift;
        const uint64_t readings = xtr_wall_clock_readings;
        gl_trace_count = 999;  // the second call from here is a thousandth
        traced(0, index++);
        EXPECT_EQ(xtr_wall_clock_readings, readings) << "read before the thousandth call";
        traced(0, index++);
        EXPECT_EQ(xtr_wall_clock_readings, readings + 1) << "no reading on the thousandth call";
        for (int i = 0; i < 20; ++i) traced(0, index++), usleep(1000);

        ringcheck::Walk w = ringcheck::walk(ringcheck::private_ring());
        ASSERT_GE(w.entries.size(), g_calls.size());
        const size_t base = w.entries.size() - g_calls.size();
        const int64_t shift = g_shift.load();
        int64_t last = 0;
        for (size_t k = 0; k < g_calls.size(); ++k) {
            const auto &e = w.entries[base + k];
            const Call &c = g_calls[k];
            ASSERT_EQ(e.text, "TSTAMP T: 0 " + std::to_string(first + (int)k));
            const int64_t s = stamp_of(e);
            // Before the reading the stamps run on from the old anchor.
            const int64_t moved = k >= 2 ? shift : shift - step.shift;
            if (step.followed || k < 2) {
                EXPECT_GE(s, c.before + moved - kTolerance) << e.text;
                EXPECT_LE(s, c.after + moved + kTolerance) << e.text;
            } else {
                EXPECT_GE(s, c.before + moved - kTolerance) << e.text;
                EXPECT_LE(s, c.after + moved - step.shift + kTolerance) << e.text;
            }
            if (k != 2 || !step.followed) {
                EXPECT_GE(s, last) << e.text;
            }
            last = s;
        }
        EXPECT_NEAR(gl_cpu_freq, rate, rate / 100);
    }
    xtr_wall_clock_hook = nullptr;
}
TEST(TimeStamps, WallClockSetBackIsFollowedAtTheNextReading) {
    ISOLATED(WallClockSetBackIsFollowedAtTheNextReading(););
}

// Once the rate is measured the wall clock is read only on every thousandth
// call, and a child forked while another thread was storing a reading does
// not read it on every call ever after.
static void ReadingsStayRareAlsoAfterAFork() {
    ASSERT_NO_FATAL_FAILURE(calibrate());
    uint64_t readings = xtr_wall_clock_readings;
    for (int i = 0; i < 3000; ++i) xtr_trace("TSTAMP T: busy %d", i);
    EXPECT_LE(xtr_wall_clock_readings - readings, 4u);

    xtr_clock.seq |= 1;  // as if a reading were being stored now
    fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const uint64_t r = xtr_wall_clock_readings;
        for (int i = 0; i < 500; ++i) xtr_trace("TSTAMP T: child %d", i);
        _exit(xtr_wall_clock_readings - r <= 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read the clock on every call";
    // The parent's storing thread (here, none) would end the store itself.
    xtr_clock.seq += 1;
    readings = xtr_wall_clock_readings;
    for (int i = 0; i < 500; ++i) xtr_trace("TSTAMP T: parent %d", i);
    EXPECT_LE(xtr_wall_clock_readings - readings, 1u);
}
TEST(TimeStamps, ReadingsStayRareAlsoAfterAFork) { ISOLATED(ReadingsStayRareAlsoAfterAFork();); }
