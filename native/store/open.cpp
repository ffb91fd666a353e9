/*
 * open.cpp - finding, creating and opening the store.
 *
 * The writer creates what is missing before SQLite sees the path: the
 * directory (02775, so that files made in it keep its group) and the
 * database file (0664, whatever the umask, so that the group can write it;
 * SQLite copies the file's mode to its -wal and -shm).  Each new directory
 * entry is made durable by syncing the directory that holds it.  Then the
 * files are checked (files.cpp) and the connection opened (connect.cpp).
 *
 * Nothing is written to a file before its header and schema have been read
 * and found to be a store's: a damaged, foreign or altered file fails that
 * first read and stays byte for byte as it was, journal mode included.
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

/* A connection that could not be opened: what check_files finds there now
 * (a file swapped in since it last looked), or SQLite's reason. */
Status open_failure(const Db &db, int rc, const std::string &resolved, const std::string &path) {
    bool exists = false;
    FileId id;
    Status s = check_files(resolved, path, &exists, &id);
    return s.ok() ? sqlite_status(db, rc, "cannot open the store", path) : s;
}

}  // namespace

Store::Store() = default;
Store::~Store() = default;
Store::Store(Store &&o) noexcept = default;

Store &Store::operator=(Store &&o) noexcept {
    if (this != &o) {
        db_.close(); /* before the watch it points to goes */
        watch_ = std::move(o.watch_);
        db_ = std::move(o.db_);
        path_ = std::move(o.path_);
        resolved_ = std::move(o.resolved_);
        file_ = o.file_;
        limit_ms_ = o.limit_ms_;
    }
    return *this;
}

void Store::limit_runs(int ms) {
    limit_ms_ = ms;
    if (watch_) watch_->limit_us = int64_t{ms} * 1000;
}

/* Closes, and readies the watch and the path for a new connection. */
void Store::reset(const std::string &path) {
    db_.close();
    if (!watch_) watch_ = std::make_unique<Watch>();
    watch_->limit_us = int64_t{limit_ms_} * 1000;
    path_ = path;
    resolved_.clear();
    file_ = {};
}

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
    out->reset(path);
    Status s = make_dir(parent_of(path), true);
    if (!s.ok()) return s;
    if (!resolve(path, &out->resolved_))
        return errno_status(errno, "cannot open the store", path, kExitCantCreate);
    const std::string &resolved = out->resolved_;
    s = make_file(resolved, path);
    bool exists = false;
    if (s.ok()) s = check_files(resolved, path, &exists, &out->file_);
    if (!s.ok()) return s;

    Db &db = out->db_;
    Watch &w = *out->watch_;
    Timed timed(&w);
    int rc = connect(db, resolved, true, w);
    if (rc != SQLITE_OK) return open_failure(db, rc, resolved, path);
    if (sqlite3_db_readonly(db.get(), "main") == 1)
        return errno_status(write_refusal(resolved), "cannot write the store", path, kExitNoPerm);

    /* The first read: a damaged, foreign or altered file fails here,
     * before any write. */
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
    /* A new file: chosen before its first page is written, so that records
     * removed later give their space back (schema.cpp). */
    if (tables == 0 && (rc = db.exec("PRAGMA auto_vacuum=INCREMENTAL")) != SQLITE_OK)
        return sqlite_status(db, rc, "cannot prepare the store", path);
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
            if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || !busy_wait(&w, tries))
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
    /* A migration's time follows the number of records it carries over,
     * and it runs only on a schema found to be exactly our older one: it
     * is not held to the run limit. */
    timed.stop();
    return current ? Status{} : ensure_schema(db, path);
}

Status Store::open_reader(const std::string &path, Store *out, bool *missing) {
    out->reset(path);
    *missing = false;
    if (!resolve(path, &out->resolved_)) {
        if (errno == ENOENT || errno == ENOTDIR) {
            *missing = true;
            return {};
        }
        return errno_status(errno, "cannot open the store", path, kExitIoErr);
    }
    const std::string &resolved = out->resolved_;
    bool exists = false;
    Status s = check_files(resolved, path, &exists, &out->file_);
    if (!s.ok()) return s;
    if (!exists) {
        *missing = true;
        return {};
    }
    Db &db = out->db_;
    Timed timed(out->watch_.get());
    int rc = connect(db, resolved, false, *out->watch_);
    if (rc != SQLITE_OK) return open_failure(db, rc, resolved, path);

    /* Header and schema in one read transaction, so they belong together. */
    Header h;
    rc = db.exec("BEGIN");
    if (rc == SQLITE_OK) rc = read_header(db, &h);
    if (rc != SQLITE_OK) return sqlite_status(db, rc, "cannot read the store", path);
    if (h.tables == 0 && h.version == 0) { /* created, no schema made yet */
        db.close();
        return {};
    }
    if ((h.app != 0 && h.app != kApplicationId) || h.version == 0)
        return {kExitIoErr, "cannot read " + path + ": not a vadmel-log store"};
    if (h.version > kSchemaVersion)
        return {kExitIoErr, "cannot read the store " + path + ": its schema version " +
                                std::to_string(h.version) + " is newer than this program's (" +
                                std::to_string(kSchemaVersion) + ")"};
    s = verify_schema(db, path, h.version);
    timed.stop();
    db.exec("COMMIT");
    if (!s.ok() || h.version == kSchemaVersion) return s;
    /* An older store is brought up to date first, if this user may. */
    db.close();
    return open_writer(path, out);
}

}  // namespace vstore
