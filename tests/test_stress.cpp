// Many writers at once: four processes with two threads each trace 50000
// selected lines apiece into one shared block.  Afterwards the main ring must
// be one sound chain from begin to end, its count must match the lines
// written, and every writer's lines in any ring must be a gapless, ordered run
// that ends with its last line (rings drop oldest first); each process checks
// its own private ring the same way before it exits.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>

#include "ring_check.h"
#include "sandbox.h"
#include "trace.h"
#include "xtr_internal.h"

namespace {

constexpr int kProcesses = 4;
constexpr int kThreads = 2;
constexpr int kLines = 50000;

struct Writer {
    int proc;
    int thread;
    volatile int *gate;
    pid_t tid;
};

void *write_lines(void *arg) {
    auto *w = (Writer *)arg;
    w->tid = (pid_t)syscall(SYS_gettid);
    while (__atomic_load_n(w->gate, __ATOMIC_ACQUIRE) == 0) sched_yield();
    for (int i = 0; i < kLines; ++i)
        xtr_trace("VADMEL T: stress p%d t%d n%d end", w->proc, w->thread, i);
    return nullptr;
}

// Checks that every writer's lines in the walk form a gapless ascending run
// ending at its last line and that each entry carries the writer's identity.
// Returns the number of writers seen.
int check_runs(const ringcheck::Walk &walk, const std::map<std::pair<int, int>, pid_t> *tids,
               pid_t only_pid) {
    std::map<std::pair<int, int>, int> last;  // (proc, thread) -> last n seen
    for (const auto &e : walk.entries) {
        int p = -1, t = -1, n = -1;
        char tailword[4] = {};
        if (sscanf(e.text.c_str(), "VADMEL T: stress p%d t%d n%d %3s", &p, &t, &n, tailword) != 4 ||
            std::string(tailword) != "end") {
            ADD_FAILURE() << "unexpected line [" << e.text << "] at " << e.offset;
            continue;
        }
        EXPECT_EQ((size_t)e.length, e.text.size() + XTR_ENTRY_OVERHEAD);
        EXPECT_LE(e.usecs, 999999u);
        if (only_pid != 0) {
            EXPECT_EQ(e.pid, only_pid) << e.text;
        }
        if (tids != nullptr) {
            auto it = tids->find({p, t});
            if (it != tids->end()) {
                EXPECT_EQ(e.tid, it->second) << e.text;
            }
        }
        auto key = std::make_pair(p, t);
        auto it = last.find(key);
        if (it != last.end() && n != it->second + 1)
            ADD_FAILURE() << "writer p" << p << " t" << t << ": line " << n << " follows "
                          << it->second;
        last[key] = n;
    }
    for (const auto &kv : last)
        EXPECT_EQ(kv.second, kLines - 1)
            << "writer p" << kv.first.first << " t" << kv.first.second << " lost its newest line";
    return (int)last.size();
}

// One writer process: two threads, then a check of its own private ring.
int run_writer_process(int proc, volatile int *gate) {
    Writer w[kThreads];
    pthread_t th[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        w[t] = Writer{proc, t, gate, 0};
        if (pthread_create(&th[t], nullptr, write_lines, &w[t]) != 0) return 1;
    }
    for (int t = 0; t < kThreads; ++t) pthread_join(th[t], nullptr);

    std::map<std::pair<int, int>, pid_t> tids;
    for (int t = 0; t < kThreads; ++t) tids[{proc, t}] = w[t].tid;
    ringcheck::Walk walk = ringcheck::walk(ringcheck::private_ring());
    EXPECT_TRUE(walk.sound()) << "private ring of p" << proc << ": " << walk.problem;
    EXPECT_GT(walk.entries.size(), 1000u);
    EXPECT_GE(check_runs(walk, &tids, getpid()), 1);
    EXPECT_EQ(iLostSHMessages, 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST(TraceStress, FourProcessesTwoThreadsEach) {
    RUN_ISOLATED_WITH(false, 280, {
        // The block is created before the writers start, so none of them
        // races its creation.
        xtr_trace("VADMEL T: stress begins");
        EXPECT_NE(pxtr_hdr, nullptr);
        if (pxtr_hdr == nullptr) return 1;
        const uint32_t count0 = pxtr_hdr->count;

        auto *gate = (volatile int *)mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE((void *)gate, MAP_FAILED);
        if ((void *)gate == MAP_FAILED) return 1;
        *gate = 0;

        pid_t pids[kProcesses];
        for (int p = 0; p < kProcesses; ++p) {
            fflush(stdout);
            pids[p] = fork();
            if (pids[p] == 0) _exit(run_writer_process(p, gate));
            EXPECT_GT(pids[p], 0);
        }
        __atomic_store_n(gate, 1, __ATOMIC_RELEASE);
        for (int p = 0; p < kProcesses; ++p) {
            int st = 0;
            if (pids[p] <= 0) continue;
            EXPECT_EQ(waitpid(pids[p], &st, 0), pids[p]);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                << "writer process " << p << " wait status " << st;
        }

        PTRACE_HDR h = pxtr_hdr;
        EXPECT_EQ(h->count - count0, (uint32_t)(kProcesses * kThreads * kLines));
        EXPECT_EQ(h->semXtr.iSem, 0);
        ringcheck::Walk walk = ringcheck::walk(ringcheck::main_ring());
        EXPECT_TRUE(walk.sound()) << "main ring: " << walk.problem;
        EXPECT_GT(walk.entries.size(), 500u);
        EXPECT_GE(check_runs(walk, nullptr, 0), 1);
        // Whatever survives in the main ring comes from the writer processes.
        for (const auto &e : walk.entries) {
            bool known = false;
            for (pid_t p : pids) known = known || e.pid == p;
            EXPECT_TRUE(known) << e.text;
        }
        munmap((void *)gate, sizeof(int));
    });
}
