/*
 * store_internal.h - what the store's own units share: connections and their
 * run limit, the checks of files and schema, the mapping of SQLite and
 * system errors onto exit values, the columns derived from a property
 * string, and the schema steps.  Not for the command.
 */
#ifndef VADMEL_STORE_INTERNAL_H
#define VADMEL_STORE_INTERNAL_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.h"
#include "vadmelp.h"

namespace vstore {

/* ---- connect.cpp ---- */

int64_t monotonic_us();

/* The run limit of one connection: while an operation runs, deadline_us
 * (monotonic) is when SQLite's progress handler stops it; 0 between
 * operations.  Waits for another connection's lock move the deadline on,
 * since kBusyTimeoutMs bounds those. */
struct Watch {
    int64_t limit_us = int64_t{kRunLimitMs} * 1000;
    int64_t deadline_us = 0;
    int64_t wait_since_us = 0; /* when the current wait for a lock began */
    uint32_t jitter = 0;
    bool expired = false; /* the last operation was stopped */
};

/* Arms a watch (if any: a store never opened has none) for one operation,
 * for as long as it lives. */
class Timed {
public:
    explicit Timed(Watch *w) : w_(w) {
        if (!w_) return;
        w_->expired = false;
        w_->deadline_us = monotonic_us() + w_->limit_us;
    }
    ~Timed() { stop(); }
    Timed(const Timed &) = delete;
    Timed &operator=(const Timed &) = delete;
    /* Time spent outside the store (in a caller's callback) does not count. */
    void exclude(int64_t us) {
        if (w_ && w_->deadline_us) w_->deadline_us += us;
    }
    /* Lets the statements that end a failed transaction run. */
    void stop() {
        if (w_) w_->deadline_us = 0;
    }

private:
    Watch *w_;
};

/* Opens a connection to the file at resolved (never through a symbolic
 * link), read-only unless write, configured so that a schema planted in the
 * file can do nothing on its own: defensive, schema untrusted, triggers,
 * views and extensions off, the busy wait and the run limit of w. */
int connect(Db &db, const std::string &resolved, bool write, Watch &w);

/* SQLite's busy handler: a short sleep (jittered, 1-2 ms), until
 * kBusyTimeoutMs since the wait began; arg is the Watch. */
int busy_wait(void *watch, int count);

/* ---- files.cpp ---- */

std::string parent_of(const std::string &path);

/* The path SQLite is given: the directory resolved (only who may write the
 * directory's own parent could replace it), the last component as it is.
 * False, with errno, when the directory cannot be resolved. */
bool resolve(const std::string &path, std::string *out);

/* Refuses (74) a store, -wal, -shm or -journal that exists and is not a
 * regular file with one name (a symbolic link, FIFO, socket, device,
 * directory or hard link); never opens any of them.  *exists: the store
 * exists; *id: which file it is. */
Status check_files(const std::string &resolved, const std::string &path, bool *exists,
                   FileId *id);

/* Creates the store file (0664, whatever the umask) if nothing is there. */
Status make_file(const std::string &resolved, const std::string &path);

/* Why this process cannot write a file that SQLite opened read-only:
 * EROFS, EACCES, ... */
int write_refusal(const std::string &resolved);

/* ---- status.cpp ---- */

/* A failed SQLite call as a Status: BUSY/LOCKED and INTERRUPT (the run
 * limit) 75; READONLY, PERM, AUTH and anything the system refused with
 * EACCES/EPERM 77; CANTOPEN otherwise 73, or 74 for a symbolic link or a
 * file that is not a regular one; every other error (FULL, IOERR, CORRUPT,
 * NOTADB, a read-only file system, ...) 74. */
Status sqlite_status(const Db &db, int rc, std::string_view doing, const std::string &path);
/* A failed system call (errno e) as a Status: EACCES/EPERM 77, ENOSPC, EIO,
 * EDQUOT, EROFS 74, anything else `otherwise`. */
Status errno_status(int e, std::string_view doing, const std::string &path, int otherwise);

/* A record parsed from its text, released with it. */
class Parsed {
public:
    explicit Parsed(std::string_view text);
    ~Parsed();
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    const SAELLogData *get() const { return rec_; }

private:
    SAELLogData *rec_ = nullptr;
};

/* Releases a record built by the parser (every pointer its own allocation). */
void free_record(SAELLogData *rec);

/* The record as a JSON object, keys and order from the codec's field tables. */
std::string record_json(const SAELLogData &rec);
/* Every text and list item of the record, one per line, for the full-text
 * index. */
std::string record_words(const SAELLogData &rec);
/* (node index, pHostName) of every node with a host name. */
std::vector<std::pair<int, std::string>> node_hosts(const SAELLogData &rec);

/* Writes one record's rows (records, record_hosts, records_text) inside the
 * caller's transaction; id 0 lets SQLite choose.  The new id in *out_id. */
int insert_rows(Db &db, int64_t id, const Submission &s, int64_t *out_id);

/* What a database says about itself: PRAGMA user_version, PRAGMA
 * application_id, and how many objects its schema has. */
struct Header {
    int64_t version = 0, app = 0, tables = 0;
};
int read_header(Db &db, Header *h);

/* Refuses (74) a database that is not a store or has a newer schema,
 * before anything is written to it; *tables: how many schema objects;
 * *current: the schema is this program's. */
Status refuse_foreign(Db &db, const std::string &path, int64_t *tables, bool *current);

/* Brings the schema to kSchemaVersion (creating or migrating); refuses a
 * database that is not a store or is newer. */
Status ensure_schema(Db &db, const std::string &path);

/* ---- retention.cpp ---- */

/* Where the store stands (inside a transaction); records by the span of
 * ids unless exact_count. */
int measure(Db &db, const std::string &resolved, Usage *u, bool exact_count);

/* ---- schema_check.cpp ---- */

/* Refuses (74, "the store's schema has been altered: ...") a database whose
 * schema objects are not exactly those this program creates for version
 * (0: none).  Run inside the transaction that then reads or writes. */
Status verify_schema(Db &db, const std::string &path, int64_t version);

/* The schema objects of version 1, for the migration and its check. */
extern const char *const kCreateV1;
/* ... of version 2 ... */
extern const char *const kCreateV2;
/* ... and what version 3, the current one, adds to version 2. */
extern const char *const kCreateV3;

}  // namespace vstore

#endif
