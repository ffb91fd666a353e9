/*
 * sandbox.h - run a test scenario in a fresh child process inside private
 * namespaces, so that nothing the scenario arms, creates or writes reaches the
 * machine's own trace block, semaphore set, /opt/omvu or /ffdc.
 *
 * The child runs the scenario with ordinary GoogleTest assertions and exits
 * with 1 if any of them failed; the parent turns that into a failure of its
 * own.  Scenarios that cannot get the namespaces (not root) are skipped.
 */
#ifndef VADMEL_TESTS_SANDBOX_H
#define VADMEL_TESTS_SANDBOX_H

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace sandbox {

constexpr int kSkipped = 77;

/* Private mount namespace whose changes do not propagate back to the host. */
inline bool private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

/* Mount an empty tmpfs on dir (creating dir if needed); only after
 * private_mounts(). */
inline bool tmpfs_on(const char *dir) {
    mkdir(dir, 0755);
    return mount("tmpfs", dir, "tmpfs", 0, "size=64m,mode=0755") == 0;
}

/* Fork; in the child enter a new IPC namespace (and, if mounts is set, a
 * private mount namespace with a tmpfs over /ffdc and /opt), run fn, and exit
 * with 1 if fn reported a GoogleTest failure or returned nonzero.  Returns the
 * child's wait status; the child is killed after timeout_s seconds. */
inline int run_raw(const std::function<int()> &fn, bool mounts = false, int timeout_s = 120) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWIPC) != 0) _exit(kSkipped);
        if (mounts && (!private_mounts() || !tmpfs_on("/ffdc") || !tmpfs_on("/opt"))) _exit(kSkipped);
        int rc = fn();
        fflush(stdout);
        fflush(stderr);
        _exit(rc != 0 || ::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > timeout_s) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "isolated scenario timed out after " << timeout_s << " s";
            return status;
        }
        usleep(1000);
    }
}

}  // namespace sandbox

/* Run the body in an isolated child; fail the test if the child failed. */
#define RUN_ISOLATED_WITH(mounts, timeout_s, ...)                                          \
    do {                                                                                   \
        int st_ = ::sandbox::run_raw([&]() -> int { __VA_ARGS__ return 0; }, mounts,       \
                                     timeout_s);                                           \
        if (WIFEXITED(st_) && WEXITSTATUS(st_) == ::sandbox::kSkipped)                     \
            GTEST_SKIP() << "private namespaces are not permitted here (need root)";       \
        ASSERT_TRUE(WIFEXITED(st_) && WEXITSTATUS(st_) == 0)                               \
            << "isolated scenario failed, wait status " << st_;                            \
    } while (0)
#define RUN_ISOLATED(...) RUN_ISOLATED_WITH(false, 120, __VA_ARGS__)
#define RUN_ISOLATED_MOUNTS(...) RUN_ISOLATED_WITH(true, 120, __VA_ARGS__)

/* The same with a void body, so that ASSERT_* may end the scenario. */
#define ISOLATED(...) RUN_ISOLATED([&]() { __VA_ARGS__ }();)
#define ISOLATED_MOUNTS(...) RUN_ISOLATED_MOUNTS([&]() { __VA_ARGS__ }();)
#define ISOLATED_FOR(mounts, timeout_s, ...) \
    RUN_ISOLATED_WITH(mounts, timeout_s, [&]() { __VA_ARGS__ }();)

#endif
