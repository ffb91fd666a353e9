/*
 * store.h - the record store: every record submitted to the log command,
 * kept in one SQLite database, and the queries over it.  vadmel-log and its
 * tests share this library; the command itself only parses options and
 * prints.
 *
 * Schema (version 3, PRAGMA user_version; PRAGMA application_id 'VDML'):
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
 *   retention     one row: how many records were removed to keep the store
 *                 within its limits, the highest id removed, and when.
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
 *     transaction rolled back, which releases the write lock (a migration,
 *     and prune's rebuild and index merge, are bounded by the store's size
 *     instead, and run only on a schema just found to be ours);
 *   - a row's stored JSON reaches output only when it is one valid object
 *     with no control character in it; otherwise it is made again from the
 *     row's text (record_json.cpp).
 *
 * Retention (retention.cpp).  The administrator's limits (limits.cpp: the
 * most the store may take, the free space it must leave, the longest a
 * record is kept) are kept by removing the oldest records, in the writing
 * transaction of the record that would pass them and by `prune`; a record
 * is never refused for room while older ones can go.  Removal deletes a
 * record's rows everywhere (its words from the full-text index too); its
 * pages go to the next records, or back to the file system while that is
 * short of KeepFree and after prune (incremental auto-vacuum); it is
 * counted in the retention row.  Ids stay consecutive otherwise, so a
 * follower tells records removed before it read them by the ids missing.
 *
 * Migration.  Opening for writing brings an older schema up to date in
 * place, in one IMMEDIATE transaction (all or nothing).  Version 1 kept the
 * envelope and the text only; version 2 rebuilds the derived columns from the
 * text; version 3 adds the retention row.  A database of a newer version, or
 * one that is not a store, is never written.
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
#include <string_view>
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

constexpr int kSchemaVersion = 3;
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

/* Whether this process may write the store at path (the file, and the
 * directory its -wal and -shm go in; the directory alone when there is no
 * store yet): ok, or why not (77, or 74 on a read-only file system). */
Status may_write(const std::string &path);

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
    /* When not 0: the ids in (after_id, gaps_upto] that the store does not
     * hold are reported too, before the rows, from the same transaction. */
    int64_t gaps_upto = 0;
};

/* ---- Retention ---- */

/* A limit in bytes: a fixed size, or a share of the size of the file system
 * that holds the store; either way at most cap. */
struct SizeLimit {
    int64_t bytes = 0;
    int percent = 0; /* 1..100: a share instead of bytes */
    int64_t cap = INT64_MAX;
    int64_t of(int64_t fs_size) const;
};

/* What the store may take (the configuration file, limits.cpp).  The
 * defaults suit any machine: a tenth of the file system but at most 1 GiB,
 * and at least 15% of it (up to 4 GiB) left free. */
struct Limits {
    SizeLimit max_use{0, 10, int64_t{1} << 30};
    SizeLimit keep_free{0, 15, int64_t{4} << 30};
    int64_t max_age_us = 0; /* 0: records are kept whatever their age */
};

constexpr const char *kDefaultConfig = "/etc/vadmel/vadmel-log.conf";
constexpr const char *kConfigVariable = "VADMEL_LOG_CONF";

/* $VADMEL_LOG_CONF when set and not empty, else kDefaultConfig. */
std::string config_path();

/* Reads the configuration file into *out, which keeps its values for what
 * the file does not set (and all of them when there is no file).  Every line
 * that cannot be used is one warning ("PATH:LINE: ..."), and its key keeps
 * its value: a mistake in the file never stops a record being stored. */
void load_limits(const std::string &path, Limits *out, std::vector<std::string> *warnings);

/* SIZE as the configuration file takes it: bytes with an optional K, M, G
 * or T (powers of 1024), or "N%" of the file system; false if it is not. */
bool parse_limit(std::string_view text, SizeLimit *out);

/* A size as the configuration file writes it: "1G", "512M", "1536K", "12". */
std::string size_text(int64_t bytes);
/* A limit as the configuration file writes it: "10% (at most 1G)", "2G". */
std::string limit_text(const SizeLimit &l);
/* An age as the configuration file writes it: "90d", "12h", "0". */
std::string age_text(int64_t us);

/* Where a store stands against its limits. */
struct Usage {
    int64_t used = 0;    /* bytes of the pages that hold records and indexes */
    int64_t spare = 0;   /* bytes the file holds beyond those: free pages for
                            the next records, pages given back at the next
                            checkpoint */
    int64_t records = 0;
    int64_t fs_size = 0; /* the file system that holds the store */
    int64_t fs_free = 0; /* available to unprivileged users */
};

/* The most the store may take now: max_use, and no more than leaves
 * keep_free of the file system free (what the store holds counts as
 * available to it); never below 0. */
int64_t allowed_use(const Limits &l, const Usage &u);
/* Bytes that must go before `adding` more can be stored (0: none). */
int64_t excess(const Limits &l, const Usage &u, int64_t adding);

/* Records removed: how many, and the lowest and highest id among them. */
struct Removed {
    int64_t records = 0;
    int64_t first_id = 0, last_id = 0;
    void add(int64_t id);
    void add(const Removed &o);
};

/* What prune is asked to do: keep limits (max_age_us 0: no age limit), and
 * remove records received before before_us too; a dry run changes nothing
 * and tells what would go (the size limits estimated from the average
 * record). */
struct PruneRequest {
    Limits limits;
    std::optional<int64_t> before_us;
    bool dry_run = false;
};

struct PruneResult {
    Removed removed;
    Usage before, after;
    bool rebuilt = false; /* an older store made able to give space back */
};

/* A store as `status` shows it. */
struct Info {
    Usage usage;
    int64_t file_bytes = 0; /* the database and its write-ahead log on disk */
    int64_t version = 0;
    Cursor oldest, newest;  /* id 0: no records */
    int64_t issued = 0;     /* the highest id ever given */
    Removed by_retention;   /* records: all ever removed; last_id: the highest */
    int64_t last_removal_us = 0;
    bool shrinks = false;   /* incremental auto-vacuum: space goes back */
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

    /* Stores the records in one transaction; their ids in *ids.  Once
     * keep_within has been called, records are first removed as the
     * limits require (at most kRemoveBatch per call), in the same
     * transaction; removed() tells which. */
    Status insert(const std::vector<Submission> &subs, std::vector<int64_t> *ids = nullptr);
    void keep_within(const Limits &l);
    const Removed &removed() const { return removed_; }

    /* Removes what the request asks for, a batch per transaction (writers
     * go on meanwhile), and gives the space back. */
    Status prune(const PruneRequest &req, PruneResult *out);
    /* What status shows. */
    Status info(Info *out);

    /* The newest record (id 0 when there is none); *issued, the highest id
     * ever given (records above the newest were removed). */
    Status last(Cursor *out, int64_t *issued = nullptr);
    /* Whether the store holds the record c names. */
    Status holds(const Cursor &c, bool *out);
    Status get(int64_t id, Row *out, bool *found);
    /* Calls each for every row in range that matches f, until it returns
     * false; bodies: read the text and the record too.  Time spent in each
     * does not count against the run limit.  With r.gaps_upto, gap(first,
     * last) first for every run of ids missing. */
    Status select(const Filter &f, const Range &r, bool bodies,
                  const std::function<bool(const Row &)> &each,
                  const std::function<void(int64_t, int64_t)> &gap = nullptr);

    /* The run limit of later operations, kRunLimitMs unless changed. */
    void limit_runs(int ms);

    bool is_open() const { return static_cast<bool>(db_); }
    Db &db() { return db_; }
    const std::string &path() const { return path_; }
    const FileId &file() const { return file_; }

private:
    void reset(const std::string &path);
    Status begin_read();
    int make_room(size_t n, int64_t text_bytes);

    std::unique_ptr<Watch> watch_; /* before db_: the connection points to it */
    Db db_;
    std::string path_;     /* as given, for messages */
    std::string resolved_; /* what SQLite opens: the directory resolved */
    FileId file_;
    int limit_ms_ = kRunLimitMs;
    std::optional<Limits> limits_;
    Removed removed_;
};

/* Records removed by one insert at most; further ones go with the next. */
constexpr int64_t kRemoveBatch = 1000;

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
