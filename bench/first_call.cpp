/*
 * first_call.cpp - what a process's first trace call costs, the call that
 * arms it:
 *
 *   first_call [ROUNDS]
 *
 * Each round enters a fresh IPC namespace (so nothing reaches the machine's
 * own block) and starts two processes one after the other: the first finds
 * no block and creates it, the second attaches the block the first left.
 * Each times its one xtr_trace call.  Prints the median, minimum and maximum
 * of both, in microseconds.  Needs root (unshare).
 */
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "trace.h"

namespace {

double now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

/* One process that makes its first trace call; its time through the pipe. */
bool timed_first_call(const int fds[2], double *us) {
    pid_t p = fork();
    if (p == 0) {
        double t0 = now_us();
        xtr_trace("VADMEL T: first call of process %d", (int)getpid());
        double took = now_us() - t0;
        _exit(write(fds[1], &took, sizeof took) == sizeof took ? 0 : 1);
    }
    int st = 0;
    if (p < 0 || waitpid(p, &st, 0) != p || st != 0) return false;
    return read(fds[0], us, sizeof *us) == sizeof *us;
}

void show(const char *what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    printf("%-28s median %8.1f us   min %8.1f   max %8.1f   (%zu runs)\n", what, v[v.size() / 2],
           v.front(), v.back(), v.size());
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 51;
    std::vector<double> create, attach;
    for (int r = 0; r < rounds; ++r) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        pid_t round = fork();
        if (round == 0) {
            if (unshare(CLONE_NEWIPC) != 0) {
                fprintf(stderr, "first_call: cannot enter a private IPC namespace (needs root)\n");
                _exit(2);
            }
            double c = 0, a = 0;
            if (!timed_first_call(fds, &c) || !timed_first_call(fds, &a)) _exit(1);
            _exit(write(fds[1], &c, sizeof c) == sizeof c && write(fds[1], &a, sizeof a) == sizeof a
                      ? 0
                      : 1);
        }
        int st = 0;
        waitpid(round, &st, 0);
        double c = 0, a = 0;
        if (st != 0 || read(fds[0], &c, sizeof c) != sizeof c || read(fds[0], &a, sizeof a) != sizeof a)
            return 1;
        close(fds[0]);
        close(fds[1]);
        create.push_back(c);
        attach.push_back(a);
    }
    show("first call, creating", create);
    show("first call, attaching", attach);
    return 0;
}
