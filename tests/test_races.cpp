// Processes, threads and signal handlers that meet the trace facility at the
// worst moment: arming at once, a creator gone halfway, a cancelled first
// call, exit() or fork() while others work, a handler that traces under a
// fast timer.  Nobody loses its trace to another's timing, no call waits
// forever, and every line is stored or reported lost.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "lock_support.h"
#include "vadmelp.h"
#include "vadmels.h"

namespace {

using locktest::count_of;
using locktest::now_s;

/* Fetched lines of the main ring (pid 0) or of this process's ring. */
std::string fetched(bool mine = false) {
    static char buf[512 * 1024];
    SPRET rc = 0;
    unsigned n = 0;
    EXPECT_EQ(mine ? xtr_fetch_pid(buf, sizeof buf, &rc) : xtr_fetch(buf, 1024, 64, &n, &rc), 0);
    return std::string(buf, sizeof buf);
}

/* n processes make their first trace call at the same instant; each must
 * arm and find its line in the main ring.  Returns what they printed. */
std::string arm_at_once(int n) {
    auto *ready = locktest::shared<std::atomic<int>>();
    const int out = memfd_create("racers", 0);
    fflush(stdout);
    for (int i = 0; i < n; ++i)
        if (fork() == 0) {
            dup2(out, 1);
            for (ready->fetch_add(1); ready->load() < n;) {
            }
            xtr_trace("VADMEL T: racer %d", i);
            fflush(stdout);
            _exit(armed ? 0 : 1);
        }
    for (int i = 0, st = 0; i < n; ++i) EXPECT_EQ((wait(&st), st), 0) << "a racer traces nothing";
    EXPECT_EQ(count_of(fetched(), "VADMEL T: racer "), (size_t)n);
    std::string s(4096, '\0');
    s.resize(std::max(pread(out, s.data(), s.size(), 0), (ssize_t)0));
    return s;
}

/* A segment at the key whose creator is gone, half: halfway through. */
void orphan(bool half) {
    if (fork() == 0) {
        auto *h = (PTRACE_HDR)shmat(shmget(XTR_SHM_KEY, XTR_HDR_SIZE, IPC_CREAT | 0666), 0, 0);
        if (half) {
            h->bInitialized = -getpid();  // its claim
            memcpy(h->eyecatcher, "TRACE ", 6);
            memset(h->pbuffer, 0x5a, 4096);
        }
        _exit(0);
    }
    wait(nullptr);
}

/* Rounds in fresh IPC namespaces of their own. */
void rounds(int k, int racers, int orphaned) {
    for (int r = 0; r < k && !testing::Test::HasFailure(); ++r)
        EXPECT_EQ(sandbox::run_raw([=] {
                      if (orphaned >= 0) orphan(orphaned);
                      const std::string out = arm_at_once(racers);
                      EXPECT_EQ(count_of(out, "left unfinished by PID "), orphaned >= 0 ? 1u : 0u) << out;
                      return 0;
                  }),
                  0) << "round " << r;
}

void cancelled_first_call() {
    shmget(XTR_SHM_KEY, XTR_HDR_SIZE, IPC_CREAT | 0666);  // its creator lives on: this process
    pthread_t t;
    pthread_create(&t, nullptr, [](void *) -> void * {
        xtr_trace("VADMEL T: cancelled thread");
        pthread_testcancel();
        return nullptr;
    }, nullptr);
    usleep(100000);  // in arming, waiting for the creator
    pthread_cancel(t);
    void *res = nullptr;
    pthread_join(t, &res);
    EXPECT_EQ(res, PTHREAD_CANCELED);
    alarm(10);
    xtr_trace("VADMEL T: after the cancel");
    EXPECT_EQ(count_of(fetched(), "VADMEL T: after the cancel"), 1u);
}

void exit_while_tracing() {
    xtr_trace("VADMEL T: armed");
    for (int r = 0; r < 40 && !testing::Test::HasFailure(); ++r) {
        if (fork() == 0) {
            for (int i = 0; i < 2; ++i) std::thread([] { for (;;) xtr_trace("VADMEL T: busy"); }).detach();
            usleep(1000 + 100 * r);
            exit(0);
        }
        wait(nullptr);
        EXPECT_EQ(xtr_get_hdr()->semXtr.iSem, 0) << "lock left held at exit " << r;
    }
}

void fork_during_submissions() {
    mkdir("/opt/omvu", 0755);
    FILE *f = fopen("/opt/omvu/vadmel", "w");
    fputs("#!/bin/sh\nsleep 0.5\n", f);
    fclose(f);
    chmod("/opt/omvu/vadmel", 0755);
    auto submit = [] {
        SPRET rc;
        return xplog_SAEL(vadmelp_makeSAELLogData(""), &rc);
    };
    std::vector<std::thread> ten;
    for (int i = 0; i < 10; ++i) ten.emplace_back([&] { EXPECT_EQ(submit(), 0); });
    usleep(200000);
    pid_t worker = fork();
    if (worker == 0) {
        alarm(5);  // still at the gate: the parent's ten never end here
        _exit(submit());
    }
    int st = -1;
    EXPECT_EQ((waitpid(worker, &st, 0), st), 0);
    for (auto &t : ten) t.join();
}

std::atomic<long> g_stored{0}, g_refused{0}, g_unaccounted{0};

void trace_from_handler(int) {
    const int32_t lost = iLostSHMessages;
    const uint32_t end = xtr_hdrP.end;
    xtr_trace("VADMEL T: from the handler");
    (iLostSHMessages == lost + 1 ? g_refused : xtr_hdrP.end != end ? g_stored : g_unaccounted)++;
}

}  // namespace

TEST(Races, NoProcessLosesItsTraceToAnothersTiming) {
    struct Case {
        const char *name;
        std::function<void()> run;
    } cases[] = {
        {"2 processes arm at once", [] { rounds(20, 2, -1); }},
        {"8 processes arm at once", [] { rounds(8, 8, -1); }},
        {"all-zero segment, creator gone", [] { rounds(3, 4, 0); }},
        {"half-initialised, creator gone", [] { rounds(3, 4, 1); }},
        {"thread cancelled in its first call", cancelled_first_call},
        {"exit while other threads trace", exit_while_tracing},
        {"worker forked during submissions", fork_during_submissions},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ISOLATED_FOR(true, 60, c.run(););
    }
}

TEST(Races, HandlerTracingUnderA50usTimerStallsNobody) {
    ISOLATED_FOR(false, 30, {
        ASSERT_EQ(arm_trace(), 0);
        signal(SIGALRM, trace_from_handler);
        const itimerval every_50us = {{0, 50}, {0, 50}}, off = {};
        setitimer(ITIMER_REAL, &every_50us, nullptr);
        const double t0 = now_s();
        double last = t0, gap = 0;
        pid_t other = -1;
        for (int i = 0; now_s() - t0 < 1.0; ++i) {
            xtr_trace("VADMEL T: loop %d", i);
            gap = std::max(gap, now_s() - last);
            last = now_s();
            if (other < 0 && last - t0 > 0.3 && (other = fork()) == 0) {
                xtr_trace("VADMEL T: the other process");
                _exit(now_s() - last < 0.5 ? 0 : 1);
            }
        }
        setitimer(ITIMER_REAL, &off, nullptr);
        EXPECT_LT(now_s() - t0, 2.0) << "the run ends on time";
        EXPECT_LT(gap, 0.5) << "longest gap between two of the loop's calls";
        int st = -1;
        EXPECT_EQ((waitpid(other, &st, 0), st), 0) << "the other process's call returns promptly";

        EXPECT_EQ(g_unaccounted, 0) << g_stored << " stored, " << g_refused << " refused";
        EXPECT_GT(g_refused, 0) << "the timer never caught the thread inside the lock";
        const int32_t pending = iLostSHMessages;
        xtr_trace("VADMEL T: after the timer");
        const std::string all = fetched(true);
        const size_t at = all.rfind("VADMEL T: after the timer");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(count_of(all.substr(at), "loss of up to " + std::to_string(pending) + " messages"),
                  pending != 0 ? 1u : 0u);
    });
}
