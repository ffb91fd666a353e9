/*
 * retention.cpp - keeping the store within its limits: the oldest records
 * go first, and their space goes back to the file system.
 *
 * Measuring.  The store's use is the bytes of its pages that hold data:
 * (page_count - freelist_count) * page_size, as the writing transaction sees
 * it.  What the file holds beyond that (free pages, and pages already
 * vacuumed that the next checkpoint cuts off the file) is spare: room the
 * store may use again, so it counts as available to the store, never as
 * used; otherwise a removal would look like nothing until the checkpoint,
 * and the next writer would remove again.  The write-ahead log, a few MB at
 * most and emptied when the last connection closes, is not counted.
 *
 * Removing.  A record's rows are its records row, its record_hosts rows and
 * its words in the contentless full-text index, which can only be taken out
 * by handing FTS5 the very words it was given: they are made again from the
 * text, by the same parser and the same record_words as insert.c made them
 * (so those two must not change without rebuilding the index).  The oldest
 * go first: ascending id, which is the order of storing.
 *
 * When.  The store role removes, in the transaction that stores the record,
 * what is older than MaxAge and as many of the oldest records as the
 * average record says will make room (at least one while over a limit), at
 * most kRemoveBatch: a limit lowered a lot is reached over the next
 * submissions, never by one that runs long.  Page counts move by whole
 * pages, so a store at its limit removes a record or two with each new one.
 * Their pages are what the new record takes, so the file stays at MaxUse;
 * only while the file system has less than KeepFree free are freed pages
 * (beyond a few spare ones) given back at once (PRAGMA incremental_vacuum;
 * the file shrinks at the checkpoint).  `prune` removes in batches of
 * kRemoveBatch, one transaction each, so that submitters wait for the write
 * lock no longer than one batch, measuring again after each; then it
 * merges the full-text index (whose deletions are kept as markers until
 * then) and gives every free page back.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "store_internal.h"
#include "time_arg.h"

namespace vstore {

namespace {

constexpr int64_t kSparePages = 64;      /* kept free for the next records */
constexpr int64_t kVacuumPages = 4096;   /* given back per prune transaction */

int64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

/* The oldest records (by id) that match cond (on ?1 = bound), at most
 * limit, with their texts. */
int oldest(Db &db, const char *cond, int64_t bound, int64_t limit,
           std::vector<std::pair<int64_t, std::string>> *out) {
    Stmt s;
    std::string sql = std::string("SELECT id, text FROM records WHERE ") + cond + " ORDER BY id LIMIT ?2";
    int rc = db.prepare(sql, &s);
    if (rc != SQLITE_OK) return rc;
    s.bind(1, bound);
    s.bind(2, limit);
    while ((rc = s.step()) == SQLITE_ROW) out->emplace_back(s.int64(0), std::string(s.bytes(1)));
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int finish(Stmt &s) {
    int rc = s.step();
    s.reset();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/* Deletes the records everywhere, inside the caller's transaction. */
int remove_rows(Db &db, const std::vector<std::pair<int64_t, std::string>> &rows, Removed *r) {
    Stmt words, hosts, rec;
    int rc = db.prepare("INSERT INTO records_text(records_text, rowid, words) VALUES('delete', ?1, ?2)",
                        &words);
    if (rc == SQLITE_OK) rc = db.prepare("DELETE FROM record_hosts WHERE record_id = ?1", &hosts);
    if (rc == SQLITE_OK) rc = db.prepare("DELETE FROM records WHERE id = ?1", &rec);
    for (size_t i = 0; rc == SQLITE_OK && i < rows.size(); ++i) {
        const auto &[id, text] = rows[i];
        Parsed parsed(text);
        if (const SAELLogData *p = parsed.get()) {
            words.bind(1, id);
            words.bind_text(2, record_words(*p));
            rc = finish(words);
        }
        if (rc == SQLITE_OK) {
            hosts.bind(1, id);
            rc = finish(hosts);
        }
        if (rc == SQLITE_OK) {
            rec.bind(1, id);
            rc = finish(rec);
        }
        if (rc == SQLITE_OK) r->add(id);
    }
    return rc;
}

/* Counts the removal in the retention row (made again if it was deleted). */
int count_removal(Db &db, const Removed &r) {
    if (r.records == 0) return SQLITE_OK;
    Stmt s;
    int rc = db.prepare("UPDATE retention SET removed = removed + ?1,"
                        " removed_upto = max(removed_upto, ?2), last_at = ?3",
                        &s);
    if (rc != SQLITE_OK) return rc;
    s.bind(1, r.records);
    s.bind(2, r.last_id);
    s.bind(3, app::now_usec());
    if ((rc = finish(s)) != SQLITE_OK || sqlite3_changes(db.get()) > 0) return rc;
    rc = db.prepare("INSERT INTO retention VALUES(?1, ?2, ?3)", &s);
    if (rc != SQLITE_OK) return rc;
    s.bind(1, r.records);
    s.bind(2, r.last_id);
    s.bind(3, app::now_usec());
    return finish(s);
}

/* Gives freed pages back, keeping `keep` for the next records. */
int give_back(Db &db, int64_t keep, int64_t most) {
    int64_t free_pages = 0;
    int rc = db.query_int("PRAGMA freelist_count", &free_pages);
    if (rc != SQLITE_OK || free_pages <= keep) return rc;
    const int64_t n = free_pages - keep < most ? free_pages - keep : most;
    return db.exec(("PRAGMA incremental_vacuum(" + std::to_string(n) + ")").c_str());
}

/* Records older than the cutoff (received before it), at most limit. */
int remove_aged(Db &db, int64_t cutoff_us, int64_t limit, Removed *r) {
    std::vector<std::pair<int64_t, std::string>> rows;
    int rc = oldest(db, "received < ?1", cutoff_us, limit, &rows);
    return rc == SQLITE_OK ? remove_rows(db, rows, r) : rc;
}

/* As many of the oldest records as make `need` bytes of room, by the
 * average record; at least one, at most limit. */
int remove_for_room(Db &db, const Usage &u, int64_t need, int64_t limit, Removed *r) {
    if (need <= 0 || u.records <= 0 || limit <= 0) return SQLITE_OK;
    const int64_t avg = u.used / u.records > 0 ? u.used / u.records : 1;
    int64_t n = need / avg + (need % avg != 0);
    if (n > limit) n = limit;
    std::vector<std::pair<int64_t, std::string>> rows;
    int rc = oldest(db, "id > ?1", 0, n, &rows);
    return rc == SQLITE_OK ? remove_rows(db, rows, r) : rc;
}

/* The ids a query on (?1, ?2) gives, counted in *r. */
int ids(Db &db, const char *sql, int64_t a, int64_t b, Removed *r) {
    Stmt s;
    int rc = db.prepare(sql, &s);
    if (rc != SQLITE_OK) return rc;
    s.bind(1, a);
    s.bind(2, b);
    while ((rc = s.step()) == SQLITE_ROW) r->add(s.int64(0));
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int64_t cutoff_of(const Limits &l, const std::optional<int64_t> &before) {
    int64_t cutoff = INT64_MIN;
    if (l.max_age_us > 0) cutoff = app::now_usec() - l.max_age_us;
    if (before && *before > cutoff) cutoff = *before;
    return cutoff;
}

}  // namespace

int measure(Db &db, const std::string &resolved, Usage *u, bool exact_count) {
    int64_t page_size = 0, pages = 0, free_pages = 0;
    int rc = db.query_int("PRAGMA page_size", &page_size);
    if (rc == SQLITE_OK) rc = db.query_int("PRAGMA page_count", &pages);
    if (rc == SQLITE_OK) rc = db.query_int("PRAGMA freelist_count", &free_pages);
    /* The ids are consecutive unless records were removed by hand: their
     * span is the number of records, without counting every row. */
    if (rc == SQLITE_OK)
        rc = db.query_int(exact_count ? "SELECT count(*) FROM records"
                                      : "SELECT coalesce(max(id) - min(id) + 1, 0) FROM records",
                          &u->records);
    if (rc != SQLITE_OK) return rc;
    u->used = (pages - free_pages) * page_size;
    const int64_t in_file = file_size(resolved);
    u->spare = free_pages * page_size + (in_file > pages * page_size ? in_file - pages * page_size : 0);
    struct statvfs fs;
    if (statvfs(parent_of(resolved).c_str(), &fs) == 0) {
        u->fs_size = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
        u->fs_free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    }
    return SQLITE_OK;
}

void Store::keep_within(const Limits &l) { limits_ = l; }

/* Inside insert's transaction, before the n new records (texts of
 * text_bytes in all) are written: what the limits ask. */
int Store::make_room(size_t n, int64_t text_bytes) {
    removed_ = {};
    if (!limits_) return SQLITE_OK;
    int rc = SQLITE_OK;
    if (const int64_t cutoff = cutoff_of(*limits_, std::nullopt); cutoff != INT64_MIN)
        rc = remove_aged(db_, cutoff, kRemoveBatch, &removed_);
    Usage u;
    if (rc == SQLITE_OK) rc = measure(db_, resolved_, &u, false);
    /* A record takes what the average one does (its text about a quarter:
     * the parsed JSON, the indexes and the words take the rest). */
    const int64_t adding = u.records > 0 ? u.used / u.records * static_cast<int64_t>(n) : text_bytes * 4;
    if (rc == SQLITE_OK)
        rc = remove_for_room(db_, u, excess(*limits_, u, adding), kRemoveBatch - removed_.records,
                             &removed_);
    /* Under MaxUse the freed pages are what the next records take; only
     * while the file system is short of KeepFree do they go back to it. */
    if (rc == SQLITE_OK && removed_.records > 0 && u.fs_free < limits_->keep_free.of(u.fs_size))
        rc = give_back(db_, kSparePages, INT64_MAX);
    if (rc == SQLITE_OK) rc = count_removal(db_, removed_);
    return rc;
}

Status Store::prune(const PruneRequest &req, PruneResult *out) {
    *out = {};
    if (!db_) return {kExitIoErr, "the store " + path_ + " is not open"};
    const int64_t cutoff = cutoff_of(req.limits, req.before_us);
    auto fail = [&](int rc) { return sqlite_status(db_, rc, "cannot prune the store", path_); };
    /* One transaction: verified, then the work, then committed (or, for a
     * dry run and on failure, rolled back). */
    auto in_write = [&](const std::function<int()> &work, bool keep) -> Status {
        Timed t(watch_.get());
        int rc = db_.exec(keep ? "BEGIN IMMEDIATE" : "BEGIN");
        if (rc != SQLITE_OK) return fail(rc);
        Status st = verify_schema(db_, path_, kSchemaVersion);
        if (st.ok() && (rc = work()) != SQLITE_OK) st = fail(rc);
        if (st.ok() && keep && (rc = db_.exec("COMMIT")) != SQLITE_OK) st = fail(rc);
        if (!st.ok() || !keep) {
            t.stop();
            db_.exec("ROLLBACK");
        }
        return st;
    };
    Status st = in_write([&] { return measure(db_, resolved_, &out->before, true); }, false);
    if (!st.ok()) return st;
    if (req.dry_run) {
        /* What would go, without touching anything: the aged records
         * counted, then the oldest of the rest by the average record. */
        return in_write([&] {
            int rc = ids(db_, "SELECT id FROM records WHERE received < ?1 ORDER BY id LIMIT ?2",
                         cutoff, INT64_MAX, &out->removed);
            if (rc != SQLITE_OK) return rc;
            Usage u = out->before;
            const int64_t avg = u.records > 0 ? u.used / u.records : 0;
            u.used -= avg * out->removed.records;
            u.spare += avg * out->removed.records;
            u.records -= out->removed.records;
            const int64_t n = std::min(u.records, avg > 0 ? (excess(req.limits, u, 0) + avg - 1) / avg : 0);
            u.used -= avg * n;
            u.spare += avg * n;
            u.records -= n;
            out->after = u;
            return ids(db_, "SELECT id FROM records WHERE received >= ?1 ORDER BY id LIMIT ?2", cutoff,
                       n, &out->removed);
        }, false);
    }
    for (;;) {
        Removed batch;
        st = in_write([&] {
            int rc = remove_aged(db_, cutoff, kRemoveBatch, &batch);
            Usage u;
            if (rc == SQLITE_OK && batch.records == 0) rc = measure(db_, resolved_, &u, false);
            if (rc == SQLITE_OK && batch.records == 0)
                rc = remove_for_room(db_, u, excess(req.limits, u, 0), kRemoveBatch, &batch);
            return rc == SQLITE_OK ? count_removal(db_, batch) : rc;
        }, true);
        if (!st.ok()) return st;
        out->removed.add(batch);
        if (batch.records == 0) break;
    }
    /* The work that follows is bounded by the size of a store whose schema
     * was just verified, not by anything planted in it, and may take longer
     * than the run limit on a large one. */
    if (out->removed.records > 0) {
        int rc = db_.exec("BEGIN IMMEDIATE");
        if (rc != SQLITE_OK) return fail(rc);
        st = verify_schema(db_, path_, kSchemaVersion);
        if (st.ok() && (rc = db_.exec("INSERT INTO records_text(records_text) VALUES('optimize')")))
            st = fail(rc);
        if (st.ok() && (rc = db_.exec("COMMIT")) != SQLITE_OK) st = fail(rc);
        if (!st.ok()) {
            db_.exec("ROLLBACK");
            return st;
        }
    }
    int64_t av = 0;
    if (int rc = db_.query_int("PRAGMA auto_vacuum", &av); rc != SQLITE_OK) return fail(rc);
    int64_t free_pages = 0;
    if (int rc = db_.query_int("PRAGMA freelist_count", &free_pages); rc != SQLITE_OK) return fail(rc);
    if (av == 0 && free_pages > 0) {
        /* A store made before it could shrink, with room to give back: it
         * is rebuilt once, now that it is as small as it gets.  That takes
         * the write lock for as long as copying the store takes. */
        const int rc = db_.exec("PRAGMA auto_vacuum=INCREMENTAL; VACUUM");
        if (rc != SQLITE_OK) return fail(rc);
        out->rebuilt = true;
    }
    for (int64_t left = 1; left > 0;) {
        st = in_write([&] {
            int rc = give_back(db_, 0, kVacuumPages);
            return rc == SQLITE_OK ? db_.query_int("PRAGMA freelist_count", &left) : rc;
        }, true);
        if (!st.ok()) return st;
    }
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)"); /* the file shrinks now (or at the last close) */
    return in_write([&] { return measure(db_, resolved_, &out->after, true); }, false);
}

}  // namespace vstore
