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

#include "vadmel_test_util.h"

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
    std::vector<std::string> argv{"xtrctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const vt::Started s = vt::start(XTRCTL_BIN, argv, {"PATH=/usr/bin:/bin", "TZ=UTC"}, -1, uid);
    Proc p;
    p.pid = s.pid;
    p.out_fd = s.out_fd;
    p.err_fd = s.err_fd;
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
