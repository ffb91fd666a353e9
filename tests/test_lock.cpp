// The trace lock: the word's values and the owner fields through acquisition,
// contention and release, mutual exclusion across processes and threads, a
// corrupt word, release by a non-owner, re-entry from a signal handler, and
// the recovery from dead and zombie owners with its first-failure dump.  The
// event semaphore operations close the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lock_support.h"

using locktest::count_of;
using locktest::hex;
using locktest::now_s;

namespace {

const char kEye[] = "shared memory buffer: eyecatcher=[    TRACE BUFFER]\n";

TEST(Lock, UncontendedAcquireAndRelease) {
    ISOLATED_BLOCK(h, {
        ASSERT_EQ(xtr_lock_buf(), 0);
        EXPECT_EQ(h->semXtr.iSem, 1);
        EXPECT_EQ(h->semXtr.ulOwningPID, (uint64_t)getpid());
        EXPECT_EQ(h->semXtr.ulOwningTID, (uint64_t)locktest::my_tid());
        EXPECT_EQ(xtr_unlock_buf(), 0);
        EXPECT_EQ(h->semXtr.iSem, 0);
        // The owner fields keep naming the last owner.
        EXPECT_EQ(h->semXtr.ulOwningPID, (uint64_t)getpid());
        EXPECT_EQ(h->semXtr.iCount, 0);
        EXPECT_EQ(h->semXtr.iNeedClear, 0);
    });
}

TEST(Lock, WaiterIsWokenByReleaseAndHoldsWithTwo) {
    ISOLATED_BLOCK(h, {
        ASSERT_EQ(xtr_lock_buf(), 0);
        std::atomic<int> result{99}, released{99};
        std::atomic<bool> release{false};
        std::atomic<pid_t> waiterTid{0};
        std::thread waiter([&] {
            waiterTid = locktest::my_tid();
            result = xtr_lock_buf();
            while (!release) usleep(1000);
            released = xtr_unlock_buf();
        });
        double t0 = now_s();
        while (h->semXtr.iSem != 2 && now_s() - t0 < 5) usleep(1000);
        ASSERT_EQ(h->semXtr.iSem, 2) << "the waiter marks the word before it sleeps";
        usleep(100000);
        EXPECT_EQ(result.load(), 99) << "the waiter must not get the lock while it is held";
        double freed = now_s();
        ASSERT_EQ(xtr_unlock_buf(), 0);
        while (result == 99 && now_s() - freed < 5) usleep(100);
        EXPECT_LT(now_s() - freed, 1.0) << "woken by the release, not by its timeout";
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(h->semXtr.iSem, 2) << "a waiter that slept takes the word with 2";
        EXPECT_EQ(h->semXtr.ulOwningTID, (uint64_t)waiterTid.load());
        {
            block::Stdout quiet;
            EXPECT_EQ(xtr_unlock_buf(), 1) << "only the owner releases";
        }
        release = true;
        waiter.join();
        EXPECT_EQ(released.load(), 0);
        EXPECT_EQ(h->semXtr.iSem, 0);
    });
}

TEST(Lock, MutualExclusionAcrossProcessesAndThreads) {
    ISOLATED_BLOCK(h, {
        struct Shared {
            long counter;
            volatile int inside;
            std::atomic<int> overlaps;
            std::atomic<int> wrongOwner;
        };
        Shared *s = locktest::shared<Shared>();
        ASSERT_NE(s, nullptr);
        const int kProcs = 3, kThreads = 2, kIters = 20000;
        std::vector<pid_t> kids;
        for (int p = 0; p < kProcs; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                auto work = [&] {
                    uint64_t me = (uint64_t)locktest::my_tid();
                    for (int i = 0; i < kIters; i++) {
                        if (xtr_lock_buf() != 0) continue;
                        if (s->inside) s->overlaps++;
                        s->inside = 1;
                        if (h->semXtr.ulOwningTID != me || h->semXtr.ulOwningPID != (uint64_t)getpid())
                            s->wrongOwner++;
                        s->counter = s->counter + 1;
                        s->inside = 0;
                        xtr_unlock_buf();
                    }
                };
                std::vector<std::thread> ts;
                for (int t = 0; t < kThreads; t++) ts.emplace_back(work);
                for (auto &t : ts) t.join();
                _exit(0);
            }
            kids.push_back(pid);
        }
        for (pid_t k : kids) {
            int st = 0;
            waitpid(k, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        EXPECT_EQ(s->counter, (long)kProcs * kThreads * kIters);
        EXPECT_EQ(s->overlaps.load(), 0);
        EXPECT_EQ(s->wrongOwner.load(), 0);
        EXPECT_EQ(h->semXtr.iSem, 0);
    });
}

TEST(Lock, CorruptWordIsReportedAndLooksHeld) {
    ISOLATED_BLOCK(h, {
        for (int32_t bad : {7, -1, 3}) {
            SCOPED_TRACE(bad);
            h->semXtr.ulOwningPID = 0x1111;
            h->semXtr.ulOwningTID = 0x2222;
            h->semXtr.iSem = bad;
            block::Stdout out;
            EXPECT_EQ(xtr_lock_buf(), -1);
            std::string got = out.text();
            EXPECT_EQ(h->semXtr.iSem, 2);
            char want[512];
            snprintf(want, sizeof want,
                     "\nTRACE: ERROR! xtr_lock_buf: Semaphore [%d/%d] is corrupt! Forcing timeout.\n"
                     "Our         PID/TID=%X/%X\nLast owning PID/TID=1111/2222\n%s",
                     bad, bad, (unsigned)getpid(), (unsigned)locktest::my_tid(), kEye);
            EXPECT_EQ(got, want);
        }
    });
}

TEST(Lock, ReleaseByNonOwnerAndReleaseOfAFreeWord) {
    ISOLATED_BLOCK(h, {
        ASSERT_EQ(xtr_lock_buf(), 0);
        pid_t ownerTid = locktest::my_tid();
        std::string got;
        pid_t otherTid = 0;
        std::thread([&] {
            otherTid = locktest::my_tid();
            block::Stdout out;
            EXPECT_EQ(xtr_unlock_buf(), 1);
            got = out.text();
        }).join();
        EXPECT_EQ(got, "xtr_unlock_buf from PID/TID " + hex(getpid()) + "/" + hex(otherTid) +
                           " when owner (PID/TID) is " + hex(getpid()) + "/" + hex(ownerTid) +
                           "\n");
        EXPECT_EQ(h->semXtr.iSem, 1) << "still held";
        EXPECT_EQ(xtr_unlock_buf(), 0);

        // The owner releasing a word that is already free: reported, left 0.
        block::Stdout out;
        EXPECT_EQ(xtr_unlock_buf(), 0);
        got = out.text();
        EXPECT_EQ(h->semXtr.iSem, 0);
        EXPECT_EQ(count_of(got, "xtr_unlock_buf: Semaphore [0] was corrupt! (Will reset it.)"), 1u);
        EXPECT_EQ(count_of(got, kEye), 1u);
    });
}

volatile int g_handlerResult = 99;
void relock_handler(int) { g_handlerResult = xtr_lock_buf(); }

/* Interrupt this thread with relock_handler; returns the seconds it took. */
double time_relock_from_handler() {
    g_handlerResult = 99;
    double t0 = now_s();
    raise(SIGUSR1);
    return now_s() - t0;
}

TEST(Lock, SignalHandlerOfTheHolderGivesUpAndCountsTheLoss) {
    ISOLATED_BLOCK(h, {
        signal(SIGUSR1, relock_handler);
        ASSERT_EQ(xtr_lock_buf(), 0);
        iLostSHMessages = 0;
        for (int attempt = 1; attempt <= 2; attempt++) {
            SCOPED_TRACE(attempt);
            double took = time_relock_from_handler();
            EXPECT_EQ(g_handlerResult, 1);
            EXPECT_EQ(iLostSHMessages, attempt);
            EXPECT_LT(took, 0.5) << "at once, each time";
            EXPECT_EQ(h->semXtr.ulOwningTID, (uint64_t)locktest::my_tid());
        }
        EXPECT_EQ(xtr_unlock_buf(), 0);
        EXPECT_EQ(h->semXtr.iSem, 0);
    });
}

TEST(Lock, HandlerInterruptingTheHolderBeforeItIsNamedNeverBreaksItsLock) {
    // The holder's signal handler arrives just after the word was seized and
    // before the owner fields were written: they still name the previous
    // owner, which has since exited.  Judging that owner dead and breaking
    // the lock would leave the interrupted holder writing unguarded; the
    // handler must give up as any re-entry does.
    ISOLATED_MOUNTS({
        ASSERT_TRUE(sandbox::tmpfs_on("/tmp"));
        PTRACE_HDR h = block::create();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(mkdir("/ffdc/trace", 0755), 0);
        pid_t previous = fork();
        if (previous == 0) _exit(0);
        waitpid(previous, nullptr, 0);
        signal(SIGUSR1, relock_handler);
        ASSERT_EQ(xtr_lock_buf(), 0);
        h->semXtr.ulOwningPID = (uint64_t)previous;
        h->semXtr.ulOwningTID = (uint64_t)previous;
        iLostSHMessages = 0;
        block::Stdout out;
        double took = time_relock_from_handler();
        std::string got = out.text();
        EXPECT_EQ(g_handlerResult, 1);
        EXPECT_EQ(iLostSHMessages, 1);
        EXPECT_LT(took, 0.5);
        EXPECT_EQ(got, "");
        EXPECT_NE(h->semXtr.iSem, 0) << "still held by the interrupted thread";
        EXPECT_EQ(h->iBufferLock, 0);
        struct stat st;
        EXPECT_NE(stat("/ffdc/trace/tracefedc.trm", &st), 0) << "no first-failure dump";
        // The interrupted holder goes on: it names itself and releases.
        h->semXtr.ulOwningTID = (uint64_t)locktest::my_tid();
        h->semXtr.ulOwningPID = (uint64_t)getpid();
        EXPECT_EQ(xtr_unlock_buf(), 0);
        EXPECT_EQ(h->semXtr.iSem, 0);
    });
}

TEST(Liveness, ReasonCodes) {
    ISOLATED({
        // A reaped child: no such process.
        pid_t gone = fork();
        if (gone == 0) _exit(0);
        waitpid(gone, nullptr, 0);
        // A zombie child: exited, not reaped.
        pid_t zombie = fork();
        if (zombie == 0) _exit(0);
        double t0 = now_s();
        while (xtr_is_TID_dead(zombie, zombie) != 3 && now_s() - t0 < 5) usleep(1000);
        struct Case {
            uint64_t pid, tid;
            int want;
        } cases[] = {
            {(uint64_t)getpid(), (uint64_t)locktest::my_tid(), 0},
            {(uint64_t)gone, (uint64_t)gone, 1},
            {(uint64_t)getpid(), (uint64_t)gone, 2},  // the process lives, the thread does not
            {(uint64_t)zombie, (uint64_t)zombie, 3},
            {0, 0, 2},  // never an owner: no group is signalled, no stat file
        };
        for (const Case &c : cases)
            EXPECT_EQ(xtr_is_TID_dead(c.pid, c.tid), c.want) << c.pid << "/" << c.tid;
        waitpid(zombie, nullptr, 0);
    });
}

/* Entries in the main ring that the first-failure dump must show. */
void seed_main_ring() {
    ASSERT_EQ(xtr_lock_buf(), 0);
    xtr_add_entry("VADMEL T: first", 15, 0x10, 0x20, 1700000001, 5);
    xtr_add_entry("VADMEL T: second", 16, 0x10, (int32_t)0x80000000, 1700000002, 999999);
    ASSERT_EQ(xtr_unlock_buf(), 0);
}

const char kSeededLines[] =
    "1700000001.000005 00000010:00000020 VADMEL T: first\n"
    "1700000002.999999 00000010:FFFFFFFF80000000 VADMEL T: second\n";

/* Let waiters (processes) contend for a lock whose owner is dead; each
 * reports how long its first acquisition took, then keeps locking. */
void run_waiters(PTRACE_HDR h, int n, double *firstWait) {
    struct Shared {
        double took[4];
        long counter;
    };
    Shared *s = locktest::shared<Shared>();
    std::vector<pid_t> kids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            double t0 = now_s();
            int rc = xtr_lock_buf();
            s->took[i] = now_s() - t0;
            if (rc != 0) _exit(3);
            s->counter++;
            xtr_unlock_buf();
            for (int k = 0; k < 1000; k++) {
                if (xtr_lock_buf() != 0) _exit(4);
                s->counter++;
                xtr_unlock_buf();
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    EXPECT_EQ(s->counter, (long)n * 1001);
    EXPECT_EQ(h->semXtr.iSem, 0);
    EXPECT_EQ(h->iBufferLock, 0);
    for (int i = 0; i < n; i++) firstWait[i] = s->took[i];
}

/* run_waiters with standard output captured; returns what was printed. */
std::string waiters_output(PTRACE_HDR h, int n, double *firstWait) {
    block::Stdout out;
    run_waiters(h, n, firstWait);
    return out.text();
}

TEST(Recovery, OwnerKilledWhileHoldingTheLock) {
    ISOLATED_MOUNTS_BLOCK(h, {
        ASSERT_EQ(mkdir("/ffdc/trace", 0755), 0);
        seed_main_ring();
        pid_t owner = locktest::killed_holder();
        ASSERT_GT(owner, 0);
        double took[4];
        std::string got = waiters_output(h, 2, took);
        for (int i = 0; i < 2; i++) {
            // Recovered at the first liveness check, after one sleep.
            EXPECT_GT(took[i], 2.0);
            EXPECT_LT(took[i], 9.0);
        }
        std::string who = hex(owner) + "/" + hex(owner);
        EXPECT_EQ(count_of(got, "\nTRACE: ERROR! Previous semaphore owner died (1)! Last owning "
                                "PID/TID=" + who + "\n"),
                  1u)
            << got;
        EXPECT_EQ(count_of(got, "TRACE: Created Trace FEDC file [/ffdc/trace/tracefedc.trm]\n"), 1u);
        EXPECT_EQ(count_of(got, "TRACE: Reset semaphore.\n\n"), 1u);
        EXPECT_EQ(count_of(got, "TRACE: " + std::string(kEye)), 1u);

        std::string fedc = block::read_file("/ffdc/trace/tracefedc.trm");
        std::string head = "\nTRACE: ERROR! Previous semaphore died (1)! Last owning PID/TID=" +
                           who + "\nTRACE: This PID/TID=";
        ASSERT_EQ(fedc.compare(0, head.size(), head), 0) << fedc;
        size_t eye = fedc.find("\nTRACE: " + std::string(kEye));
        ASSERT_NE(eye, std::string::npos);
        EXPECT_EQ(fedc.substr(eye + 8 + strlen(kEye)), kSeededLines);
    });
}

TEST(Recovery, ZombieOwner) {
    ISOLATED_MOUNTS_BLOCK(h, {
        ASSERT_EQ(mkdir("/ffdc/trace", 0755), 0);
        pid_t owner = locktest::holder(true);  // exits holding it, not reaped
        ASSERT_GT(owner, 0);
        double took[4];
        std::string got = waiters_output(h, 1, took);
        waitpid(owner, nullptr, 0);
        EXPECT_LT(took[0], 9.0);
        EXPECT_EQ(count_of(got, "Previous semaphore owner died (3)! Last owning PID/TID=" +
                                    hex(owner) + "/" + hex(owner)),
                  1u)
            << got;
        EXPECT_NE(block::read_file("/ffdc/trace/tracefedc.trm").find("Previous semaphore died (3)"),
                  std::string::npos);
    });
}

/* Where the first-failure dump goes when its directory is missing. */
TEST(Recovery, DumpFallsBackToTmp) {
    ISOLATED_MOUNTS({
        ASSERT_TRUE(sandbox::tmpfs_on("/tmp"));
        PTRACE_HDR h = block::create();
        ASSERT_NE(h, nullptr);
        seed_main_ring();
        ASSERT_GT(locktest::killed_holder(), 0);
        double took[4];
        std::string got = waiters_output(h, 1, took);
        EXPECT_EQ(count_of(got, "TRACE: Created Trace FEDC file [/tmp/tracefedc.trm]\n"), 1u) << got;
        std::string fedc = block::read_file("/tmp/tracefedc.trm");
        EXPECT_NE(fedc.find(kSeededLines), std::string::npos) << fedc;
    });
}

TEST(Recovery, DumpNeverFollowsASymbolicLink) {
    // The fallback lies in a directory anyone can write; a link planted there
    // must not make a (possibly privileged) recovering process overwrite the
    // file it points to.
    ISOLATED_MOUNTS({
        ASSERT_TRUE(sandbox::tmpfs_on("/tmp"));
        FILE *f = fopen("/tmp/precious", "w");
        ASSERT_NE(f, nullptr);
        fputs("keep me\n", f);
        fclose(f);
        ASSERT_EQ(symlink("/tmp/precious", "/tmp/tracefedc.trm"), 0);
        PTRACE_HDR h = block::create();
        ASSERT_NE(h, nullptr);
        ASSERT_GT(locktest::killed_holder(), 0);
        double took[4];
        std::string got = waiters_output(h, 1, took);
        EXPECT_EQ(block::read_file("/tmp/precious"), "keep me\n");
        EXPECT_EQ(count_of(got, "\nTRACE: Unable to create Trace FEDC file "
                                "[/ffdc/trace/tracefedc.trm] :-(\n"),
                  1u)
            << got;
        EXPECT_EQ(count_of(got, "TRACE: Reset semaphore."), 1u);
    });
}

TEST(Recovery, NoDumpWhenNeitherPathCanBeCreated) {
    ISOLATED_MOUNTS({
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, "size=1m"), 0);
        PTRACE_HDR h = block::create();
        ASSERT_NE(h, nullptr);
        ASSERT_GT(locktest::killed_holder(), 0);
        double took[4];
        std::string got = waiters_output(h, 1, took);
        EXPECT_EQ(count_of(got, "\nTRACE: Unable to create Trace FEDC file "
                                "[/ffdc/trace/tracefedc.trm] :-(\n"),
                  1u)
            << got;
        EXPECT_EQ(count_of(got, "TRACE: Reset semaphore."), 1u);
    });
}

TEST(Recovery, StuckRecoveryClaimIsOverridden) {
    // A recovery that died half-way leaves iBufferLock at 1; the next
    // waiter gives it 20 x 3 ms and then resets the lock itself.  (Private
    // mounts all the same: a dump here would be a fault, not a side effect.)
    ISOLATED_MOUNTS_BLOCK(h, {
        pid_t owner = locktest::killed_holder();
        ASSERT_GT(owner, 0);
        h->iBufferLock = 1;
        double took[4];
        std::string got = waiters_output(h, 1, took);
        EXPECT_EQ(got,
                  "\nTRACE: Looks like Trace FEDC attempt failed! :-(\n"
                  "TRACE: Declared previous owner hung/dead and reset semaphore.\n");
    });
}

/* Shared with the recoverer of the test below, whose dump waits in the hook
 * until the test lets it go. */
struct SlowDump {
    std::atomic<int> inDump;
    std::atomic<int> letGo;
    std::atomic<int> recovererHolds;
};
SlowDump *g_slowDump = nullptr;
void slow_dump_hook() {
    g_slowDump->inDump = 1;
    for (double t0 = now_s(); !g_slowDump->letGo && now_s() - t0 < 30;) usleep(1000);
}

TEST(Recovery, OverriddenRecoveryLeavesTheNextHolderAlone) {
    // A recovery slowed down while writing its dump is declared failed by
    // another waiter, which resets the lock and takes it.  When the slow
    // recovery finally finishes, the lock has a new holder: freeing the word
    // then would let a third thread in beside it.
    ISOLATED_MOUNTS_BLOCK(h, {
        ASSERT_EQ(mkdir("/ffdc/trace", 0755), 0);
        seed_main_ring();
        ASSERT_GT(locktest::killed_holder(), 0);

        SlowDump *s = locktest::shared<SlowDump>();
        ASSERT_NE(s, nullptr);
        block::Stdout out;
        pid_t recoverer = fork();
        if (recoverer == 0) {
            g_slowDump = s;
            xtr_fedc_dump_hook = slow_dump_hook;
            if (xtr_lock_buf() != 0) _exit(3);
            s->recovererHolds = 1;
            xtr_unlock_buf();
            _exit(0);
        }
        // Wait until the recoverer has claimed the recovery and is stuck in
        // its dump, then wait for the lock here: this waiter overrides it.
        for (double t0 = now_s(); !s->inDump && now_s() - t0 < 9;) usleep(1000);
        ASSERT_EQ(s->inDump.load(), 1);
        ASSERT_EQ(h->iBufferLock, 1);
        EXPECT_EQ(xtr_lock_buf(), 0);
        // Let the dump finish, then give the recoverer time to act on it.
        s->letGo = 1;
        // Its last word on the dump is printed just before it would free
        // the word (standard output is the capture, shared with the child).
        for (double t0 = now_s(); now_s() - t0 < 9;) {
            char text[4096];
            ssize_t n = pread(1, text, sizeof text - 1, 0);
            text[n > 0 ? n : 0] = 0;
            if (strstr(text, "TRACE: Created Trace FEDC file")) break;
            usleep(1000);
        }
        usleep(200000);
        std::string got = out.text();
        EXPECT_EQ(s->recovererHolds.load(), 0) << "two holders at once";
        EXPECT_NE(h->semXtr.iSem, 0);
        EXPECT_EQ(h->semXtr.ulOwningTID, (uint64_t)locktest::my_tid());
        EXPECT_EQ(xtr_unlock_buf(), 0);
        int st = 0;
        waitpid(recoverer, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_EQ(s->recovererHolds.load(), 1) << "the recoverer gets its turn";
        EXPECT_EQ(count_of(got, "TRACE: Looks like Trace FEDC attempt failed! :-(\n"), 1u) << got;
        EXPECT_EQ(count_of(got, "TRACE: Created Trace FEDC file [/ffdc/trace/tracefedc.trm]\n"),
                  1u);
        EXPECT_EQ(count_of(got, "TRACE: Reset semaphore."), 0u) << "nothing was reset";
        EXPECT_NE(block::read_file("/ffdc/trace/tracefedc.trm").find(kSeededLines),
                  std::string::npos);
    });
}

TEST(Recovery, FifoAtTheDumpPathIsRefusedWithoutBlocking) {
    // Anyone can plant a FIFO at the fallback in /tmp.  Opened and written
    // like a file, with a pipe nobody drains, it would hold the recovering
    // process (and with it every waiter for the lock) forever; it is treated
    // as a path that cannot be created instead.
    struct Case {
        const char *fifo;     // where the FIFO lies
        bool ffdcDir;         // whether /ffdc/trace exists
        const char *message;  // what the recovery reports
        const char *dumped;   // the file that holds the dump, if any
    } cases[] = {
        {"/tmp/tracefedc.trm", false,
         "\nTRACE: Unable to create Trace FEDC file [/ffdc/trace/tracefedc.trm] :-(\n", nullptr},
        {"/ffdc/trace/tracefedc.trm", true, "TRACE: Created Trace FEDC file [/tmp/tracefedc.trm]\n",
         "/tmp/tracefedc.trm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fifo);
        ISOLATED_MOUNTS({
            ASSERT_TRUE(sandbox::tmpfs_on("/tmp"));
            if (c.ffdcDir) {
                ASSERT_EQ(mkdir("/ffdc/trace", 0755), 0);
            }
            PTRACE_HDR h = block::create();
            ASSERT_NE(h, nullptr);
            // A full ring of lines, far more than the pipe below takes.
            ASSERT_EQ(xtr_lock_buf(), 0);
            const std::string line(100, 'r');
            for (int i = 0; i < 300; i++) xtr_add_entry(line.c_str(), 100, 1, 1, 0, 0);
            ASSERT_EQ(xtr_unlock_buf(), 0);
            ASSERT_EQ(mkfifo(c.fifo, 0666), 0);
            int rd = open(c.fifo, O_RDONLY | O_NONBLOCK);
            ASSERT_GE(rd, 0);
            fcntl(rd, F_SETPIPE_SZ, 4096);
            ASSERT_GT(locktest::killed_holder(), 0);

            block::Stdout out;
            pid_t waiter = fork();
            if (waiter == 0) {
                if (xtr_lock_buf() != 0) _exit(3);
                xtr_unlock_buf();
                _exit(0);
            }
            int st = -1;
            for (double t0 = now_s(); now_s() - t0 < 15;) {
                if (waitpid(waiter, &st, WNOHANG) == waiter) break;
                usleep(10000);
            }
            if (st == -1) {
                kill(waiter, SIGKILL);
                waitpid(waiter, &st, 0);
                ADD_FAILURE() << "the recovery blocked on the FIFO";
            }
            std::string got = out.text();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
            char byte;
            EXPECT_LE(read(rd, &byte, 1), 0) << "nothing written into the FIFO";
            close(rd);
            struct stat sb;
            ASSERT_EQ(lstat(c.fifo, &sb), 0);
            EXPECT_TRUE(S_ISFIFO(sb.st_mode));
            EXPECT_EQ(count_of(got, c.message), 1u) << got;
            EXPECT_EQ(count_of(got, "TRACE: Reset semaphore.\n\n"), 1u) << got;
            EXPECT_EQ(h->semXtr.iSem, 0);
            EXPECT_EQ(h->iBufferLock, 0);
            if (c.dumped) {
                EXPECT_NE(block::read_file(c.dumped).find(line), std::string::npos);
            } else {
                EXPECT_EQ(count_of(got, "Created Trace FEDC file"), 0u);
            }
        });
    }
}

TEST(Recovery, WordLeftHeldInTheCallersOwnNameIsRecovered) {
    // A corrupt word moved to 2 while the owner fields name this very thread
    // would refuse the thread forever; after one sleep it is declared hung.
    ISOLATED_MOUNTS_BLOCK(h, {
        ASSERT_EQ(mkdir("/ffdc/trace", 0755), 0);
        ASSERT_EQ(xtr_lock_buf(), 0);
        ASSERT_EQ(xtr_unlock_buf(), 0);
        h->semXtr.iSem = 9;
        block::Stdout out;
        EXPECT_EQ(xtr_lock_buf(), -1);
        double t0 = now_s();
        EXPECT_EQ(xtr_lock_buf(), 0);
        double took = now_s() - t0;
        std::string got = out.text();
        EXPECT_GT(took, 2.5);
        EXPECT_LT(took, 9.0);
        EXPECT_EQ(count_of(got, "Semaphore held too long!"), 1u) << got;
        EXPECT_EQ(count_of(got, "TRACE: Declared previous owner hung and reset semaphore.\n\n"), 1u);
        EXPECT_EQ(iLostSHMessages, 0);
        EXPECT_EQ(xtr_unlock_buf(), 0);
        EXPECT_EQ(h->semXtr.iSem, 0);
    });
}

TEST(Dump, ArbitraryRingContentStaysInside) {
    ISOLATED_BLOCK(h, {
        unsigned seed = 99;
        for (int round = 0; round < 500; round++) {
            for (uint32_t i = 0; i < sizeof h->pbuffer; i++) {
                seed = seed * 1103515245 + 12345;
                h->pbuffer[i] = (unsigned char)(round % 3 == 0 ? (seed >> 16) & 0x3F : seed >> 16);
            }
            seed = seed * 1103515245 + 12345;
            h->begin = (seed >> 8) % 70000;
            seed = seed * 1103515245 + 12345;
            h->end = (seed >> 8) % 70000;
            char *buf = nullptr;
            size_t size = 0;
            FILE *fp = open_memstream(&buf, &size);
            xtr_emergency_buffer_dump(fp);
            fclose(fp);
            size_t lines = count_of(std::string(buf, size), "\n");
            free(buf);
            EXPECT_LE(lines, 65536u / 48 + 3);
            EXPECT_LE(h->begin, 65536u);
            EXPECT_LE(h->end, 65536u);
        }
    });
}

TEST(EventSem, PostResetWait) {
    ISOLATED_BLOCK(h, {
        EXPECT_EQ(xtrPostEventSem(), 0);
        EXPECT_EQ(xtrPostEventSem(), 0);
        EXPECT_EQ(xtrWaitEventSem(), 0) << "posted: returns at once";
        EXPECT_EQ(xtrWaitEventSem(), 0) << "posts do not count down";
        EXPECT_EQ(xtrResetEventSem(), 0);
        EXPECT_EQ(semctl(h->iEventSem, 0, GETVAL), 1);
        std::atomic<int> woke{0};
        std::thread waiter([&] {
            xtrWaitEventSem();
            woke = 1;
        });
        usleep(150000);
        EXPECT_EQ(woke.load(), 0) << "a wait after a reset blocks";
        EXPECT_EQ(xtrPostEventSem(), 0);
        waiter.join();
        EXPECT_EQ(woke.load(), 1);
    });
}

}  // namespace
