// Arming: creation and attachment of the shared block, every failure with its
// message and result, the once-per-process failure rule, errno, identities
// across fork and threads, and the processor clock.  Every scenario that arms
// runs in a fresh child inside a private IPC namespace, where the first
// segment and semaphore set get identifier 0.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "trace.h"
#include "xtr_internal.h"

namespace {

pid_t kernel_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::string err_text(int e) { return "errno=" + std::to_string(e) + " " + strerror(e); }

/* Arm with a sentinel errno; check it survives and return rc and output. */
int arm_checked(std::string *out) {
    testing::internal::CaptureStdout();
    errno = 4242;
    int rc = arm_trace();
    int after = errno;
    *out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(after, 4242) << "arm_trace changed errno";
    return rc;
}

/* Make system call nr fail with err (only when the low byte of argument arg
 * equals val, if arg >= 0).  Exits the child as skipped if not permitted. */
void deny(int nr, int err, int arg = -1, uint32_t val = 0) {
    std::vector<sock_filter> f = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    if (arg >= 0) {
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                             static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * arg)));
        f.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, val, 1, 0));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA)));
    sock_fprog prog = {static_cast<unsigned short>(f.size()), f.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(sandbox::kSkipped);
}

/* Run fn in a forked child (same namespaces); its exit code. */
int in_child(const std::function<int()> &fn) {
    fflush(stdout);
    pid_t p = fork();
    if (p == 0) _exit(fn() != 0 || testing::Test::HasFailure() ? 1 : 0);
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

PTRACE_HDR attach_raw(size_t size = XTR_HDR_SIZE, int flags = 0) {
    int id = shmget(XTR_SHM_KEY, size, flags | 0666);
    if (id < 0) return nullptr;
    void *a = shmat(id, nullptr, 0);
    return a == reinterpret_cast<void *>(-1) ? nullptr : static_cast<PTRACE_HDR>(a);
}

uint32_t fixed_length(PTRACE_HDR h, int i) {
    uint32_t v;
    memcpy(&v, h->component_buffers + h->component_buffer_offsets[i] + 16, sizeof v);
    return v;
}

}  // namespace

TEST(Arm, UnarmedQueriesAnswerNothing) {
    EXPECT_EQ(xtr_get_hdr(), nullptr);
    EXPECT_EQ(xtr_getpid(), 0);
    EXPECT_EQ(xtr_was_trace_running(), 0);
    EXPECT_EQ(xtr_gettid(), kernel_tid());
}

TEST(Arm, CreatorInitialisesBlockAndReplacesIdentifierZero) {
    ISOLATED({
        unsetenv("KOVNA_TRACE_MEMCALLS");
        std::string out;
        ASSERT_EQ(arm_checked(&out), 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(armed, 1u);
        EXPECT_EQ(gl_arm_fail_seen, 0u);
        EXPECT_EQ(xtr_was_trace_running(), 0);
        EXPECT_EQ(xtr_getpid(), getpid());
        PTRACE_HDR h = xtr_get_hdr();
        ASSERT_NE(h, nullptr);
        // A fresh namespace hands out identifier 0 first; both were replaced.
        int id = shmget(XTR_SHM_KEY, 0, 0);
        EXPECT_GT(id, 0);
        struct shmid_ds ds;
        EXPECT_EQ(shmctl(0, IPC_STAT, &ds), -1);
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
        EXPECT_EQ(ds.shm_segsz, static_cast<size_t>(XTR_HDR_SIZE));
        EXPECT_GT(h->iEventSem, 0);
        EXPECT_EQ(semget(XTR_SEM_KEY, 1, 0), h->iEventSem);
        EXPECT_EQ(semctl(h->iEventSem, 0, GETVAL), 0);  // posted, untouched

        EXPECT_EQ(memcmp(h->eyecatcher, "TRACE BUFFER\0\0\0\0", 16), 0);
        EXPECT_EQ(h->bInitialized, 1);
        EXPECT_EQ(h->max_file_size, 209715200u);
        EXPECT_EQ(h->abs_max_file_size, 2146435072u);
        EXPECT_EQ(h->memoryTraceEnabled, 0);
        EXPECT_EQ(h->component_buffer_offsets[0], 0u);
        EXPECT_EQ(h->component_buffer_offsets[1], 262174u);
        EXPECT_STREQ(reinterpret_cast<char *>(h->component_buffers), "TRACE BUF 98");
        EXPECT_STREQ(reinterpret_cast<char *>(h->component_buffers + 262174), "TRACE BUF 99");
        EXPECT_EQ(fixed_length(h, 0), 262144u);
        EXPECT_EQ(fixed_length(h, 1), 2097152u);
        EXPECT_EQ(memcmp(h->template_[0].tc, "*      ", 7), 0);
        EXPECT_EQ(memcmp(h->template_[0].criteria, "++  ", 4), 0);
        for (int t = 1; t < XTR_NUM_TEMPLATES; ++t)
            EXPECT_EQ(memcmp(h->template_[t].tc, "       ", 7), 0) << t;
        EXPECT_EQ(memcmp((const void *)h->trace_all, "\1\1\0\0", 4), 0);
        EXPECT_EQ(memcmp((const void *)h->trace_none, "\0\0\1\1", 4), 0);
        EXPECT_EQ(h->active, 1);
        EXPECT_EQ(h->semXtr.iSem, 0);
        EXPECT_EQ(memcmp((const void *)xtr_hdrP.eyecatcher, "TRACE BUFFER_P\0\0", 16), 0);
        EXPECT_EQ(xtr_hdrP.length, 262144u);

        // Arming again does nothing.
        h->count = 77;
        ASSERT_EQ(arm_checked(&out), 0);
        EXPECT_EQ(h->count, 77u);
        EXPECT_EQ(xtr_get_hdr(), h);
    });
}

TEST(Arm, SecondProcessChangesNothingButTheMemoryTraceSwitch) {
    ISOLATED({
        unsetenv("KOVNA_TRACE_MEMCALLS");
        ASSERT_EQ(in_child([] {
                      std::string out;
                      if (arm_checked(&out) != 0) return 1;
                      PTRACE_HDR h = xtr_get_hdr();
                      h->count = 3;  // state a later process must keep
                      memset(h->pbuffer, 0x5a, 100);
                      h->template_[4].tc[0] = 'Q';
                      return 0;
                  }),
                  0);
        PTRACE_HDR raw = attach_raw();
        ASSERT_NE(raw, nullptr);
        std::vector<char> before(reinterpret_cast<char *>(raw),
                                 reinterpret_cast<char *>(raw) + XTR_HDR_SIZE);
        setenv("KOVNA_TRACE_MEMCALLS", "", 1);  // existence is what counts
        std::string out;
        ASSERT_EQ(arm_checked(&out), 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(xtr_was_trace_running(), 1);
        EXPECT_EQ(xtr_get_hdr()->memoryTraceEnabled, 1);
        reinterpret_cast<PTRACE_HDR>(before.data())->memoryTraceEnabled = 1;
        EXPECT_EQ(memcmp(before.data(), raw, XTR_HDR_SIZE), 0);

        // A later process without the variable never clears the switch.
        unsetenv("KOVNA_TRACE_MEMCALLS");
        EXPECT_EQ(in_child([] {
                      armed = 0;  // this child must arm for itself
                      std::string out;
                      return arm_checked(&out) == 0 ? 0 : 1;
                  }),
                  0);
        EXPECT_EQ(raw->memoryTraceEnabled, 1);
    });
}

// Each case: a segment already at the key that is not a trace block.
TEST(Arm, ForeignOrUnusableSegmentIsRefused) {
    struct Case {
        const char *name;
        size_t size;
        const char *eyecatcher;
        int rc;
        std::string message;
    } cases[] = {
        {"foreign", XTR_HDR_SIZE, "NOT A TRACE BLK!", -1,
         "Trace: Opened an incorrect shared memory buffer: eyecatcher=[NOT A TRACE BLK!]\n"},
        {"one byte off", XTR_HDR_SIZE, "TRACE BUFFEX", -1,
         "Trace: Opened an incorrect shared memory buffer: eyecatcher=[    TRACE BUFFEX]\n"},
        {"too small", 4096, "TRACE BUFFER", -EINVAL,
         "Trace: Error retrieving message shared memory block (" + err_text(EINVAL) + ")\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ISOLATED({
            PTRACE_HDR raw = attach_raw(c.size, IPC_CREAT);
            ASSERT_NE(raw, nullptr);
            memcpy(raw->eyecatcher, c.eyecatcher, strlen(c.eyecatcher));
            std::string out;
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(arm_checked(&out), c.rc);
            // A wrong non-zero eyecatcher is judged at once, not waited for.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
            EXPECT_EQ(out, c.message);
            EXPECT_EQ(armed, 0u);
            EXPECT_EQ(gl_arm_fail_seen, 1u);
            EXPECT_EQ(xtr_get_hdr(), nullptr);
            EXPECT_EQ(memcmp(raw->eyecatcher, c.eyecatcher, strlen(c.eyecatcher)), 0);
            EXPECT_EQ(semget(XTR_SEM_KEY, 1, 0), -1);

            // Failed once, failed for good: even with the obstacle gone, no
            // further attempt is made (nothing is created at the key).
            ASSERT_EQ(shmctl(shmget(XTR_SHM_KEY, 0, 0), IPC_RMID, nullptr), 0);
            EXPECT_EQ(arm_checked(&out), 8);
            EXPECT_EQ(out, "");
            EXPECT_EQ(shmget(XTR_SHM_KEY, 0, 0), -1);
            EXPECT_EQ(in_child([] {
                          std::string o;
                          return arm_checked(&o) == 8 ? 0 : 1;  // inherited by a fork
                      }),
                      0);
        });
    }
}

TEST(Arm, AttacherWaitsForCreatorStillInitialising) {
    ISOLATED({
        PTRACE_HDR raw = attach_raw(XTR_HDR_SIZE, IPC_CREAT);
        ASSERT_NE(raw, nullptr);
        std::thread creator([raw] {
            // Publish the eyecatcher in two halves, as a slow creator might.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            memcpy(raw->eyecatcher, "TRACE ", 6);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            memcpy(raw->eyecatcher + 6, "BUFFER", 6);
            raw->bInitialized = 1;
        });
        std::string out;
        EXPECT_EQ(arm_checked(&out), 0);
        creator.join();
        EXPECT_EQ(out, "");
        EXPECT_EQ(xtr_was_trace_running(), 1);
        EXPECT_EQ(xtr_get_hdr()->bInitialized, 1);
    });
    ISOLATED({
        // A creator that never finishes: taken over after about a second.
        ASSERT_NE(attach_raw(XTR_HDR_SIZE, IPC_CREAT), nullptr);
        std::string out;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(arm_checked(&out), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
        EXPECT_EQ(out, "Trace: Shared memory buffer left unfinished by PID " + std::to_string(getpid()) +
                           "; initialising it\n");
    });
}

TEST(Arm, ChildForkedWhileAnotherThreadArmsCanArm) {
    // A thread of the parent is arming (here: waiting for a creator still
    // initialising the block) when another thread forks.  The child has no
    // such thread, so the arming lock it inherits held must not keep it from
    // arming for itself.
    ISOLATED({
        PTRACE_HDR raw = attach_raw(XTR_HDR_SIZE, IPC_CREAT);
        ASSERT_NE(raw, nullptr);
        fflush(stdout);
        std::thread armer([] { EXPECT_EQ(arm_trace(), 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pid_t child = fork();
        if (child == 0) {
            alarm(5);  // a child stuck on the lock dies of it
            _exit(arm_trace() == 0 && xtr_getpid() == getpid() ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        memcpy(raw->eyecatcher, "TRACE BUFFER", 12);
        raw->bInitialized = 1;
        armer.join();
        int st = 0;
        waitpid(child, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
    });
}

// System failures injected with a seccomp filter in the isolated child.
TEST(Arm, SystemFailuresReportOnceWithTheirResult) {
    struct Case {
        const char *name;
        int nr, err, arg;
        uint32_t val;
        int rc;
        std::string message;
    } cases[] = {
        {"segment get", SYS_shmget, EACCES, -1, 0, -EACCES,
         "Trace: Error retrieving message shared memory block (" + err_text(EACCES) + ")\n"},
        {"attach", SYS_shmat, ENOMEM, -1, 0, -ENOMEM,
         "Trace: Error attaching to message shared memory block (" + err_text(ENOMEM) + ")\n"},
        {"semaphore", SYS_semget, ENOSPC, -1, 0, -ENOSPC,
         "Trace: Error obtaining semaphore (" + err_text(ENOSPC) + ")\n"},
        {"segment 0 kept", SYS_shmctl, EPERM, 1, IPC_RMID, 0,
         "Error deleting shared memory (" + err_text(EPERM) + ")\n"},
        {"semaphore set 0 kept", SYS_semctl, EPERM, 2, IPC_RMID, 0,
         "Trace: Error deleting semaphore (" + err_text(EPERM) + ")\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ISOLATED({
            deny(c.nr, c.err, c.arg, c.val);
            std::string out;
            EXPECT_EQ(arm_checked(&out), c.rc);
            EXPECT_EQ(out, c.message);
            EXPECT_EQ(gl_arm_fail_seen, c.rc != 0 ? 1u : 0u);
            EXPECT_EQ(armed, c.rc == 0 ? 1u : 0u);
            if (c.rc == 0) {
                EXPECT_GT(xtr_get_hdr()->iEventSem, 0);  // 0 stayed with the placeholder
            } else {
                EXPECT_EQ(arm_checked(&out), 8);
                EXPECT_EQ(out, "");
            }
            if (c.nr == SYS_semget) {
                // Attached but never published: later attachers refuse it.
                ASSERT_NE(xtr_get_hdr(), nullptr);
                EXPECT_EQ(xtr_get_hdr()->eyecatcher[0], 0);
                EXPECT_EQ(xtr_get_hdr()->template_[0].tc[0], 0);
                // No semaphore set: the block says so, rather than naming set 0.
                EXPECT_EQ(xtr_get_hdr()->iEventSem, -1);
            }
        });
    }
}

TEST(Arm, ThreadIdentityWithoutThreadKey) {
    ISOLATED({
        pthread_key_t k;
        while (pthread_key_create(&k, nullptr) == 0) {
        }
        std::string out;
        EXPECT_EQ(arm_checked(&out), 0);
        EXPECT_EQ(out, "Trace: pthread_key_create failed. " + err_text(EAGAIN) + "\n");
        EXPECT_EQ(xtr_gettid(), kernel_tid());
        pid_t seen = 0, real = 0;
        std::thread([&] {
            seen = xtr_gettid();
            real = kernel_tid();
        }).join();
        EXPECT_EQ(seen, real);
        EXPECT_NE(seen, getpid());
    });
}

TEST(Arm, IdentitiesAcrossThreadsAndFork) {
    ISOLATED({
        std::string out;
        ASSERT_EQ(arm_checked(&out), 0);
        pid_t parent = getpid();
        EXPECT_EQ(xtr_gettid(), parent);  // cached for the main thread
        std::vector<std::thread> ts;
        std::vector<pid_t> seen(4), real(4);
        for (int i = 0; i < 4; ++i)
            ts.emplace_back([&, i] {
                seen[i] = xtr_gettid();
                real[i] = kernel_tid();
                EXPECT_EQ(xtr_gettid(), seen[i]);
            });
        for (auto &t : ts) t.join();
        EXPECT_EQ(seen, real);

        EXPECT_EQ(in_child([parent] {
                      EXPECT_NE(xtr_getpid(), parent);
                      EXPECT_EQ(xtr_getpid(), getpid());
                      EXPECT_EQ(xtr_gettid(), getpid());
                      return 0;
                  }),
                  0);
        // Forked from a thread whose ID was cached: the child's one thread
        // answers with its own ID.
        int rc = -1;
        std::thread([&] {
            xtr_gettid();
            rc = in_child([] { return xtr_gettid() == getpid() && xtr_getpid() == getpid() ? 0 : 1; });
        }).join();
        EXPECT_EQ(rc, 0);
    });
}

TEST(Arm, SteadyStateIdentityMakesNoSystemCall) {
    ISOLATED({
        std::string out;
        ASSERT_EQ(arm_checked(&out), 0);
        pid_t pid = getpid(), tid = xtr_gettid();
        deny(SYS_getpid, ENOSYS);
        deny(SYS_gettid, ENOSYS);
        ASSERT_EQ(syscall(SYS_gettid), -1);  // the filter is in force
        EXPECT_EQ(xtr_getpid(), pid);
        EXPECT_EQ(xtr_gettid(), tid);
    });
}

TEST(Arm, ConcurrentThreadsArmOnce) {
    ISOLATED({
        std::vector<std::thread> ts;
        int rcs[8];
        for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { rcs[i] = arm_trace(); });
        for (auto &t : ts) t.join();
        for (int rc : rcs) EXPECT_EQ(rc, 0);
        EXPECT_EQ(xtr_was_trace_running(), 0);
        EXPECT_EQ(memcmp(xtr_get_hdr()->eyecatcher, "TRACE BUFFER", 12), 0);
    });
}

TEST(CpuFreq, ReadsFirstUsableLineOrKeepsDefault) {
    struct Case {
        const char *name;
        const char *content;  // nullptr: no such file
        unsigned freq;
    } cases[] = {
        {"tabs before colon", "processor\t: 0\ncpu MHz\t\t: 2394.454\n", 2394},
        {"no blanks", "cpu MHz:3600\n", 3600},
        {"first match wins", "cpu MHz : 1000.9\ncpu MHz : 2000\n", 1000},
        {"unconverted line skipped", "cpu MHz : n/a\ncpu MHz : 1800\n", 1800},
        {"missing file", nullptr, 3200},
        {"no such line", "model name : x\n", 3200},
        {"empty", "", 3200},
        {"below one", "cpu MHz : 0.5\n", 3200},
        {"zero", "cpu MHz : 0\n", 3200},
        {"negative", "cpu MHz : -5\n", 3200},
    };
    char dir[] = "/tmp/cpufreqXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/cpuinfo";
    const char *saved = xtr_cpuinfo_path;
    xtr_cpuinfo_path = path.c_str();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        if (c.content) {
            FILE *f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(c.content, f);
            fclose(f);
        }
        gl_cpu_freq = 0;
        unsigned out = 0;
        EXPECT_EQ(get_cpufreq(&out), c.freq);
        EXPECT_EQ(out, c.freq);
        EXPECT_EQ(gl_cpu_freq, c.freq);
    }
    xtr_cpuinfo_path = saved;
    unlink(path.c_str());
    rmdir(dir);
}
