/*
 * vadmel_test_util.h - helpers for the command, submission and allocation
 * tests: reading the main ring of the trace block straight from shared
 * memory, running a program with a chosen argument vector and environment,
 * putting the fake log command in place and reading what it recorded.
 *
 * Everything here that touches the trace block or /opt must run inside a
 * RUN_ISOLATED / RUN_ISOLATED_MOUNTS scenario (private IPC and mount
 * namespaces).
 */
#ifndef VADMEL_TEST_UTIL_H
#define VADMEL_TEST_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "trace.h"

namespace vt {

struct Entry {
    int64_t pid;
    int64_t tid;
    std::string text;
};

/* The main ring's entries from begin to end, read from the block at the
 * trace key (of the current IPC namespace).  Empty when there is no block. */
inline std::vector<Entry> main_ring() {
    std::vector<Entry> out;
    int id = shmget(XTR_SHM_KEY, 0, 0);
    if (id < 0) return out;
    void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) return out;
    auto *hdr = static_cast<const TRACE_HDR *>(at);
    const unsigned char *ring = hdr->pbuffer;
    uint32_t pos = hdr->begin, end = hdr->end;
    for (int guard = 0; pos != end && pos <= XTR_MAIN_RING_SIZE && guard < 100000; guard++) {
        uint16_t len;
        memcpy(&len, ring + pos, sizeof len);
        if (len == 0) {
            if (pos == 0) break;
            pos = 0;
            continue;
        }
        if (len < XTR_ENTRY_OVERHEAD || pos + len > XTR_MAIN_RING_SIZE) break;
        TRACE_ENTRY e;
        memcpy(&e, ring + pos, XTR_ENTRY_HEAD);
        const char *msg = reinterpret_cast<const char *>(ring + pos + XTR_ENTRY_HEAD);
        out.push_back({static_cast<int64_t>(e.pid), static_cast<int64_t>(e.tid),
                       std::string(msg, strnlen(msg, len - XTR_ENTRY_HEAD))});
        pos += len;
    }
    shmdt(at);
    return out;
}

/* Texts of the main ring written by one process (pid 0: by any). */
inline std::vector<std::string> ring_texts(int64_t pid = 0, const std::string &prefix = "") {
    std::vector<std::string> out;
    for (const auto &e : main_ring())
        if ((pid == 0 || e.pid == pid) && e.text.compare(0, prefix.size(), prefix) == 0)
            out.push_back(e.text);
    return out;
}

struct Run {
    int status = -1; /* raw wait status */
    pid_t pid = -1;
    std::string out, err;
    int exit_value() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

/* A started program: its process ID and the read ends of its standard output
 * and error. */
struct Started {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
};

/* Start path with argv (argv[0] included) and exactly env, plus the sanitizer
 * build's settings (the programs release nothing before they end, by design,
 * so leak reports are off there).  In the child, keep_fd (if not -1) stays
 * open over the exec and uid (if not -1) is taken on first, as gid too; a
 * child that cannot take it on exits with 125. */
inline Started start(const char *path, const std::vector<std::string> &argv,
                     const std::vector<std::string> &env, int keep_fd = -1,
                     uid_t uid = (uid_t)-1) {
    Started s;
    std::vector<std::string> full = env;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = getenv(name)) full.push_back(std::string(name) + "=" + v);
    int po[2], pe[2];
    if (pipe2(po, O_CLOEXEC) != 0 || pipe2(pe, O_CLOEXEC) != 0) return s;
    std::vector<char *> av, ev;
    for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const auto &e : full) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    s.pid = fork();
    if (s.pid == 0) {
        dup2(po[1], 1);
        dup2(pe[1], 2);
        if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
        if (uid != (uid_t)-1 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
        execve(path, av.data(), ev.data());
        _exit(126);
    }
    close(po[1]);
    close(pe[1]);
    s.out_fd = po[0];
    s.err_fd = pe[0];
    return s;
}

/* Run path with argv (argv[0] included) and exactly env; capture standard
 * output and error.  keep_fd, if not -1, is handed to the program as
 * descriptor keep_fd (not closed on exec). */
inline Run run(const std::string &path, const std::vector<std::string> &argv,
               const std::vector<std::string> &env, int keep_fd = -1) {
    Run r;
    const Started s = start(path.c_str(), argv, env, keep_fd);
    r.pid = s.pid;
    if (s.pid < 0) return r;
    struct pollfd fds[2] = {{s.out_fd, POLLIN, 0}, {s.err_fd, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, 30000) <= 0) break;
        for (auto &f : fds) {
            if (f.fd < 0 || f.revents == 0) continue;
            char buf[4096];
            ssize_t n = read(f.fd, buf, sizeof buf);
            if (n > 0) {
                (f.fd == s.out_fd ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(f.fd);
                f.fd = -1;
                open_fds--;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    while (waitpid(r.pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

inline Run vadmel(const std::vector<std::string> &args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{"vadmel"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("PATH=/usr/bin:/bin");
    return run(VADMEL_BIN, argv, env);
}

inline bool copy_file(const std::string &from, const std::string &to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return out.good() && chmod(to.c_str(), mode) == 0;
}

constexpr const char *kLogCommand = "/opt/omvu/vadmel";

/* Put the fake log command at the log command's path (inside the sandbox's
 * tmpfs on /opt). */
inline bool install_fake_log_command() {
    mkdir("/opt/omvu", 0755);
    return copy_file(FAKE_LOG_COMMAND, kLogCommand, 0755);
}

/* One run of the fake log command, as recorded by FAKE_LOG_RECORD. */
struct Record {
    std::vector<std::string> argv, env, fds;
};

inline std::vector<Record> records(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    std::vector<std::string> items;
    size_t at = 0;
    while (at < data.size()) {
        size_t z = data.find('\0', at);
        if (z == std::string::npos) break;
        items.push_back(data.substr(at, z - at));
        at = z + 1;
    }
    std::vector<Record> out;
    size_t i = 0;
    auto take = [&](const char *tag, std::vector<std::string> &into) {
        if (i + 1 >= items.size() || items[i] != tag) return false;
        size_t n = std::stoul(items[i + 1]);
        i += 2;
        for (size_t k = 0; k < n && i < items.size(); k++) into.push_back(items[i++]);
        return true;
    };
    while (i < items.size()) {
        Record r;
        if (!take("ARGV", r.argv) || !take("ENV", r.env) || !take("FDS", r.fds)) break;
        out.push_back(r);
    }
    return out;
}

inline bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

/* The property string of a record whose every field is absent or 0. */
constexpr const char *kDefaultText =
    "\"pCallHomeCandidate=null;CalledHome=0;numOfFRULists=0;pFRUListData=null;numOfNodes=0;"
    "pNodeData=null;Variety=0;PlatformLogID=0;pCreatorID=null;SubSystemID=0;"
    "pSystemRefCode=null;EventSeverity=0;numOfFixPackages=0;pFixPackageInfo=;"
    "pPMHNumber=null;pSymptomString=null;pErrLogLabel=null;\"";

}  // namespace vt

#endif
