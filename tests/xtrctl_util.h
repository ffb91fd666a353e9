/*
 * xtrctl_util.h - running the real xtrctl binary from the tests: to
 * completion with its output captured, or in the background (follow) with
 * its output read as it comes.  Used only inside sandboxed scenarios (private
 * IPC namespace), so the block it sees is never the machine's own.
 */
#ifndef VADMEL_TESTS_XTRCTL_UTIL_H
#define VADMEL_TESTS_XTRCTL_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace xt {

/* A running (or finished) xtrctl. */
struct Proc {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
    std::string out, err;
    int status = -1;
    int exit_value() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

inline double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Start xtrctl with args; uid, if not -1, is taken on (as root) before exec. */
inline Proc spawn(const std::vector<std::string> &args, uid_t uid = (uid_t)-1) {
    Proc p;
    int po[2], pe[2];
    if (pipe2(po, O_CLOEXEC) != 0 || pipe2(pe, O_CLOEXEC) != 0) return p;
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "TZ=UTC"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::vector<std::string> argv{"xtrctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> av, ev;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (auto &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    p.pid = fork();
    if (p.pid == 0) {
        dup2(po[1], 1);
        dup2(pe[1], 2);
        if (uid != (uid_t)-1 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
        execve(XTRCTL_BIN, av.data(), ev.data());
        _exit(126);
    }
    close(po[1]);
    close(pe[1]);
    p.out_fd = po[0];
    p.err_fd = pe[0];
    return p;
}

/* Read what is there, waiting at most ms; false once both ends are closed. */
inline bool pump(Proc &p, int ms) {
    struct pollfd fds[2] = {{p.out_fd, POLLIN, 0}, {p.err_fd, POLLIN, 0}};
    if (p.out_fd < 0 && p.err_fd < 0) return false;
    if (poll(fds, 2, ms) <= 0) return true;
    for (auto &f : fds) {
        if (f.fd < 0 || f.revents == 0) continue;
        char buf[65536];
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n > 0) {
            (f.fd == p.out_fd ? p.out : p.err).append(buf, (size_t)n);
        } else {
            close(f.fd);
            (f.fd == p.out_fd ? p.out_fd : p.err_fd) = -1;
        }
    }
    return true;
}

/* Read until both ends close (at most timeout_s), then reap. */
inline void finish(Proc &p, double timeout_s = 60) {
    const double end = now_s() + timeout_s;
    while (pump(p, 100) && now_s() < end) {
    }
    if (p.out_fd >= 0 || p.err_fd >= 0) kill(p.pid, SIGKILL);
    for (int *fd : {&p.out_fd, &p.err_fd})
        if (*fd >= 0) close(*fd), *fd = -1;
    while (waitpid(p.pid, &p.status, 0) < 0 && errno == EINTR) {
    }
}

/* Run xtrctl to completion. */
inline Proc run(const std::vector<std::string> &args, uid_t uid = (uid_t)-1) {
    Proc p = spawn(args, uid);
    finish(p);
    return p;
}

/* The lines of text (without their line feeds). */
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

}  // namespace xt

#endif
