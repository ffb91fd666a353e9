/*
 * lock_support.h - helpers for the lock tests: a process that holds the trace
 * lock on purpose, a clock, and a little shared scratch memory.
 */
#ifndef VADMEL_TESTS_LOCK_SUPPORT_H
#define VADMEL_TESTS_LOCK_SUPPORT_H

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "trace_block.h"

namespace locktest {

inline double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

inline pid_t my_tid() { return (pid_t)syscall(SYS_gettid); }

/* Anonymous memory shared with forked children. */
template <class T>
T *shared() {
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

/* Fork a child that takes the trace lock and reports it, then either waits
 * to be killed (pause) or exits at once without releasing (a zombie until
 * reaped).  Returns the child's process ID once it holds the lock. */
inline pid_t holder(bool exit_at_once) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        char ok = xtr_lock_buf() == 0 ? 'L' : 'x';
        if (write(fds[1], &ok, 1) != 1) _exit(2);
        if (exit_at_once) _exit(0);
        for (;;) pause();
    }
    close(fds[1]);
    char c = 0;
    ssize_t n = read(fds[0], &c, 1);
    close(fds[0]);
    return n == 1 && c == 'L' ? pid : -1;
}

/* A holder killed while it holds the lock, and reaped, so that the lock
 * names a dead owner.  Returns its process ID, or -1 (and kills nothing: a
 * kill of -1 would reach every process of the user) if none could start. */
inline pid_t killed_holder() {
    pid_t pid = holder(false);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return pid;
}

inline size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

inline std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%lX", (unsigned long)v);
    return b;
}

}  // namespace locktest

#endif
