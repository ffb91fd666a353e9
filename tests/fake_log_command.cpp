/*
 * fake_log_command.cpp - a stand-in for the external log command, put at
 * /opt/omvu/vadmel inside a test's private mount namespace (never on the real
 * filesystem).  A program rather than a script, because an interpreter would
 * replace the argument vector's first element, which the tests check.
 *
 * Driven by its environment:
 *   FAKE_LOG_RECORD=path  append one record: "ARGV" NUL, argc NUL, the
 *                         arguments each NUL-terminated, "ENV" NUL, count NUL,
 *                         the environment entries, "FDS" NUL, count NUL, the
 *                         open descriptor numbers (all decimal)
 *   FAKE_LOG_GATE=dir     create dir/started.<id> (id = the pCallHomeCandidate
 *                         value of the property string), wait until
 *                         dir/release.<id> or dir/release.all exists, create
 *                         dir/ended.<id>
 *   FAKE_LOG_SIGNAL=n     end by signal n
 *   FAKE_LOG_EXIT=n       exit with n (default 0)
 * Without any of them it exits 0 at once (the benchmark's log command).
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

void put(std::string &out, const std::string &item) {
    out += item;
    out.push_back('\0');
}

void record(const char *path, int argc, char **argv) {
    std::string out;
    put(out, "ARGV");
    put(out, std::to_string(argc));
    for (int i = 0; i < argc; i++) put(out, argv[i]);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) env.emplace_back(*e);
    put(out, "ENV");
    put(out, std::to_string(env.size()));
    for (const auto &e : env) put(out, e);
    std::vector<std::string> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        int self = dirfd(d);
        while (dirent *ent = readdir(d)) {
            if (ent->d_name[0] == '.' || atoi(ent->d_name) == self) continue;
            fds.emplace_back(ent->d_name);
        }
        closedir(d);
    }
    put(out, "FDS");
    put(out, std::to_string(fds.size()));
    for (const auto &f : fds) put(out, f);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) _exit(90);
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(91);
    close(fd);
}

void touch(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void gate(const std::string &dir, int argc, char **argv) {
    std::string id = "none";
    if (argc > 1) {
        const char *key = "pCallHomeCandidate=";
        if (const char *p = strstr(argv[1], key)) {
            p += strlen(key);
            id.assign(p, strcspn(p, ";\""));
        }
    }
    touch(dir + "/started." + id);
    while (!exists(dir + "/release." + id) && !exists(dir + "/release.all")) usleep(10000);
    touch(dir + "/ended." + id);
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *path = getenv("FAKE_LOG_RECORD")) record(path, argc, argv);
    if (const char *dir = getenv("FAKE_LOG_GATE")) gate(dir, argc, argv);
    if (const char *sig = getenv("FAKE_LOG_SIGNAL")) {
        int n = atoi(sig);
        signal(n, SIG_DFL);
        raise(n);
        _exit(92);
    }
    const char *code = getenv("FAKE_LOG_EXIT");
    return code != nullptr ? atoi(code) : 0;
}
