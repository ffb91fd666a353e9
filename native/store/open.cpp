/*
 * open.cpp - finding, creating and opening the store.
 *
 * The writer creates what is missing before SQLite sees the path: the
 * directory (02775, so that files made in it keep its group) and the
 * database file (0664, whatever the umask, so that the group can write it;
 * SQLite copies the file's mode to its -wal and -shm).  Each new directory
 * entry is made durable by syncing the directory that holds it.
 *
 * Nothing is written to a file before its schema has been read: a damaged
 * file fails that first read (NOTADB, CORRUPT) and stays byte for byte as
 * it was, journal mode included.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "store_internal.h"

namespace vstore {

namespace {

constexpr mode_t kDirMode = 02775;
constexpr mode_t kFileMode = 0664;

std::string parent_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void sync_dir(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

/* mkdir -p; only the store's own directory (last) gets kDirMode. */
Status make_dir(const std::string &dir, bool last) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return errno_status(ENOTDIR, "cannot create the directory", dir, kExitCantCreate);
    }
    if (errno != ENOENT)
        return errno_status(errno, "cannot create the directory", dir, kExitCantCreate);
    std::string parent = parent_of(dir);
    if (parent != dir) {
        Status s = make_dir(parent, false);
        if (!s.ok()) return s;
    }
    if (mkdir(dir.c_str(), last ? kDirMode : 0755) != 0) {
        if (errno == EEXIST) return make_dir(dir, last);
        return errno_status(errno, "cannot create the directory", dir, kExitCantCreate);
    }
    if (last) chmod(dir.c_str(), kDirMode);
    sync_dir(parent);
    return {};
}

Status make_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return errno_status(errno, "cannot create the store", path, kExitCantCreate);
    }
    fchmod(fd, kFileMode);
    close(fd);
    sync_dir(parent_of(path));
    return {};
}

int64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

/* Waiting for a lock another connection holds.  SQLite's busy_timeout backs
 * off to sleeps of 100 ms; with dozens of writers each holding the write
 * lock for a few milliseconds, a waiter that looks only every 100 ms can
 * find it taken every time and give up after the timeout while others come
 * and go.  This one looks every 1 to 2 ms (jittered, so that waiters do not
 * move in step) until kBusyTimeoutMs have passed since the wait began.  One
 * wait at a time per thread, so the start lives in the thread. */
int busy_wait(void *, int count) {
    thread_local int64_t since = 0;
    thread_local uint32_t jitter = static_cast<uint32_t>(getpid()) * 2654435761u;
    const int64_t now = monotonic_us();
    if (count == 0) since = now;
    if (now - since >= int64_t{kBusyTimeoutMs} * 1000) return 0;
    jitter ^= jitter << 13;
    jitter ^= jitter >> 17;
    jitter ^= jitter << 5;
    struct timespec ts = {0, static_cast<long>(1000 + jitter % 1000) * 1000};
    nanosleep(&ts, nullptr);
    return 1;
}

}  // namespace

std::string store_path() {
    const char *env = getenv(kPathVariable);
    return env && *env ? std::string(env) : std::string(kDefaultPath);
}

Submission submission_of(std::string text) {
    Submission s;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    s.received_us = int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
    s.pid = getppid();
    s.uid = getuid();
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) s.host = host;
    s.text = std::move(text);
    return s;
}

Status Store::open_writer(const std::string &path, Store *out) {
    out->db_.close();
    out->path_ = path;
    Status s = make_dir(parent_of(path), true);
    if (!s.ok()) return s;
    s = make_file(path);
    if (!s.ok()) return s;

    Db &db = out->db_;
    int rc = db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (rc != SQLITE_OK) return sqlite_status(db, rc, "cannot open the store", path);
    if (sqlite3_db_readonly(db.get(), "main") == 1)
        return errno_status(EACCES, "cannot write the store", path, kExitNoPerm);
    sqlite3_busy_handler(db.get(), busy_wait, nullptr);

    /* The first read: a damaged file fails here, before any write. */
    int64_t tables = 0;
    bool current = false;
    Status s2 = refuse_foreign(db, path, &tables, &current);
    if (!s2.ok()) return s2;

    Stmt mode;
    rc = db.prepare("PRAGMA journal_mode", &mode);
    if (rc == SQLITE_OK) rc = mode.step();
    if (rc != SQLITE_ROW) return sqlite_status(db, rc, "cannot read the store", path);
    bool wal = mode.bytes(0) == "wal";
    mode = Stmt();
    /* Switching to WAL writes the file's header: an existing file is first
     * checked whole, so that a damaged one is not touched. */
    if (!wal && tables > 0) {
        Stmt check;
        rc = db.prepare("PRAGMA quick_check(1)", &check);
        if (rc == SQLITE_OK) rc = check.step();
        if (rc != SQLITE_ROW) return sqlite_status(db, rc, "cannot read the store", path);
        if (check.bytes(0) != "ok")
            return {kExitIoErr, "cannot use the store " + path + ": the database is damaged (" +
                                    std::string(check.bytes(0)) + "); the file is left as it is"};
    }
    if (!wal) {
        /* The switch needs the file to itself.  A writer that meets another
         * one switching at the same moment (two processes creating the
         * store) gets BUSY at once, without the busy handler, since waiting
         * while holding its own lock could deadlock; it tries again. */
        for (int tries = 0;; ++tries) {
            rc = db.prepare("PRAGMA journal_mode=WAL", &mode);
            if (rc == SQLITE_OK) rc = mode.step();
            const int primary = rc & 0xFF;
            if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || !busy_wait(nullptr, tries))
                break;
        }
        if (rc != SQLITE_ROW) return sqlite_status(db, rc, "cannot switch to WAL", path);
        if (mode.bytes(0) != "wal")
            return {kExitIoErr, "cannot switch " + path + " to WAL (journal mode stays " +
                                    std::string(mode.bytes(0)) + ")"};
        mode = Stmt();
    }
    /* Every process starts with a cold wal-index and rebuilds it by reading
     * the whole WAL, so the WAL is kept short: the last connection to close
     * checkpoints it and truncates it to nothing (journal_size_limit 0).
     * The file itself stays (persistent WAL), so readers that may not create
     * files in the directory still find -wal and -shm in place. */
    int on = 1;
    sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &on);
    rc = db.exec("PRAGMA synchronous=FULL; PRAGMA journal_size_limit=0");
    if (rc != SQLITE_OK) return sqlite_status(db, rc, "cannot open the store", path);
    return current ? Status{} : ensure_schema(db, path);
}

Status Store::open_reader(const std::string &path, Store *out, bool *missing) {
    out->db_.close();
    out->path_ = path;
    *missing = false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            *missing = true;
            return {};
        }
        return errno_status(errno, "cannot open the store", path, kExitIoErr);
    }
    Db &db = out->db_;
    int rc = db.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (rc != SQLITE_OK) return sqlite_status(db, rc, "cannot open the store", path);
    sqlite3_busy_handler(db.get(), busy_wait, nullptr);

    Header h;
    rc = read_header(db, &h);
    if (rc != SQLITE_OK) return sqlite_status(db, rc, "cannot read the store", path);
    const int64_t tables = h.tables, version = h.version, app = h.app;
    if (tables == 0 && version == 0) { /* created, no record stored yet */
        db.close();
        *missing = true;
        return {};
    }
    if (version == kSchemaVersion && app == kApplicationId) return {};
    if ((app != 0 && app != kApplicationId) || version == 0)
        return {kExitIoErr, "cannot read " + path + ": not a vadmel-log store"};
    if (version > kSchemaVersion)
        return {kExitIoErr, "cannot read the store " + path + ": its schema version " +
                                std::to_string(version) + " is newer than this program's (" +
                                std::to_string(kSchemaVersion) + ")"};
    /* An older store is brought up to date first, if this user may. */
    db.close();
    return open_writer(path, out);
}

}  // namespace vstore
