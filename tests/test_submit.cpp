/*
 * test_submit.cpp - xplog_SAEL and xplog_surveillence_error called in process,
 * with the fake log command at the log command's path inside a private mount
 * namespace: results and wait statuses, the child that cannot start the
 * command, the gate of ten, and waits interrupted by signals.
 */
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "vadmel_test_util.h"
#include "vadmels.h"

namespace {

const char *kRecord = "/opt/omvu/record";
const char *kGate = "/opt/gate";

/* A record of defaults whose pCallHomeCandidate names it (the fake command's
 * gate uses that as the submission's identity). */
SAELLogData *record_named(const std::string &name) {
    SAELLogData *rec = vadmelp_makeSAELLogData(const_cast<char *>(""));
    if (rec != nullptr) rec->pCallHomeCandidate = strdup(name.c_str());
    return rec;
}

bool wait_for(const std::string &path, int ms) {
    for (int i = 0; i < ms / 10; i++) {
        if (vt::exists(path)) return true;
        usleep(10000);
    }
    return vt::exists(path);
}

int started(int n) {
    int k = 0;
    for (int i = 0; i < n; i++) k += vt::exists(std::string(kGate) + "/started.g" + std::to_string(i));
    return k;
}

TEST(Submit, NoTextMeansNotCarriedOutAndNoChild) {
    RUN_ISOLATED_MOUNTS([&] {
        ASSERT_TRUE(vt::install_fake_log_command());
        setenv("FAKE_LOG_RECORD", kRecord, 1);
        SPRET comp_rc = -1;
        EXPECT_EQ(xplog_SAEL(nullptr, &comp_rc), 28673);
        EXPECT_EQ(comp_rc, 28673);
        EXPECT_EQ(xplog_SAEL(nullptr, nullptr), 28673) << "a missing comp_rc is tolerated";
        EXPECT_FALSE(vt::exists(kRecord));
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }(););
}

/* The result is the raw wait status, whatever the command did. */
TEST(Submit, ResultIsTheRawWaitStatus) {
    struct Case {
        const char *exit_code, *signal;
        int status;
    };
    const Case cases[] = {{"0", nullptr, 0}, {"3", nullptr, 768}, {"255", nullptr, 255 << 8},
                          {nullptr, "15", 15}, {nullptr, "9", 9}};
    for (const Case &c : cases) {
        RUN_ISOLATED_MOUNTS([&] {
            ASSERT_TRUE(vt::install_fake_log_command());
            setenv("FAKE_LOG_RECORD", kRecord, 1);
            if (c.exit_code) setenv("FAKE_LOG_EXIT", c.exit_code, 1);
            if (c.signal) setenv("FAKE_LOG_SIGNAL", c.signal, 1);
            SPRET comp_rc = -1;
            SAELLogData *rec = record_named("one");
            EXPECT_EQ(xplog_SAEL(rec, &comp_rc), c.status);
            EXPECT_EQ(comp_rc, 0);
            auto recs = vt::records(kRecord);
            ASSERT_EQ(recs.size(), 1u);
            char *text = vadmelp_makestr(rec);
            EXPECT_EQ(recs[0].argv, (std::vector<std::string>{"vadmel", text}));
            free(text);
        }(););
    }
}

/* Without a log command the child comes back from the call with 127 and the
 * parent sees that child's exit. */
TEST(Submit, ChildReturnsWhenTheCommandCannotStart) {
    RUN_ISOLATED_MOUNTS([&] {
        pid_t self = getpid();
        SPRET comp_rc = -1;
        SPRET rc = xplog_SAEL(record_named("x"), &comp_rc);
        if (getpid() != self) _exit(rc == 127 && comp_rc == 0 ? 42 : 43);
        EXPECT_EQ(rc, 42 << 8);
        EXPECT_EQ(comp_rc, 0);
    }(););
}

TEST(Submit, SurveillenceErrorAlwaysFails) {
    xplog_surveillence_error_block block;
    memset(&block, 'x', sizeof block);
    for (xplog_surveillence_error_block *b : {&block, static_cast<xplog_surveillence_error_block *>(nullptr)}) {
        SPRET comp_rc = 0;
        EXPECT_EQ(xplog_surveillence_error(b, &comp_rc), 65535);
        EXPECT_EQ(comp_rc, 28673);
    }
    EXPECT_EQ(xplog_surveillence_error(&block, nullptr), 65535);
}

/* With ten submissions running, an eleventh starts only after one ends. */
TEST(Submit, GateAdmitsTenAtOnce) {
    RUN_ISOLATED_WITH(true, 120, [&] {
        ASSERT_TRUE(vt::install_fake_log_command());
        mkdir(kGate, 0755);
        setenv("FAKE_LOG_GATE", kGate, 1);
        std::vector<SAELLogData *> recs;
        for (int i = 0; i <= MAX_PARALLEL; i++) recs.push_back(record_named("g" + std::to_string(i)));
        std::vector<SPRET> results(recs.size(), -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < MAX_PARALLEL; i++)
            threads.emplace_back([&, i] {
                SPRET comp_rc = 0;
                results[i] = xplog_SAEL(recs[i], &comp_rc);
            });
        for (int i = 0; i < 1000 && started(MAX_PARALLEL) < MAX_PARALLEL; i++) usleep(10000);
        ASSERT_EQ(started(MAX_PARALLEL), MAX_PARALLEL);

        const std::string eleventh = std::string(kGate) + "/started.g10";
        threads.emplace_back([&] {
            SPRET comp_rc = 0;
            results[MAX_PARALLEL] = xplog_SAEL(recs[MAX_PARALLEL], &comp_rc);
        });
        usleep(700000);
        EXPECT_FALSE(vt::exists(eleventh)) << "an eleventh command started while ten ran";

        auto released = std::chrono::steady_clock::now();
        vt::copy_file("/dev/null", std::string(kGate) + "/release.g3", 0644);
        EXPECT_TRUE(wait_for(eleventh, 3000)) << "the eleventh never started";
        auto waited = std::chrono::steady_clock::now() - released;
        EXPECT_TRUE(vt::exists(std::string(kGate) + "/ended.g3"));
        EXPECT_LT(waited, std::chrono::milliseconds(1500));
        EXPECT_EQ(started(MAX_PARALLEL), MAX_PARALLEL) << "the others are still running";
        for (int i = 0; i < MAX_PARALLEL; i++) {
            if (i != 3) {
                EXPECT_FALSE(vt::exists(std::string(kGate) + "/ended.g" + std::to_string(i)));
            }
        }

        vt::copy_file("/dev/null", std::string(kGate) + "/release.all", 0644);
        for (auto &t : threads) t.join();
        for (SPRET r : results) EXPECT_EQ(r, 0);
    }(););
}

void on_signal(int) {}

/* A signal that interrupts the wait does not lose the child: the call waits
 * on and returns the command's own status. */
TEST(Submit, InterruptedWaitIsResumed) {
    RUN_ISOLATED_MOUNTS([&] {
        ASSERT_TRUE(vt::install_fake_log_command());
        mkdir(kGate, 0755);
        setenv("FAKE_LOG_GATE", kGate, 1);
        setenv("FAKE_LOG_EXIT", "5", 1);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal; /* no SA_RESTART: waitpid fails with EINTR */
        sigaction(SIGUSR1, &sa, nullptr);
        pthread_t waiter = pthread_self();
        std::atomic<int> interrupts{0};
        std::thread poker([&] {
            wait_for(std::string(kGate) + "/started.w", 5000);
            for (int i = 0; i < 5; i++) {
                usleep(50000);
                pthread_kill(waiter, SIGUSR1);
                interrupts++;
            }
            vt::copy_file("/dev/null", std::string(kGate) + "/release.all", 0644);
        });
        SPRET comp_rc = -1;
        SPRET rc = xplog_SAEL(record_named("w"), &comp_rc);
        poker.join();
        EXPECT_EQ(interrupts.load(), 5);
        EXPECT_EQ(rc, 5 << 8);
        EXPECT_EQ(comp_rc, 0);
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the child was reaped";
        EXPECT_EQ(errno, ECHILD);
    }(););
}

/* Make every process creation of this process fail with EAGAIN. */
bool forbid_fork() {
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

/* Without a child nothing was carried out, and the gate place is given back:
 * more failed submissions than the gate holds never wait at it. */
TEST(Submit, NoChildProcessMeansNotCarriedOutAndGateRestored) {
    RUN_ISOLATED_WITH(true, 20, [&] {
        ASSERT_TRUE(vt::install_fake_log_command());
        setenv("FAKE_LOG_RECORD", kRecord, 1);
        SAELLogData *rec = record_named("nofork");
        ASSERT_TRUE(forbid_fork());
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3 * MAX_PARALLEL; i++) {
            SPRET comp_rc = 0;
            EXPECT_EQ(xplog_SAEL(rec, &comp_rc), 28673);
            EXPECT_EQ(comp_rc, 28673);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150))
            << "a failed submission kept its place at the gate";
        EXPECT_FALSE(vt::exists(kRecord));
    }(););
}

/* A caller that lets the kernel reap its children leaves no status to report:
 * that is answered as not carried out, never as a success. */
TEST(Submit, NoStatusWhenChildrenAreReapedByTheKernel) {
    RUN_ISOLATED_MOUNTS([&] {
        ASSERT_TRUE(vt::install_fake_log_command());
        setenv("FAKE_LOG_RECORD", kRecord, 1);
        signal(SIGCHLD, SIG_IGN);
        SPRET comp_rc = 0;
        EXPECT_EQ(xplog_SAEL(record_named("ign"), &comp_rc), 28673);
        EXPECT_EQ(comp_rc, 28673);
        EXPECT_EQ(vt::records(kRecord).size(), 1u) << "the command itself did run";
    }(););
}

}  // namespace
