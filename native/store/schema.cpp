/*
 * schema.cpp - creating the store's schema and migrating older versions.
 *
 * Versions (PRAGMA user_version):
 *   0  an empty file: the schema is created.
 *   1  records(id, received, pid, uid, host, text) and an index on received:
 *      the envelope and the property string only.
 *   2  filter columns, the record as JSON, node host names and the
 *      full-text index, all derived from the text.
 *   3  the current schema (store.h): version 2 and the retention table,
 *      one row counting the records removed to keep the store within its
 *      limits.
 *
 * Every change happens inside one IMMEDIATE transaction that first reads the
 * version and checks the schema again (schema_check.cpp): two processes that find an old schema at once are
 * serialised, and the second finds the work done.  A failure rolls back all
 * of it, so a store is always wholly at one version.  The v1 -> v2 step
 * builds the new table beside the old one (the new column order keeps the
 * large columns last, which ADD COLUMN could not), re-parses every stored
 * text, carries ids and the AUTOINCREMENT high-water mark over, and drops
 * the old table; the v2 -> v3 step adds the retention table and its row.
 *
 * A new store is made with incremental auto-vacuum, so that removing
 * records can give their space back to the file system (retention.cpp);
 * that can only be chosen before the first table exists (open.cpp), so an
 * older store keeps reusing its free pages until `prune` rebuilds it.
 */
#include <string>

#include "store_internal.h"

namespace vstore {

const char *const kCreateV1 =
    "CREATE TABLE records(id INTEGER PRIMARY KEY AUTOINCREMENT, received INTEGER NOT NULL,"
    " pid INTEGER NOT NULL, uid INTEGER NOT NULL, host TEXT NOT NULL, text BLOB NOT NULL);"
    "CREATE INDEX records_received ON records(received);";

const char *const kCreateV2 = R"sql(
CREATE TABLE records(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  received INTEGER NOT NULL,
  pid INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  host TEXT NOT NULL,
  EventSeverity INTEGER,
  pCreatorID TEXT,
  pSystemRefCode TEXT,
  pCallHomeCandidate TEXT,
  CalledHome INTEGER,
  SubSystemID INTEGER,
  PlatformLogID INTEGER,
  Variety INTEGER,
  pSymptomString TEXT,
  pErrLogLabel TEXT,
  pPMHNumber TEXT,
  text BLOB NOT NULL,
  record TEXT
);
CREATE INDEX records_received ON records(received);
CREATE INDEX records_EventSeverity ON records(EventSeverity);
CREATE INDEX records_pCreatorID ON records(pCreatorID);
CREATE INDEX records_pSystemRefCode ON records(pSystemRefCode);
CREATE INDEX records_pCallHomeCandidate ON records(pCallHomeCandidate);
CREATE INDEX records_CalledHome ON records(CalledHome);
CREATE INDEX records_SubSystemID ON records(SubSystemID);
CREATE INDEX records_PlatformLogID ON records(PlatformLogID);
CREATE INDEX records_Variety ON records(Variety);
CREATE INDEX records_pSymptomString ON records(pSymptomString);
CREATE INDEX records_pErrLogLabel ON records(pErrLogLabel);
CREATE INDEX records_pPMHNumber ON records(pPMHNumber);
CREATE TABLE record_hosts(
  record_id INTEGER NOT NULL REFERENCES records(id),
  node INTEGER NOT NULL,
  pHostName TEXT NOT NULL,
  PRIMARY KEY(record_id, node)
) WITHOUT ROWID;
CREATE INDEX record_hosts_pHostName ON record_hosts(pHostName);
CREATE VIRTUAL TABLE records_text USING fts5(words, content='');
)sql";

const char *const kCreateV3 = R"sql(
CREATE TABLE retention(
  removed INTEGER NOT NULL,
  removed_upto INTEGER NOT NULL,
  last_at INTEGER NOT NULL
);
)sql";

namespace {

int stamp(Db &db) {
    std::string sql = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                      ";PRAGMA user_version=" + std::to_string(kSchemaVersion);
    return db.exec(sql.c_str());
}

int migrate_v1(Db &db) {
    int64_t old_seq = 0;
    {
        Stmt s;
        int rc = db.prepare("SELECT seq FROM sqlite_sequence WHERE name='records'", &s);
        if (rc != SQLITE_OK) return rc;
        if ((rc = s.step()) == SQLITE_ROW) old_seq = s.int64(0);
        else if (rc != SQLITE_DONE) return rc;
    }
    int rc = db.exec("DROP INDEX IF EXISTS records_received;"
                     "ALTER TABLE records RENAME TO records_v1");
    if (rc == SQLITE_OK) rc = db.exec(kCreateV2);
    if (rc != SQLITE_OK) return rc;
    Stmt old;
    rc = db.prepare("SELECT id, received, pid, uid, host, text FROM records_v1 ORDER BY id", &old);
    if (rc != SQLITE_OK) return rc;
    while ((rc = old.step()) == SQLITE_ROW) {
        Submission s;
        s.received_us = old.int64(1);
        s.pid = old.int64(2);
        s.uid = old.int64(3);
        s.host = std::string(old.bytes(4));
        s.text = std::string(old.bytes(5));
        int64_t id = 0;
        int irc = insert_rows(db, old.int64(0), s, &id);
        if (irc != SQLITE_OK) return irc;
    }
    if (rc != SQLITE_DONE) return rc;
    old = Stmt();
    rc = db.exec("DROP TABLE records_v1");
    if (rc != SQLITE_OK) return rc;
    /* Ids handed out by version 1 and since deleted stay unused. */
    std::string seq = std::to_string(old_seq);
    std::string sql = "UPDATE sqlite_sequence SET seq = max(seq, " + seq + ") WHERE name='records';"
                      "INSERT INTO sqlite_sequence(name, seq) SELECT 'records', " + seq +
                      " WHERE " + seq + " > 0 AND NOT EXISTS"
                      " (SELECT 1 FROM sqlite_sequence WHERE name='records')";
    return db.exec(sql.c_str());
}

/* Why a database must not be written, or ok. */
Status refusal(const Header &h, const std::string &path) {
    if ((h.app != 0 && h.app != kApplicationId) || (h.version == 0 && h.tables != 0))
        return {kExitIoErr, "cannot use " + path + ": not a vadmel-log store; left as it is"};
    if (h.version > kSchemaVersion)
        return {kExitIoErr, "cannot use the store " + path + ": its schema version " +
                                std::to_string(h.version) + " is newer than this program's (" +
                                std::to_string(kSchemaVersion) + "); left as it is"};
    return {};
}

}  // namespace

/* One statement, so one read transaction: the three values always belong to
 * the same state of the file, even while another process creates the schema
 * (read one by one, a reader could see version 0 beside the new tables). */
int read_header(Db &db, Header *h) {
    Stmt s;
    int rc = db.prepare("SELECT (SELECT user_version FROM pragma_user_version),"
                        " (SELECT application_id FROM pragma_application_id),"
                        " (SELECT count(*) FROM sqlite_schema)",
                        &s);
    if (rc == SQLITE_OK) rc = s.step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    h->version = s.int64(0);
    h->app = s.int64(1);
    h->tables = s.int64(2);
    return SQLITE_OK;
}

/* Header and schema in one read transaction, so that they belong to the
 * same state of the file even while another process creates the schema. */
Status refuse_foreign(Db &db, const std::string &path, int64_t *tables, bool *current) {
    Header h;
    int rc = db.exec("BEGIN");
    if (rc == SQLITE_OK) rc = read_header(db, &h);
    Status s = rc == SQLITE_OK ? refusal(h, path) : sqlite_status(db, rc, "cannot read the store", path);
    if (s.ok()) s = verify_schema(db, path, h.version);
    db.exec("COMMIT");
    *tables = h.tables;
    *current = h.version == kSchemaVersion && h.app == kApplicationId;
    return s;
}

Status ensure_schema(Db &db, const std::string &path) {
    Header h;
    int rc = read_header(db, &h);
    if (rc != SQLITE_OK) return sqlite_status(db, rc, "cannot read the store", path);
    if (h.version == kSchemaVersion && h.app == kApplicationId) return {};

    rc = db.exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return sqlite_status(db, rc, "cannot prepare the store", path);
    Status st;
    rc = read_header(db, &h);
    if (rc != SQLITE_OK) st = sqlite_status(db, rc, "cannot read the store", path);
    else if (st = refusal(h, path); st.ok()) st = verify_schema(db, path, h.version);
    /* Unless refused, or another process finished the work first: */
    if (st.ok() && h.version != kSchemaVersion) {
        rc = h.version == 0 ? db.exec(kCreateV2) : h.version == 1 ? migrate_v1(db) : SQLITE_OK;
        if (rc == SQLITE_OK) rc = db.exec(kCreateV3);
        if (rc == SQLITE_OK) rc = db.exec("INSERT INTO retention VALUES(0, 0, 0)");
        if (rc == SQLITE_OK) rc = stamp(db);
        if (rc != SQLITE_OK)
            st = sqlite_status(db, rc,
                               h.version == 0 ? "cannot create the schema of"
                                              : "cannot migrate the store",
                               path);
    }
    if (st.ok()) {
        rc = db.exec("COMMIT");
        if (rc != SQLITE_OK) st = sqlite_status(db, rc, "cannot prepare the store", path);
    }
    if (!st.ok()) db.exec("ROLLBACK");
    return st;
}

}  // namespace vstore
