// Writers killed while they write: four processes with two threads each trace
// flat out into the main ring and component ring 98 while the test kills them
// with SIGKILL, at random moments and while they hold the trace lock (stopped
// at a random instant inside it, then killed).  After every recovery of the
// lock, the first-failure dump and a fetch of both rings must hold only whole
// entries of known writers: every line's process and thread are a writer's,
// and its text is the one that writer wrote (its own process, thread and
// sequence number, and a filler that follows from the number).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "ring_check.h"
#include "sandbox.h"
#include "trace_block.h"

namespace {

constexpr int kBlocks = 3;  // independent scenarios side by side
constexpr int kProcesses = 3;
constexpr int kThreads = 2;
constexpr int kMaxWriters = 512;
constexpr int kRecoveries = 4;  // each costs the 2-3 s a waiter needs to judge
constexpr int kSeconds = 40;    // a scenario's limit
constexpr const char *kFedc = "/ffdc/trace/tracefedc.trm";

/* Every writer ever started, shared with the writers. */
struct Registry {
    int n;
    pid_t pid[kMaxWriters];
    volatile pid_t tid[kMaxWriters][kThreads];
};
Registry *reg;

/* Long lines, so that most of the time a holder spends inside the lock goes
 * to copying them into the rings. */
std::string filler(unsigned seq) { return std::string(300 + seq % 150, (char)('a' + seq % 26)); }

struct ThreadArg {
    int slot, t;
};

void *write_forever(void *p) {
    auto *a = (ThreadArg *)p;
    const pid_t pid = getpid(), tid = (pid_t)syscall(SYS_gettid);
    reg->tid[a->slot][a->t] = tid;
    for (unsigned seq = 0;; seq++) {
        const std::string f = filler(seq);
        if (seq % 2)
            xtr_trace_cb(98, "VADMEL T: kill %d %d %u %s", pid, tid, seq, f.c_str());
        else
            xtr_trace("VADMEL T: kill %d %d %u %s", pid, tid, seq, f.c_str());
    }
    return nullptr;
}

pid_t start_writer() {
    const int slot = reg->n;
    if (slot >= kMaxWriters) return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Recoveries print to standard output: not into the test's output.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        ThreadArg args[kThreads];
        pthread_t th[kThreads];
        for (int t = 0; t < kThreads; t++) {
            args[t] = {slot, t};
            pthread_create(&th[t], nullptr, write_forever, &args[t]);
        }
        for (;;) pause();
    }
    if (pid > 0) {
        reg->pid[slot] = pid;
        reg->n = slot + 1;
        // Known only once its threads have named themselves.
        for (int i = 0; i < 2000 && (reg->tid[slot][0] == 0 || reg->tid[slot][1] == 0); i++)
            usleep(500);
    }
    return pid;
}

bool known(uint64_t pid, uint64_t tid) {
    for (int i = 0; i < reg->n; i++)
        if ((uint64_t)reg->pid[i] == pid)
            for (int t = 0; t < kThreads; t++)
                if ((uint64_t)reg->tid[i][t] == tid) return true;
    return false;
}

/* One printed entry "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT text": whole, from a
 * known writer, with the text that writer wrote.  Returns 1 when it is. */
int check_line(const std::string &line, const char *where) {
    unsigned long sec, usec, pid, tid;
    int at = 0;
    if (sscanf(line.c_str(), "%10lu.%6lu %8lX:%8lX %n", &sec, &usec, &pid, &tid, &at) != 4 ||
        at != 36) {
        ADD_FAILURE() << where << ": not an entry line [" << line << "]";
        return 0;
    }
    const std::string text = line.substr(36);
    if (text == "VADMEL T: kill begins" && pid == (unsigned long)getpid()) return 1;
    int tpid = 0, ttid = 0, rest = 0;
    unsigned seq = 0;
    if (sscanf(text.c_str(), "VADMEL T: kill %d %d %u %n", &tpid, &ttid, &seq, &rest) != 3 ||
        (unsigned long)tpid != pid || (unsigned long)ttid != tid || !known(pid, tid) ||
        text.substr(rest) != filler(seq) || usec > 999999) {
        ADD_FAILURE() << where << ": torn or foreign entry [" << line << "]";
        return 0;
    }
    return 1;
}

/* The lines of a fetch: back to back, each with its NUL. */
int check_fetched(const char *buf, size_t size, const char *where) {
    int n = 0;
    for (size_t at = 0; at < size && buf[at] != '\0';) {
        std::string line(buf + at);
        n += check_line(line, where);
        at += line.size() + 1;
    }
    return n;
}

/* The first-failure dump: its header, then one line per entry, no repair. */
int check_dump(const std::string &dump) {
    int n = 0;
    size_t at = 0;
    while (at < dump.size()) {
        size_t nl = dump.find('\n', at);
        if (nl == std::string::npos) nl = dump.size();
        std::string line = dump.substr(at, nl - at);
        at = nl + 1;
        if (line.empty() || line.rfind("TRACE: ", 0) == 0) continue;
        n += check_line(line, "first-failure dump");
    }
    return n;
}

/* Read both rings as the readers do, and as they lie, under the lock. */
void check_rings(PTRACE_HDR h) {
    static char buf[1 << 20];
    unsigned int n = 0;
    SPRET rc = 0;
    block::Stdout quiet;  // a recovery by this process reports itself
    ASSERT_EQ(xtr_fetch(buf, 1024, 1024, &n, &rc), 0);
    quiet.restore();
    EXPECT_GT(check_fetched(buf, sizeof buf, "xtr_fetch"), 0);
    ASSERT_EQ(xtr_fetch_pid_tid(buf, sizeof buf, 0, 0, 98, &rc), 0);
    EXPECT_GT(check_fetched(buf, sizeof buf, "fetch of ring 98"), 0);
    ASSERT_EQ(xtr_lock_buf(), 0);
    ringcheck::Walk main = ringcheck::walk(ringcheck::main_ring());
    ringcheck::Walk comp = ringcheck::walk(ringcheck::component_ring(98));
    xtr_unlock_buf();
    EXPECT_TRUE(main.sound()) << "main ring: " << main.problem;
    EXPECT_TRUE(comp.sound()) << "ring 98: " << comp.problem;
    (void)h;
}

bool holds(PTRACE_HDR h, pid_t pid) {
    return h->semXtr.iSem != 0 && h->semXtr.ulOwningPID == (uint64_t)(int64_t)pid;
}

/* Kill the writer at a random instant: stop it there first, then kill it
 * unless that instant is the few instructions between seizing the lock word
 * and naming itself owner -- a holder killed there leaves the lock in another
 * process's name, which the waiters judge alive and wait a minute for; the
 * lock's own business, not the rings'.  The stopped writer holds the word
 * unnamed when the word stays held in one unchanged name not its own for a
 * while.  With inside, only an instant where it holds the lock will do.
 * Returns -1 when it was not killed, 1 when it died holding the lock. */
int stop_and_kill(PTRACE_HDR h, pid_t pid, bool inside, std::mt19937 &rng) {
    for (int attempt = 0; attempt < 500; attempt++) {
        if (inside) {
            for (int spin = 0; spin < 100000 && !holds(h, pid); spin++) {
            }
        } else {
            usleep(500 + rng() % 5000);
        }
        kill(pid, SIGSTOP);
        int st;
        waitpid(pid, &st, WUNTRACED);
        const uint64_t named = h->semXtr.ulOwningPID;
        bool settled = false;
        for (int i = 0; i < 10 && !settled; i++) {
            usleep(500);
            settled = h->semXtr.iSem == 0 || h->semXtr.ulOwningPID != named || holds(h, pid);
        }
        const bool held = holds(h, pid);
        if (inside ? held : settled) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return held ? 1 : 0;
        }
        kill(pid, SIGCONT);
    }
    return -1;
}

struct Stats {
    int kills, in_lock, recoveries, dumped_lines;
};

/* One scenario on a trace block of its own: kill writers until kRecoveries
 * recoveries have been checked. */
void scenario(unsigned seed, Stats *st) {
    reg = (Registry *)mmap(nullptr, sizeof(Registry), PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE((void *)reg, MAP_FAILED);
    xtr_trace("VADMEL T: kill begins");
    PTRACE_HDR h = pxtr_hdr;
    ASSERT_NE(h, nullptr);

    std::vector<pid_t> live;
    for (int i = 0; i < kProcesses; i++) live.push_back(start_writer());
    std::mt19937 rng(seed);
    const time_t stop = time(nullptr) + kSeconds;
    while (st->recoveries < kRecoveries && time(nullptr) < stop && !testing::Test::HasFailure()) {
        // Kill one writer, at a random moment or inside the lock, and start
        // another in its place.
        const size_t i = rng() % live.size();
        const int died = stop_and_kill(h, live[i], rng() % 8 == 0, rng);
        if (died < 0) continue;
        st->kills++;
        st->in_lock += died;
        live[i] = start_writer();
        EXPECT_GT(live[i], 0);
        if (live[i] <= 0) break;
        if (died == 0) continue;

        // The dead holder's lock: the fetch waits for its recovery.
        check_rings(h);
        std::string dump = block::read_file(kFedc);
        if (dump.empty()) continue;  // the lock had changed hands after all
        unlink(kFedc);
        EXPECT_EQ(dump.find("Invalid"), std::string::npos) << "the dump repaired a torn ring";
        st->dumped_lines += check_dump(dump);
        st->recoveries++;
    }
    for (pid_t p : live) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

}  // namespace

TEST(RingKill, DumpsAndFetchesHoldOnlyWholeEntriesAfterEveryRecovery) {
    RUN_ISOLATED_WITH(true, 90, {
        // Each scenario in its own IPC namespace (its own block and lock)
        // with its own /ffdc, so that their recoveries overlap in time.
        auto *stats = (Stats *)mmap(nullptr, sizeof(Stats) * kBlocks, PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE((void *)stats, MAP_FAILED);
        if ((void *)stats == MAP_FAILED) return 1;
        pid_t kids[kBlocks];
        for (int b = 0; b < kBlocks; b++) {
            stats[b] = Stats{0, 0, 0, 0};
            fflush(stdout);
            kids[b] = fork();
            if (kids[b] == 0) {
                bool ok = unshare(CLONE_NEWIPC) == 0 && sandbox::private_mounts() &&
                          sandbox::tmpfs_on("/ffdc") && mkdir("/ffdc/trace", 0755) == 0;
                EXPECT_TRUE(ok) << "no namespaces of its own for scenario " << b;
                if (ok) scenario(4242 + b, &stats[b]);
                fflush(stdout);
                _exit(testing::Test::HasFailure() ? 1 : 0);
            }
        }
        for (int b = 0; b < kBlocks; b++) {
            int st = 0;
            waitpid(kids[b], &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "scenario " << b;
            const Stats &s = stats[b];
            EXPECT_GE(s.recoveries, 2) << s.kills << " kills, " << s.in_lock << " inside the lock";
            EXPECT_GT(s.dumped_lines, 0);
            printf("scenario %d: %d kills, %d inside the lock, %d recoveries, %d dumped lines\n", b,
                   s.kills, s.in_lock, s.recoveries, s.dumped_lines);
        }
    });
}
