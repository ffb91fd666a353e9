/*
 * info.cpp - what `vadmel-log status` shows of a store: its size against
 * its file system, its records, and what retention removed, all read in one
 * transaction so that they belong together.  Every value is a number read
 * as a number; the retention row may have been written by anyone in the
 * group, so its values are only shown, never trusted for anything else.
 */
#include <sys/stat.h>

#include "store_internal.h"

namespace vstore {

namespace {

int64_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

/* The first row of sql as (a, b), or zeros when there is none. */
int pair_of(Db &db, const char *sql, int64_t *a, int64_t *b) {
    Stmt s;
    int rc = db.prepare(sql, &s);
    *a = *b = 0;
    if (rc == SQLITE_OK && (rc = s.step()) == SQLITE_ROW) {
        *a = s.int64(0);
        *b = s.int64(1);
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

Status Store::info(Info *out) {
    *out = {};
    Timed t(watch_.get());
    if (Status s = begin_read(); !s.ok()) return s;
    Db &db = db_;
    int64_t unused = 0, removed = 0;
    int rc = measure(db, resolved_, &out->usage, true);
    if (rc == SQLITE_OK) rc = db.query_int("PRAGMA user_version", &out->version);
    int64_t av = 0;
    if (rc == SQLITE_OK) rc = db.query_int("PRAGMA auto_vacuum", &av);
    if (rc == SQLITE_OK)
        rc = pair_of(db, "SELECT id, received FROM records ORDER BY id LIMIT 1", &out->oldest.id,
                     &out->oldest.received_us);
    if (rc == SQLITE_OK)
        rc = pair_of(db, "SELECT id, received FROM records ORDER BY id DESC LIMIT 1",
                     &out->newest.id, &out->newest.received_us);
    if (rc == SQLITE_OK)
        rc = pair_of(db, "SELECT seq, 0 FROM sqlite_sequence WHERE name = 'records'", &out->issued,
                     &unused);
    if (rc == SQLITE_OK)
        rc = pair_of(db, "SELECT removed, removed_upto FROM retention", &removed,
                     &out->by_retention.last_id);
    if (rc == SQLITE_OK)
        rc = pair_of(db, "SELECT last_at, 0 FROM retention", &out->last_removal_us, &unused);
    t.stop();
    db.exec("COMMIT");
    if (rc != SQLITE_OK) return sqlite_status(db, rc, "cannot read the store", path_);
    out->by_retention.records = removed > 0 ? removed : 0;
    out->shrinks = av == 2;
    out->file_bytes = size_of(resolved_) + size_of(resolved_ + "-wal");
    return {};
}

}  // namespace vstore
