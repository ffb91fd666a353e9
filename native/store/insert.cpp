/*
 * insert.cpp - storing records.
 *
 * Every derived value (filter columns, JSON, words, host names) comes from
 * one parse of the text, made where the rows are written so that the
 * migration shares this code; a parse costs microseconds against the
 * milliseconds of a durable commit.  The commit is the one point at which a
 * record becomes visible and durable: a failure before it rolls the whole
 * transaction back, so no half-stored record (a row without its host names
 * or words) can exist.
 */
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

}  // namespace

int insert_rows(Db &db, int64_t id, const Submission &sub, int64_t *out_id) {
    Parsed parsed(sub.text);
    const SAELLogData *r = parsed.get();

    Stmt s;
    int rc = db.prepare(kInsertRecord, &s);
    if (rc != SQLITE_OK) return rc;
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
        s.bind_text(18, record_json(*r));
    }
    s.bind_blob(17, sub.text);
    if ((rc = finish(s)) != SQLITE_OK) return rc;
    const int64_t rowid = sqlite3_last_insert_rowid(db.get());
    *out_id = rowid;
    if (!r) return SQLITE_OK;

    rc = db.prepare("INSERT INTO record_hosts(record_id, node, pHostName) VALUES(?1, ?2, ?3)", &s);
    if (rc != SQLITE_OK) return rc;
    for (const auto &[node, host] : node_hosts(*r)) {
        s.bind(1, rowid);
        s.bind(2, node);
        s.bind_text(3, host);
        if ((rc = finish(s)) != SQLITE_OK) return rc;
        s.reset();
    }
    rc = db.prepare("INSERT INTO records_text(rowid, words) VALUES(?1, ?2)", &s);
    if (rc != SQLITE_OK) return rc;
    s.bind(1, rowid);
    s.bind_text(2, record_words(*r));
    return finish(s);
}

Status Store::insert(const std::vector<Submission> &subs, std::vector<int64_t> *ids) {
    int rc = db_.exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return sqlite_status(db_, rc, "cannot store the record in", path_);
    std::vector<int64_t> got;
    for (const Submission &sub : subs) {
        int64_t id = 0;
        rc = insert_rows(db_, 0, sub, &id);
        if (rc != SQLITE_OK) break;
        got.push_back(id);
    }
    if (rc == SQLITE_OK) rc = db_.exec("COMMIT");
    if (rc != SQLITE_OK) {
        Status st = sqlite_status(db_, rc, "cannot store the record in", path_);
        db_.exec("ROLLBACK");
        return st;
    }
    if (ids) *ids = std::move(got);
    return {};
}

}  // namespace vstore
