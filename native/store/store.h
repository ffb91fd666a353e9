/*
 * store.h - the record store: every record submitted to the log command,
 * kept in one SQLite database, and the queries over it.  vadmel-log and its
 * tests share this library; the command itself only parses options and
 * prints.
 *
 * Schema (version 2, PRAGMA user_version; PRAGMA application_id 'VDML'):
 *
 *   records       one row per record, id ascending (AUTOINCREMENT, so an id
 *                 is never reused, not even after rows were deleted by hand):
 *                 received (UTC microseconds), pid and uid of the submitter
 *                 (the log command's parent and its user), host (the machine
 *                 that stored it), the filter columns (EventSeverity,
 *                 pCreatorID, pSystemRefCode, pCallHomeCandidate,
 *                 CalledHome, SubSystemID, PlatformLogID, Variety,
 *                 pSymptomString, pErrLogLabel, pPMHNumber: NULL for an
 *                 absent text), each indexed; then text, the property string
 *                 exactly as received (BLOB), and record, the parsed record
 *                 as JSON.  The two large columns come last so that reading
 *                 the small ones never walks their overflow pages.
 *   record_hosts  (record_id, node, pHostName): the node host names, indexed
 *                 by name.
 *   records_text  FTS5, contentless, rowid = records.id: every text and list
 *                 item of the record, for --text.
 *
 * The text is the source of truth: every other column is derived from it by
 * the codec's parser, so a migration can rebuild them.  A text the parser
 * refuses (counts beyond any property string) is still kept, with NULL
 * filter columns and record.
 *
 * Durability and locking.  WAL mode, synchronous=FULL (a commit returns only
 * after the WAL is on disk, so a record acknowledged with exit 0 survives a
 * power cut), a busy timeout of kBusyTimeoutMs (a busy handler that looks
 * for the lock every 1-2 ms, open.cpp); every write transaction begins
 * IMMEDIATE, so a writer waits for the write lock up front and never fails
 * half-way with a snapshot conflict.  Writers are serialised, ids are
 * assigned inside the write transaction and rows are never updated, so a
 * reader sees ids appear in ascending order with no gaps left to fill later:
 * "everything after the last id seen" is a complete follow cursor.  The last
 * connection to close checkpoints the WAL and truncates it, but the file
 * stays (persistent WAL), so that readers that may not create files in the
 * directory can still open the store.
 *
 * Files and permissions.  A missing directory is created with mode 02775, a
 * new database file with 0664 (umask ignored; SQLite gives its -wal and -shm
 * the same mode): root and the directory's group (packaging installs
 * /var/lib/vadmel as root:vadmel 2775) may write, everybody may read.  A
 * submitter that may not write gets exit 77 and a message, never a silent
 * loss.
 *
 * Trust.  The directory is writable by its group and vadmel-log often runs
 * as root, so the store trusts nothing that a member of the group could
 * have planted (files.cpp, connect.cpp, schema_check.cpp):
 *   - the store, its -wal, -shm and -journal are used only as regular files
 *     with one name, reached without a symbolic link as the last component,
 *     and are never opened in a way that could block (a FIFO);
 *   - before every read or write, in the same transaction, the schema must
 *     be exactly the one this program creates for the store's version (no
 *     extra trigger, view, index or table, no altered definition); every
 *     connection is defensive, does not trust the schema, runs no trigger or
 *     view and loads no extension;
 *   - no operation runs longer than kRunLimitMs: it is stopped (75) and its
 *     transaction rolled back, which releases the write lock;
 *   - a row's stored JSON reaches output only when it is one valid object
 *     with no control character in it; otherwise it is made again from the
 *     row's text (record_json.cpp).
 *
 * Migration.  Opening for writing brings an older schema up to date in
 * place, in one IMMEDIATE transaction (all or nothing).  Version 1 kept the
 * envelope and the text only; version 2 rebuilds the derived columns from the
 * text.  A database of a newer version, or one that is not a store, is never
 * written.
 *
 * Errors.  Every failure comes back as a Status whose code is an exit value
 * (sysexits) and whose message names the cause in one line.  A damaged,
 * foreign or altered file, or one that is not a regular file, is reported
 * (74) and left exactly as it was.
 */
#ifndef VADMEL_STORE_STORE_H
#define VADMEL_STORE_STORE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlite.h"

namespace vstore {

/* Exit values of vadmel-log, both roles. */
enum : int {
    kExitOk = 0,
    kExitNotFound = 1,   /* show: no record with that id; queries: no store */
    kExitUsage = 64,     /* EX_USAGE */
    kExitCantCreate = 73, /* EX_CANTCREAT: the store cannot be created */
    kExitIoErr = 74,     /* EX_IOERR: disk full, read-only, damaged, altered or not a file */
    kExitTempFail = 75,  /* EX_TEMPFAIL: locked or running past the limits, try again */
    kExitNoPerm = 77,    /* EX_NOPERM */
};

constexpr int kSchemaVersion = 2;
constexpr int64_t kApplicationId = 0x56444D4C; /* "VDML" */
constexpr int kBusyTimeoutMs = 10000; /* waiting for another connection's lock */
constexpr int kRunLimitMs = 10000;    /* one operation's own work, waits not counted */
constexpr const char *kDefaultPath = "/var/lib/vadmel/records.db";
constexpr const char *kPathVariable = "VADMEL_LOG_DB";

struct Status {
    int code = kExitOk;
    std::string message; /* one line, without the program's name */
    bool ok() const { return code == kExitOk; }
};

/* $VADMEL_LOG_DB when set and not empty, else kDefaultPath. */
std::string store_path();

/* One record as it reached the log command. */
struct Submission {
    int64_t received_us = 0;
    int64_t pid = 0;
    int64_t uid = 0;
    std::string host;
    std::string text; /* the property string, byte for byte */
};

/* The envelope of this process's submission: now, getppid(), getuid(), the
 * host name. */
Submission submission_of(std::string text);

/* One stored row as the queries return it. */
struct Row {
    int64_t id = 0;
    int64_t received_us = 0;
    int64_t pid = 0;
    int64_t uid = 0;
    std::string host;
    /* The list line's columns (absent texts stay absent). */
    std::optional<int64_t> severity;
    std::optional<std::string> creator, refcode, candidate, symptom;
    /* Only when asked for (bodies): the text and the record as JSON, the
     * stored one when it is one valid object with no control character,
     * else made again from the text (absent when the text cannot be
     * parsed). */
    std::string text;
    std::optional<std::string> record;
};

/* A place in a store's history: the newest record seen, by id and the time
 * it was received.  A store that holds the id with another time, or no
 * longer holds it, is another history. */
struct Cursor {
    int64_t id = 0;
    int64_t received_us = 0;
};

/* Which file a store was opened as. */
struct FileId {
    uint64_t dev = 0, ino = 0;
    bool operator==(const FileId &o) const { return dev == o.dev && ino == o.ino; }
};

struct Filter {
    std::optional<int64_t> since_us, until_us; /* received, both inclusive */
    std::optional<uint32_t> min_severity;
    std::optional<std::string> creator, refcode, host;
    std::optional<std::string> words; /* full-text: every word must occur */
};

/* Which rows of those matching a filter: ids in (after_id, upto_id], and of
 * those only the last `last` (all when absent); always delivered in
 * ascending id order. */
struct Range {
    int64_t after_id = 0;
    std::optional<int64_t> upto_id;
    std::optional<int64_t> last;
};

struct Watch; /* the run limit of one connection (store_internal.h) */

class Store {
public:
    Store();
    ~Store();
    Store(Store &&o) noexcept;
    Store &operator=(Store &&o) noexcept;

    /* Opens (creating directory, file and schema as needed) and migrates. */
    static Status open_writer(const std::string &path, Store *out);
    /* Opens read-only.  No file at path is not an error: *missing is set and
     * the store stays closed; so it does when the file holds no schema yet
     * (a writer is creating it), with *missing false. */
    static Status open_reader(const std::string &path, Store *out, bool *missing);

    /* Stores the records in one transaction; their ids in *ids. */
    Status insert(const std::vector<Submission> &subs, std::vector<int64_t> *ids = nullptr);

    /* The newest record (id 0 when there is none). */
    Status last(Cursor *out);
    /* Whether the store holds the record c names. */
    Status holds(const Cursor &c, bool *out);
    Status get(int64_t id, Row *out, bool *found);
    /* Calls each for every row in range that matches f, until it returns
     * false; bodies: read the text and the record too.  Time spent in each
     * does not count against the run limit. */
    Status select(const Filter &f, const Range &r, bool bodies,
                  const std::function<bool(const Row &)> &each);

    /* The run limit of later operations, kRunLimitMs unless changed. */
    void limit_runs(int ms);

    bool is_open() const { return static_cast<bool>(db_); }
    Db &db() { return db_; }
    const std::string &path() const { return path_; }
    const FileId &file() const { return file_; }

private:
    void reset(const std::string &path);
    Status begin_read();

    std::unique_ptr<Watch> watch_; /* before db_: the connection points to it */
    Db db_;
    std::string path_;     /* as given, for messages */
    std::string resolved_; /* what SQLite opens: the directory resolved */
    FileId file_;
    int limit_ms_ = kRunLimitMs;
};

/* A record as one JSON object: {"id":..,"received":"..Z","pid":..,"uid":..,
 * "host":..,"text":..,"record":{..}|null}, no line end. */
std::string row_json(const Row &row);

/* show -o text: the envelope and every field of the record, parsed again
 * from the stored text. */
std::string row_text(const Row &row, bool utc);

/* list -o line: id, received, severity, creator, reference code, call-home
 * candidate, symptom string; control characters and bytes outside UTF-8
 * shown as \xNN, absent texts as "-". */
std::string row_line(const Row &row, bool utc);

}  // namespace vstore

#endif
