/*
 * test_store.cpp - the record store library: creating and opening a store,
 * the record's JSON, the migration from schema version 1, and files that are
 * damaged or not stores, which must be refused and left byte for byte as
 * they were.  Stores live in temporary directories.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "codec_support.h"
#include "store.h"
#include "store_test_util.h"

namespace {

// True when anything at all exists at the path, whatever its type; used for the WAL file, which an
// empty regular file satisfies.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

/* The property string of a record whose every field is absent or 0. */
std::string default_text() {
    // Value-initialisation zeroes every field and pointer, so the text is what the formatter
    // writes for an empty record, one of the edge inputs in the unusual-records test.
    SAELLogData r{};
    return codec_test::take(vadmelp_makestr(&r));
}

// The default time carries a fractional part, 123456 microseconds, which the JSON test expects to
// see as six digits after the seconds.
vstore::Submission sub(std::string text, int64_t received_us = 1700000000123456) {
    vstore::Submission s;
    s.received_us = received_us;
    s.pid = 4242;
    s.uid = 1000;
    s.host = "testhost";
    s.text = std::move(text);
    return s;
}

/* A plain SQLite connection for looking at a store from outside. */
class Raw {
public:
    // sqlite3_open creates a missing file, which the migration test and the foreign-database case
    // rely on; an open failure is not checked, and later calls then report "<error>" or false.
    explicit Raw(const std::string &path) { sqlite3_open(path.c_str(), &db_); }
    ~Raw() { sqlite3_close(db_); }
    std::string one(const std::string &sql) {
        sqlite3_stmt *s = nullptr;
        std::string out = "<error>";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            int rc = sqlite3_step(s);
            // Reading the column as a blob returns integers as their decimal text and keeps
            // non-UTF-8 bytes intact; the byte count is taken after the blob call, as SQLite
            // requires for a correct length.
            out = rc == SQLITE_ROW ? (sqlite3_column_type(s, 0) == SQLITE_NULL
                                          ? "<null>"
                                          : std::string((const char *)sqlite3_column_blob(s, 0),
                                                        (size_t)sqlite3_column_bytes(s, 0)))
                                   : rc == SQLITE_DONE ? "<none>" : "<error>";
        }
        // Finalizing a null statement is a no-op, so this also runs after a failed prepare.
        sqlite3_finalize(s);
        return out;
    }
    // Runs every semicolon-separated statement in turn; true only if all of them succeed.
    bool exec(const std::string &sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3 *db_ = nullptr;
};

// Failures are recorded without aborting, and a default Row comes back, so one missing id does not
// stop the rest of a test.
vstore::Row stored(vstore::Store &s, int64_t id) {
    vstore::Row row;
    bool found = false;
    EXPECT_TRUE(s.get(id, &row, &found).ok());
    EXPECT_TRUE(found) << id;
    return row;
}

TEST(StoreOpen, CreatesDirectoryAndFileForTheGroupWithTheCurrentSchema) {
    st::TempDir d;
    const std::string path = d / "var/lib/vadmel/records.db";
    // Under 077 the group and other bits would be masked off, so seeing 02775 and 0664 below shows
    // that open_writer sets the modes itself; the old mask is restored straight after the open.
    mode_t old = umask(077); /* the modes must not depend on the umask */
    {
        // The inner scope destroys the Store, closing it, before the files are examined.
        vstore::Store s;
        vstore::Status st = vstore::Store::open_writer(path, &s);
        umask(old);
        ASSERT_TRUE(st.ok()) << st.message;
        ASSERT_TRUE(s.insert({sub(st::sample_text())}).ok());
    }
    struct stat sd, sf;
    ASSERT_EQ(stat((d / "var/lib/vadmel").c_str(), &sd), 0);
    ASSERT_EQ(stat(path.c_str(), &sf), 0);
    // Setgid directory, group-writable, and a group-writable file, so that group members can
    // create and write the store.
    EXPECT_EQ(sd.st_mode & 07777, 02775u);
    EXPECT_EQ(sf.st_mode & 07777, 0664u);
    /* the WAL is folded in on close, but stays for readers that may not
     * create it */
    EXPECT_TRUE(exists(path + "-wal"));
    EXPECT_EQ(st::read_file(path + "-wal"), "");
    Raw raw(path);
    // user_version and application_id live in the database header, so an outside connection reads
    // exactly what the store wrote.
    EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(vstore::kSchemaVersion));
    EXPECT_EQ(raw.one("PRAGMA application_id"), std::to_string(vstore::kApplicationId));
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");

    /* A missing store is no error for a reader; a file where the directory
     * should be cannot become one. */
    vstore::Store r;
    bool missing = false;
    // A missing store is reported through the flag with an ok status, not as an error.
    EXPECT_TRUE(vstore::Store::open_reader(d / "none/records.db", &r, &missing).ok());
    EXPECT_TRUE(missing);
    st::write_file(d / "file", "x");
    // "file" is a regular file, so the directory records.db would need cannot be made; the code
    // must be kExitCantCreate and the message must name that blocking path.
    vstore::Status st = vstore::Store::open_writer(d / "file/records.db", &r);
    EXPECT_EQ(st.code, vstore::kExitCantCreate) << st.message;
    EXPECT_NE(st.message.find(d / "file"), std::string::npos) << st.message;
}

TEST(StoreRecord, SampleRecordIsKeptWithItsEnvelopeFilterColumnsAndJson) {
    st::TempDir d;
    vstore::Store s;
    ASSERT_TRUE(vstore::Store::open_writer(d / "r.db", &s).ok());
    const std::string text = st::sample_text();
    std::vector<int64_t> ids;
    // On a fresh store the ids are handed out in submission order, starting at 1.
    ASSERT_TRUE(s.insert({sub(text), sub(text)}, &ids).ok());
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
    vstore::Row row = stored(s, 2);
    EXPECT_EQ(row.text, text);
    // Severity, creator and symptom are filter columns derived from the parsed text, not from the
    // envelope.
    EXPECT_EQ(row.severity, 6);
    EXPECT_EQ(row.creator, "CREATORID");
    EXPECT_EQ(row.symptom, "SYMPTOMSTRING");

    st::Json j;
    const std::string doc = vstore::row_json(row);
    ASSERT_TRUE(j.valid(doc)) << doc;
    // The key order is fixed: the envelope first, then the raw text, then the parsed record.
    EXPECT_EQ(j.keys(doc, "$"),
              (std::vector<std::string>{"id", "received", "pid", "uid", "host", "text", "record"}));
    EXPECT_EQ(j.get(doc, "$.id"), "2");
    EXPECT_EQ(j.get(doc, "$.received"), "2023-11-14T22:13:20.123456Z");
    EXPECT_EQ(j.get(doc, "$.pid"), "4242");
    EXPECT_EQ(j.get(doc, "$.uid"), "1000");
    EXPECT_EQ(j.get(doc, "$.host"), "testhost");
    EXPECT_EQ(j.get(doc, "$.text"), text);
    // Numeric record fields are JSON numbers, not strings.
    EXPECT_EQ(j.type(doc, "$.record.CalledHome"), "integer");
    EXPECT_EQ(j.get(doc, "$.record.pNodeData[1].pHostName"), "HOSTNAME");
    EXPECT_EQ(j.get(doc, "$.record.pFRUListData[0].pLocCode[4]"), "DDD");
    EXPECT_EQ(j.get(doc, "$.record.pFixPackageInfo"), "[\"ABC\",\"DEF\",\"XYZ\",\"CCC\",\"DDD\"]");
    // record_matches returns an empty string when the JSON agrees with the parse of the text,
    // otherwise a description of the difference.
    EXPECT_EQ(st::record_matches(j, doc, text), "");

    Raw raw(d / "r.db");
    // record_hosts holds one row per node host name; the sample's two nodes both name HOSTNAME.
    EXPECT_EQ(raw.one("SELECT group_concat(pHostName) FROM record_hosts WHERE record_id = 1"),
              "HOSTNAME,HOSTNAME");
    // records_text is the full-text table, and both rows contain the word.
    EXPECT_EQ(raw.one("SELECT count(*) FROM records_text WHERE records_text MATCH 'errortest'"), "2");
    /* the stored JSON serves SQLite's JSON functions */
    EXPECT_EQ(raw.one("SELECT json_extract(record, '$.pNodeData[0].pErrorCode') FROM records"
                      " WHERE id = 1"),
              "ERRORCODE");
}

/* Absent texts, lists and arrays are null; negative counts give empty lists
 * and absent arrays; bytes outside UTF-8 become \u00XX, UTF-8 passes. */
TEST(StoreRecord, JsonOfUnusualRecordsFollowsTheParser) {
    st::TempDir d;
    vstore::Store s;
    ASSERT_TRUE(vstore::Store::open_writer(d / "r.db", &s).ok());
    // One text holding UTF-8 é, the bytes 0xff and 0x01, an escaped quote and backslash, a
    // negative FRU count, a node count of 1 with a non-list value, a CecMT count of 3 with a
    // single value, a CecMS count of -1, and a fix-package count of 2 whose value is null.
    const std::string odd =
        "\"pCallHomeCandidate=caf\xc3\xa9\xff\x01\"\\;numOfFRULists=-2;pFRUListData=*;"
        "numOfNodes=1;pNodeData=x;numOfCecMT.0=3;pCecMT.0=a|;numOfCecMS.0=-1;pCecMS.0=q|;"
        "numOfFixPackages=2;pFixPackageInfo=null;\"";
    std::vector<std::string> texts{odd, "", "no pairs at all", default_text()};
    // A fixed seed keeps the 150 random texts the same on every run.
    st::RandomRecords random(2024);
    for (int i = 0; i < 150; ++i) texts.push_back(random.next());
    std::vector<vstore::Submission> subs;
    for (const auto &t : texts) subs.push_back(sub(t));
    ASSERT_TRUE(s.insert(subs).ok());

    st::Json j;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Text i was inserted at position i of a fresh store, so it is id i + 1.
        vstore::Row row = stored(s, (int64_t)i + 1);
        const std::string doc = vstore::row_json(row);
        ASSERT_TRUE(j.valid(doc)) << i;
        EXPECT_EQ(row.text, texts[i]) << i;
        // The stored text keeps its raw bytes, while the JSON's text field holds st::decoded of
        // it.
        EXPECT_EQ(j.get(doc, "$.text"), st::decoded(texts[i])) << i;
        EXPECT_EQ(st::record_matches(j, doc, texts[i]), "") << i << ": " << texts[i];
    }
    const std::string doc = vstore::row_json(stored(s, 1));
    EXPECT_NE(doc.find("\"pCallHomeCandidate\":\"caf\xc3\xa9\\u00ff\\u0001\\\"\\\\\""),
              std::string::npos)
        << doc;
    EXPECT_EQ(j.type(doc, "$.record.pFRUListData"), "null");
    // A count of 3 with one value yields ["a","",""], padded with empty strings; the CecMS count
    // of -1 yields an empty list.
    EXPECT_EQ(j.get(doc, "$.record.pNodeData[0].pCecMT"), "[\"a\",\"\",\"\"]");
    EXPECT_EQ(j.get(doc, "$.record.pNodeData[0].pCecMS"), "[]");
    // A count of 2 with a null value gives null, and a field absent from the text is also null.
    EXPECT_EQ(j.type(doc, "$.record.pFixPackageInfo"), "null");
    EXPECT_EQ(j.type(doc, "$.record.pErrLogLabel"), "null");
}

/* A text the parser will not make a record of (a count beyond any property
 * string) is still kept, byte for byte, with no record. */
TEST(StoreRecord, TextWithoutARecordIsStillKept) {
    st::TempDir d;
    vstore::Store s;
    ASSERT_TRUE(vstore::Store::open_writer(d / "r.db", &s).ok());
    // A count of 9000 is beyond what this text can hold, so the parser refuses it; the assertion
    // on the next line makes sure of that before the store is tested.
    const std::string text = "\"numOfFRULists=9000;pFRUListData=*;EventSeverity=7;\"";
    ASSERT_EQ(vadmelp_makeSAELLogData(text.c_str()), nullptr);
    ASSERT_TRUE(s.insert({sub(text)}).ok());
    vstore::Row row = stored(s, 1);
    EXPECT_EQ(row.text, text);
    // EventSeverity=7 appears in the text, yet no severity is stored, because the derived columns
    // come only from a parsed record.
    EXPECT_FALSE(row.severity.has_value());
    EXPECT_FALSE(row.record.has_value());
    st::Json j;
    EXPECT_EQ(j.type(vstore::row_json(row), "$.record"), "null");
    // Even without a record, the line form still begins with the id and a space.
    EXPECT_EQ(vstore::row_line(row, true).substr(0, 2), "1 ");
}

/* Version 1 kept the envelope and the text; opening brings it to version 2
 * in place: same ids, same texts, derived columns rebuilt from the texts,
 * and ids handed out before (even of rows deleted since) never reused. */
TEST(StoreMigration, Version1IsBroughtUpToDateInPlace) {
    st::TempDir d;
    const std::string path = d / "v1.db";
    const std::string text = st::sample_text();
    const std::string odd = "\"pCreatorID=old\xfe;EventSeverity=3;\"";
    {
        // Builds the version 1 layout by hand, with only the envelope and the text, WAL mode and
        // user_version 1.
        Raw raw(path);
        ASSERT_TRUE(raw.exec(
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE records(id INTEGER PRIMARY KEY AUTOINCREMENT, received INTEGER NOT NULL,"
            " pid INTEGER NOT NULL, uid INTEGER NOT NULL, host TEXT NOT NULL, text BLOB NOT NULL);"
            "CREATE INDEX records_received ON records(received);"
            "PRAGMA user_version=1;"));
        // Ids 1, 2 and 5 are given explicitly; the odd text goes in as a hex blob so that its 0xfe
        // byte is stored exactly. The row inserted without an id then gets 6 and is deleted,
        // leaving the sequence at 6 above the highest live id, 5.
        ASSERT_TRUE(raw.exec("INSERT INTO records VALUES(1, 1000000, 10, 0, 'a', CAST('" + text +
                             "' AS BLOB)), (2, 2000000, 11, 5, 'b', CAST(x'" +
                             [&] {
                                 std::string h;
                                 char b[3];
                                 // Buffer size 3 leaves room for two hex digits and the
                                 // terminator, and unsigned char stops negative bytes from
                                 // widening; 0xfe becomes "fe".
                                 for (unsigned char c : odd) snprintf(b, 3, "%02x", c), h += b;
                                 return h;
                             }() + "' AS BLOB)), (5, 5000000, 12, 0, 'c', CAST('\"\"' AS BLOB));"
                                   "INSERT INTO records(received, pid, uid, host, text)"
                                   " VALUES(7000000, 13, 0, 'd', 'x'); DELETE FROM records WHERE id = 6;"));
        ASSERT_EQ(raw.one("SELECT seq FROM sqlite_sequence"), "6");
    }
    vstore::Store s;
    vstore::Status st = vstore::Store::open_writer(path, &s);
    ASSERT_TRUE(st.ok()) << st.message;
    {
        Raw raw(path);
        EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(vstore::kSchemaVersion));
        EXPECT_EQ(raw.one("SELECT group_concat(id) FROM (SELECT id FROM records ORDER BY id)"), "1,2,5");
        // No table named records_v1 is left behind after the migration.
        EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_schema WHERE name = 'records_v1'"), "0");
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
    }
    vstore::Row r1 = stored(s, 1), r2 = stored(s, 2), r5 = stored(s, 5);
    EXPECT_EQ(r1.text, text);
    EXPECT_EQ(r1.received_us, 1000000);
    EXPECT_EQ(r1.pid, 10);
    EXPECT_EQ(r1.host, "a");
    EXPECT_EQ(r1.creator, "CREATORID");
    EXPECT_EQ(r2.text, odd);
    EXPECT_EQ(r2.uid, 5);
    // The derived creator keeps the raw 0xfe byte as it is.
    EXPECT_EQ(r2.creator, "old\xfe");
    EXPECT_EQ(r5.text, "\"\"");
    st::Json j;
    EXPECT_EQ(st::record_matches(j, vstore::row_json(r1), text), "");
    int n = 0;
    vstore::Filter by_host;
    by_host.host = "HOSTNAME";
    // The callback counts each row and returns true to go on; only row 1, the sample text, names
    // HOSTNAME.
    ASSERT_TRUE(s.select(by_host, {}, false, [&](const vstore::Row &) { return ++n > 0; }).ok());
    EXPECT_EQ(n, 1);
    std::vector<int64_t> ids;
    ASSERT_TRUE(s.insert({sub(text)}, &ids).ok());
    // The new id is 7, not 6: the sequence carried over from version 1 stops the deleted id from
    // being reused.
    EXPECT_EQ(ids, std::vector<int64_t>{7});
}

/* An operation that runs past the limit is stopped (75) and leaves the
 * store as it was, its write lock released. */
TEST(StoreOpen, OperationsPastTheRunLimitAreStoppedAndReleaseTheStore) {
    st::TempDir d;
    vstore::Store s;
    ASSERT_TRUE(vstore::Store::open_writer(d / "r.db", &s).ok());
    const std::vector<vstore::Submission> many(300, sub(st::sample_text()));
    ASSERT_TRUE(s.insert(many).ok());
    // A limit of 0 ensures the 300-row insert runs past it; the code is kExitTempFail (75), and
    // the message asks the caller to try again.
    s.limit_runs(0);
    vstore::Status st = s.insert(many);
    EXPECT_EQ(st.code, vstore::kExitTempFail) << st.message;
    EXPECT_NE(st.message.find("try again"), std::string::npos) << st.message;
    Raw raw(d / "r.db");
    // BEGIN IMMEDIATE needs the write lock, so it succeeds only if the stopped insert released it.
    EXPECT_TRUE(raw.exec("BEGIN IMMEDIATE; ROLLBACK")) << "the write lock is free";
    // Still 300 rows: none of the stopped batch was kept.
    EXPECT_EQ(raw.one("SELECT count(*) FROM records"), "300");
    st = s.select({}, {}, true, [](const vstore::Row &) { return true; });
    EXPECT_EQ(st.code, vstore::kExitTempFail) << st.message;
    // Restoring the normal limit makes the same Store usable again.
    s.limit_runs(vstore::kRunLimitMs);
    EXPECT_TRUE(s.insert({sub("\"\"")}).ok());
}

/* A file that is not a usable store is refused with exit 74 and its bytes
 * are left exactly as they were, for inspection. */
TEST(StoreOpen, DamagedForeignOrNewerFilesAreRefusedAndLeftAsTheyWere) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
    };
    // Builds a real 50-record store, then checkpoints with TRUNCATE so the main file alone holds
    // everything; with wal false it also switches to a rollback journal, so no WAL is left.
    auto valid_store = [&](const std::string &path, bool wal) {
        {
            vstore::Store s;
            ASSERT_TRUE(vstore::Store::open_writer(path, &s).ok());
            std::vector<vstore::Submission> many(50, sub(st::sample_text()));
            ASSERT_TRUE(s.insert(many).ok());
        }
        Raw raw(path); /* fold the WAL in, so the file alone is the store */
        ASSERT_TRUE(raw.exec(wal ? "PRAGMA wal_checkpoint(TRUNCATE)"
                                 : "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE"));
    };
    const Case cases[] = {
        {"not a database", [](const std::string &p) {
             std::string junk;
             // The first byte is 3, so the file lacks the SQLite header.
             for (int i = 0; i < 9000; ++i) junk += (char)(i * 7 + 3);
             st::write_file(p, junk);
         }},
        {"pages overwritten (WAL mode)", [&](const std::string &p) {
             valid_store(p, true);
             std::string bytes = st::read_file(p);
             // The first 4096 bytes are kept, so the header still reads as valid while every later
             // page is garbage.
             for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = (char)(0x5A ^ i);
             st::write_file(p, bytes);
         }},
        {"pages overwritten (rollback journal)", [&](const std::string &p) {
             valid_store(p, false);
             std::string bytes = st::read_file(p);
             for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = (char)(0xA5 ^ i);
             st::write_file(p, bytes);
         }},
        {"another program's database", [](const std::string &p) {
             Raw raw(p);
             // A valid SQLite file whose tables are not the store's and whose header ids were
             // never set.
             raw.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)");
         }},
        {"a newer schema", [&](const std::string &p) {
             valid_store(p, true);
             Raw raw(p);
             raw.exec("PRAGMA user_version=" + std::to_string(vstore::kSchemaVersion + 1));
         }},
    };
    for (const Case &c : cases) {
        st::TempDir d;
        const std::string path = d / "records.db";
        // open_writer may accept the file and fail only on first use, so the insert is tried too;
        // either way the result must be kExitIoErr (74), naming the path.
        c.make(path);
        const std::string before = st::read_file(path);
        ASSERT_FALSE(before.empty()) << c.name;
        vstore::Store s;
        vstore::Status st = vstore::Store::open_writer(path, &s);
        if (st.ok()) st = s.insert({sub(st::sample_text())});
        EXPECT_EQ(st.code, vstore::kExitIoErr) << c.name << ": " << st.message;
        EXPECT_NE(st.message.find(path), std::string::npos) << st.message;
        // Replacing the Store closes it before the bytes are compared, so a close that wrote to
        // the file would also fail the check.
        s = vstore::Store();
        EXPECT_TRUE(st::read_file(path) == before) << c.name << ": the file was changed";
        bool missing = true;
        st = vstore::Store::open_reader(path, &s, &missing);
        // The reader must refuse the same files, whether on open or on its first select, and leave
        // them unchanged as well.
        if (st.ok()) st = s.select({}, {}, true, [](const vstore::Row &) { return true; });
        EXPECT_EQ(st.code, vstore::kExitIoErr) << c.name << " (reading): " << st.message;
        s = vstore::Store();
        EXPECT_TRUE(st::read_file(path) == before) << c.name << ": the file was changed by a reader";
    }
}

}  // namespace
