/*
 * store_internal.h - what the store's own units share: the mapping of SQLite
 * and system errors onto exit values, the columns derived from a property
 * string, and the schema steps.  Not for the command.
 */
#ifndef VADMEL_STORE_INTERNAL_H
#define VADMEL_STORE_INTERNAL_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.h"
#include "vadmelp.h"

namespace vstore {

/* A failed SQLite call as a Status: BUSY/LOCKED 75; READONLY, PERM, AUTH
 * and anything the system refused with EACCES/EPERM 77; CANTOPEN otherwise
 * 73; every other error (FULL, IOERR, CORRUPT, NOTADB, ...) 74. */
Status sqlite_status(const Db &db, int rc, std::string_view doing, const std::string &path);
/* A failed system call (errno e) as a Status: EACCES/EPERM 77, ENOSPC, EIO,
 * EDQUOT 74, anything else `otherwise`. */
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

}  // namespace vstore

#endif
