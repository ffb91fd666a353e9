/*
 * insert.cpp - storing records.
 *
 * Every derived value (filter columns, JSON, words, host names) comes from
 * one parse of the text, made before the write lock is taken: dozens of
 * submitters may be waiting for that lock, so it is held for writing and
 * committing alone (and for the removals that keep the store within its
 * limits, retention.cpp).  The commit is the one point at which a record
 * becomes visible and durable: a failure before it rolls the whole
 * transaction back, so no half-stored record (a row without its host names
 * or words) can exist, and no record is removed for one that was not
 * stored.
 */
#include <memory>

#include "store_internal.h"

namespace vstore {

namespace {

constexpr const char *kInsertRecord =
    "INSERT INTO records(id, received, pid, uid, host, EventSeverity, pCreatorID,"
    " pSystemRefCode, pCallHomeCandidate, CalledHome, SubSystemID, PlatformLogID, Variety,"
    " pSymptomString, pErrLogLabel, pPMHNumber, text, record)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

int finish(Stmt &s) {
    int rc = s.step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/* Everything a record's rows need, worked out before the write lock is
 * taken, so that the lock is held for the writing alone. */
struct Derived {
    explicit Derived(const Submission &s) : sub(s), parsed(s.text) {
        if (const SAELLogData *r = parsed.get()) {
            json = record_json(*r);
            words = record_words(*r);
            hosts = node_hosts(*r);
        }
    }
    const Submission &sub;
    Parsed parsed;
    std::string json, words;
    std::vector<std::pair<int, std::string>> hosts;
};

/* The three inserts, compiled before the write lock is taken too. */
struct Inserts {
    Stmt record, host, words;
    int prepare(Db &db) {
        int rc = db.prepare(kInsertRecord, &record);
        if (rc == SQLITE_OK)
            rc = db.prepare("INSERT INTO record_hosts(record_id, node, pHostName) VALUES(?1, ?2, ?3)",
                            &host);
        if (rc == SQLITE_OK)
            rc = db.prepare("INSERT INTO records_text(rowid, words) VALUES(?1, ?2)", &words);
        return rc;
    }
};

int write_rows(Db &db, Inserts &ins, int64_t id, const Derived &d, int64_t *out_id) {
    const Submission &sub = d.sub;
    const SAELLogData *r = d.parsed.get();
    Stmt &s = ins.record;
    s.reset();
    sqlite3_clear_bindings(s.get());
    int rc;
    if (id > 0) s.bind(1, id);
    s.bind(2, sub.received_us);
    s.bind(3, sub.pid);
    s.bind(4, sub.uid);
    s.bind_text(5, sub.host);
    if (r) {
        s.bind(6, r->EventSeverity);
        s.bind_text(7, r->pCreatorID);
        s.bind_text(8, r->pSystemRefCode);
        s.bind_text(9, r->pCallHomeCandidate);
        s.bind(10, r->CalledHome);
        s.bind(11, r->SubSystemID);
        s.bind(12, r->PlatformLogID);
        s.bind(13, r->Variety);
        s.bind_text(14, r->pSymptomString);
        s.bind_text(15, r->pErrLogLabel);
        s.bind_text(16, r->pPMHNumber);
        s.bind_text(18, d.json);
    }
    s.bind_blob(17, sub.text);
    if ((rc = finish(s)) != SQLITE_OK) return rc;
    const int64_t rowid = sqlite3_last_insert_rowid(db.get());
    *out_id = rowid;
    if (!r) return SQLITE_OK;

    for (const auto &[node, host] : d.hosts) {
        ins.host.reset();
        ins.host.bind(1, rowid);
        ins.host.bind(2, node);
        ins.host.bind_text(3, host);
        if ((rc = finish(ins.host)) != SQLITE_OK) return rc;
    }
    ins.words.reset();
    ins.words.bind(1, rowid);
    ins.words.bind_text(2, d.words);
    return finish(ins.words);
}

}  // namespace

int insert_rows(Db &db, int64_t id, const Submission &sub, int64_t *out_id) {
    Inserts ins;
    int rc = ins.prepare(db);
    return rc == SQLITE_OK ? write_rows(db, ins, id, Derived(sub), out_id) : rc;
}

Status Store::insert(const std::vector<Submission> &subs, std::vector<int64_t> *ids) {
    if (!db_) return {kExitIoErr, "the store " + path_ + " is not open"};
    std::vector<std::unique_ptr<Derived>> derived;
    for (const Submission &sub : subs) derived.push_back(std::make_unique<Derived>(sub));
    Timed t(watch_.get());
    Inserts ins;
    int rc = ins.prepare(db_);
    if (rc == SQLITE_OK) rc = db_.exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return sqlite_status(db_, rc, "cannot store the record in", path_);
    /* With the write lock held, nobody else can change the schema before
     * the commit. */
    Status st = verify_schema(db_, path_, kSchemaVersion);
    int64_t text_bytes = 0;
    for (const Submission &sub : subs) text_bytes += static_cast<int64_t>(sub.text.size());
    if (st.ok()) rc = make_room(subs.size(), text_bytes);
    std::vector<int64_t> got;
    for (size_t i = 0; st.ok() && rc == SQLITE_OK && i < derived.size(); ++i) {
        int64_t id = 0;
        rc = write_rows(db_, ins, 0, *derived[i], &id);
        got.push_back(id);
    }
    if (st.ok() && rc == SQLITE_OK) rc = db_.exec("COMMIT");
    if (st.ok() && rc != SQLITE_OK) st = sqlite_status(db_, rc, "cannot store the record in", path_);
    if (!st.ok()) {
        t.stop();
        db_.exec("ROLLBACK");
        removed_ = {};
        return st;
    }
    if (ids) *ids = std::move(got);
    return {};
}

}  // namespace vstore
