/*
 * files.cpp - the store's files, trusted only as far as they go.
 *
 * The store's directory is writable by its group, so any member can put
 * anything at the store's path or beside it: a symbolic link to a file of
 * root's, a FIFO that blocks whoever opens it, a hard link to another file.
 * The directory itself is trusted (only who may write its parent can
 * replace it), so it is resolved once and SQLite is given the resolved
 * directory and the store's own name, opened with SQLITE_OPEN_NOFOLLOW.
 *
 * Two checks keep the files honest:
 *   - before a store is opened, check_files looks (lstat, never open) at the
 *     store and its -wal, -shm and -journal: each is absent or a regular
 *     file with one name, or the store is refused (74) with what was found;
 *   - SQLite opens every file through the unix VFS's "open", which the store
 *     replaces once per process by guarded_open: O_NOFOLLOW and O_NONBLOCK
 *     always, then only a regular file with one name (or a directory, which
 *     SQLite opens to sync it, or /dev/urandom) is handed back.  So a file
 *     swapped in after the check, in the instant before SQLite opens it, is
 *     refused too, and opening never blocks.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "store_internal.h"

namespace vstore {

namespace {

constexpr mode_t kFileMode = 0664;

/* One name and a regular file, or a directory. */
int refusal_of(const struct stat &st) {
    if (S_ISDIR(st.st_mode)) return 0;
    if (!S_ISREG(st.st_mode)) return ENXIO;
    return st.st_nlink > 1 ? EMLINK : 0;
}

int guarded_open(const char *path, int flags, int mode) {
    /* SQLite's own source of randomness, the one device it opens. */
    if (strcmp(path, "/dev/urandom") == 0) return open(path, flags, mode);
    const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) return fd;
    struct stat st;
    const int e = fstat(fd, &st) != 0 ? errno : refusal_of(st);
    if (e != 0) {
        close(fd);
        errno = e;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void guard_opens() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_initialize();
        sqlite3_vfs *vfs = sqlite3_vfs_find("unix");
        if (vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall)
            vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(guarded_open));
    });
}

const char *kind_of(mode_t m) {
    if (S_ISLNK(m)) return "a symbolic link";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISSOCK(m)) return "a socket";
    if (S_ISDIR(m)) return "a directory";
    if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
    return "not a regular file";
}

/* Looks at one file: absent, or a regular file with one name (*st), or
 * refused. */
Status check_one(const std::string &file, const std::string &name, bool *exists,
                 struct stat *st) {
    *exists = false;
    if (lstat(file.c_str(), st) != 0) {
        if (errno == ENOENT) return {};
        return errno_status(errno, "cannot look at", name, kExitIoErr);
    }
    *exists = true;
    std::string why;
    if (!S_ISREG(st->st_mode)) why = std::string("it is ") + kind_of(st->st_mode) + ", not a regular file";
    else if (st->st_nlink > 1) why = "it has " + std::to_string(st->st_nlink) + " names (hard links)";
    if (why.empty()) return {};
    return {kExitIoErr, "cannot use the store " + name + ": " + why +
                            "; refused, and left as it is"};
}

}  // namespace

std::string parent_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool resolve(const std::string &path, std::string *out) {
    guard_opens();
    char buf[PATH_MAX];
    if (!realpath(parent_of(path).c_str(), buf)) return false;
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    *out = std::string(buf) + (buf[1] ? "/" : "") + name;
    return true;
}

Status check_files(const std::string &resolved, const std::string &path, bool *exists,
                   FileId *id) {
    struct stat st;
    Status s = check_one(resolved, path, exists, &st);
    if (!s.ok()) return s;
    if (*exists) *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        bool there = false;
        struct stat side;
        s = check_one(resolved + suffix, path + suffix, &there, &side);
        if (!s.ok()) return s;
    }
    return {};
}

Status make_file(const std::string &resolved, const std::string &path) {
    int fd = open(resolved.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  kFileMode);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return errno_status(errno, "cannot create the store", path, kExitCantCreate);
    }
    fchmod(fd, kFileMode);
    close(fd);
    int dir = open(parent_of(resolved).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return {};
}

Status may_write(const std::string &path) {
    std::string resolved;
    if (!resolve(path, &resolved)) return errno_status(errno, "cannot write the store", path, kExitNoPerm);
    /* Each file, or the directory where it is still to be made. */
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const std::string file = resolved + suffix;
        struct stat st;
        const std::string &target = lstat(file.c_str(), &st) == 0 ? file : parent_of(resolved);
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            return errno_status(errno, "cannot write the store", path, kExitNoPerm);
    }
    return {};
}

int write_refusal(const std::string &resolved) {
    return faccessat(AT_FDCWD, resolved.c_str(), W_OK, AT_EACCESS) == 0 ? EACCES : errno;
}

}  // namespace vstore
