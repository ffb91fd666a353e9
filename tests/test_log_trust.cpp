/*
 * test_log_trust.cpp - vadmel-log against whoever else may write the
 * store's directory: what a member of its group can plant at the store's
 * path, in its schema or in its rows; a read-only file system; a store
 * replaced or removed under a follower; a reader that goes away.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "follow.h"
#include "sandbox.h"
#include "store.h"
#include "store_test_util.h"
#include "terminal_text.h"

namespace {

namespace fs = std::filesystem;
// The submission every case uses: its candidate "C" is what bad_line requires in each JSON line,
// so a printed record that was not this one stands out.
const std::string kText = "\"pCallHomeCandidate=C;EventSeverity=3;\"";

/* vadmel-log, ended after 20 s should it hang (exit value 124). */
vt::Run bounded(const std::vector<std::string> &args, const std::string &db) {
    // argv[0] is the program name that vt::run passes on, so timeout sees vadmel-log and its
    // arguments; a hang then exits 124, which no expected value here (0 or 74) can match.
    std::vector<std::string> argv{"timeout", "20", VADMEL_LOG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::run("/usr/bin/timeout", argv, {"VADMEL_LOG_DB=" + db, "TZ=UTC"});
}

// Runs every statement in order through sqlite3_exec and gives false if the open or any statement
// fails; the handle is closed on either path.
bool sql(const std::string &db, const std::string &statements) {
    sqlite3 *h = nullptr;
    bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
              sqlite3_exec(h, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    return ok;
}

/* Every entry under dir: a regular file's bytes, or what else it is (never
 * opened).  SQLite's -shm (an index readers rebuild) and an empty -wal (a
 * reader opens one) are left out. */
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        // The last four characters, or the whole path when it is four characters or fewer; "-shm"
        // and "-wal" are both four long.
        const std::string p = e.path(), end = p.substr(p.size() > 4 ? p.size() - 4 : 0);
        // symlink_status records a planted link as a link instead of following it to the outside
        // target.
        const auto t = e.symlink_status().type();
        // Anything but a regular file is stored as its file_type number, so a planted FIFO is
        // never opened, which would block.
        const std::string v = t == fs::file_type::regular ? st::read_file(p) : std::to_string((int)t);
        if (end != "-shm" && !(end == "-wal" && v.empty())) out[p] = v;
    }
    return out;
}

/* The first output line with a control byte in it, or (json) that is not
 * one JSON object of a record of kText. */
std::string bad_line(const std::string &out, bool json) {
    st::Json j;
    for (const auto &l : st::lines(out))
        if (!app::terminal_safe(l) ||
            (json && (!j.valid(l) || j.type(l, "$") != "object" ||
                      j.get(l, "$.record.pCallHomeCandidate") != "C")))
            return l;
    return "";
}

void remove_store(const std::string &db) {
    // Removes the side files too, so no journal of the old store is left beside the object planted
    // at its path.
    for (const char *suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
}

TEST(LogTrust, WhatTheGroupPlantsIsRefusedOrNeverReachesOutput) {
    // plant gives false if it could not set its case up; a null cause means the store must stay
    // usable and only its output is judged.
    struct Case {
        const char *name;
        std::function<bool(const std::string &db, const std::string &outside)> plant;
        const char *cause; /* the refusal; none: used, and what it prints checked */
    };
    const Case cases[] = {
        {"symlink", [](auto &db, auto &outside) {
             remove_store(db);
             return symlink((outside + "/target").c_str(), db.c_str()) == 0;
         }, "it is a symbolic link, not a regular file"},
        {"FIFO", [](auto &db, auto &) { remove_store(db); return mkfifo(db.c_str(), 0664) == 0; },
         "it is a FIFO, not a regular file"},
        {"directory", [](auto &db, auto &) { remove_store(db); return mkdir(db.c_str(), 0775) == 0; },
         "it is a directory, not a regular file"},
        {"trigger", [](auto &db, auto &) {
             // This trigger deletes each row as it is inserted, so a writer that accepted it would
             // report success for records that vanish.
             return sql(db, "CREATE TRIGGER purge AFTER INSERT ON records"
                            " BEGIN DELETE FROM records WHERE id = new.id; END");
         }, "the store's schema has been altered: an extra trigger 'purge'"},
        {"view", [](auto &db, auto &) { return sql(db, "CREATE VIEW v AS SELECT 1"); },
         "the store's schema has been altered: an extra view 'v'"},
        {"altered table", [](auto &db, auto &) { return sql(db, "ALTER TABLE records ADD extra"); },
         "the store's schema has been altered: the table 'records' has been changed"},
        {"endless trigger", [](auto &db, auto &) {
             // The recursive query has no limit and never ends, so any insert firing it would
             // hang; the run must be refused before inserting, with 74, not reach timeout's 124.
             return sql(db, "CREATE TRIGGER spin AFTER INSERT ON records BEGIN SELECT count(*) FROM"
                            " (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c)"
                            " SELECT x FROM c); END");
         }, "an extra trigger 'spin'"},
        {"forged record", [](auto &db, auto &) {
             // Rows 1 to 3 get record texts with embedded newlines, control characters and a
             // second JSON object after the first; the tool must still run and print none of it
             // raw.
             return sql(db, "UPDATE records SET record = '{\"a\":1}}' || char(10) ||"
                            " '{\"forged\":true}' || char(27) WHERE id = 1;"
                            "UPDATE records SET record = '{\"a\":\"' || char(127, 155) || '\"}'"
                            " WHERE id = 2;"
                            "UPDATE records SET record = '{\"a\":1}} {\"forged\":1}' WHERE id = 3");
         }, nullptr},
    };
    const std::vector<std::vector<std::string>> runs = {
        {kText}, {"list"}, {"list", "-o", "json"}, {"export"}, {"show", "1", "-o", "json"}};
    for (const Case &c : cases) {
        st::TempDir d;
        // The store sits in its own subdirectory beside outside, so snapshot(d.path()) covers both
        // the store and the planted link's target.
        const std::string db = d / "store/records.db", outside = d / "outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        st::write_file(outside + "/target", "");
        // Three records give ids 1 to 3 for the forged rows to overwrite and for "show 1".
        for (int i = 0; i < 3; ++i) ASSERT_EQ(st::log_cmd({kText}, db).exit_value(), 0);
        ASSERT_TRUE(c.plant(db, outside)) << c.name;
        // Taken after planting, so refused runs are compared against the planted state itself.
        const auto before = snapshot(d.path()), outside_before = snapshot(outside);
        for (const auto &args : runs) {
            const std::string what = std::string(c.name) + " " + ::testing::PrintToString(args);
            vt::Run r = bounded(args, db);
            if (!c.cause) {
                EXPECT_EQ(r.exit_value(), 0) << what << r.err;
                // JSON checks apply to "list -o json", "show 1 -o json" (more than one argument)
                // and "export"; plain "list" and the submission are only checked for control
                // bytes.
                EXPECT_EQ(bad_line(r.out, args.size() > 1 || args[0] == "export"), "") << what;
                continue;
            }
            // 74 is EX_IOERR from sysexits; a refusal must print nothing on stdout and give its
            // cause on stderr.
            EXPECT_EQ(r.exit_value(), 74) << what << r.err;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_NE(r.err.find(c.cause), std::string::npos) << what << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << r.err;
        }
        if (c.cause) {
            // A refused run must leave every entry, the planted one included, exactly as it was.
            EXPECT_TRUE(snapshot(d.path()) == before) << c.name << ": something changed";
            continue;
        }
        // The forged case has just added a record through kText, so only outside is compared.
        EXPECT_TRUE(snapshot(outside) == outside_before) << c.name;
        // Four lines are awaited: the three records written before planting and the one the kText
        // run added, each within 5000 ms.
        st::Spawned f({"list", "-f", "-n", "all", "-o", "json"}, {"VADMEL_LOG_DB=" + db}, true);
        std::string followed;
        for (int i = 0; i < 4; ++i)
            if (auto l = f.line(5000)) followed += *l + "\n";
        EXPECT_EQ(st::lines(followed).size(), 4u) << followed;
        EXPECT_EQ(bad_line(followed, true), "") << followed;
    }
}

TEST(LogTrust, ReadOnlyFileSystemIsAnIoErrorNotPermission) {
    ISOLATED_MOUNTS({
        ASSERT_EQ(mkdir("/opt/ro", 0755), 0);
        ASSERT_EQ(mount("tmpfs", "/opt/ro", "tmpfs", 0, "size=4m"), 0);
        ASSERT_EQ(st::log_cmd({kText}, "/opt/ro/records.db").exit_value(), 0);
        ASSERT_EQ(mount(nullptr, "/opt/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        for (const char *db : {"/opt/ro/records.db", "/opt/ro/new.db", "/opt/ro/dir/new.db"}) {
            // An existing store, a new file in the read-only directory, and one in a directory
            // that does not exist yet must all report the file system's error, not a permission
            // one.
            vt::Run r = st::log_cmd({kText}, db);
            EXPECT_EQ(r.exit_value(), 74) << db;
            EXPECT_NE(r.err.find("Read-only file system\n"), std::string::npos) << r.err;
        }
        EXPECT_EQ(st::lines(st::log_cmd({"list"}, "/opt/ro/records.db").out).size(), 1u);
    });
}

/* A reader that has seen enough (head) ends the export quietly. */
TEST(LogTrust, ClosedOutputPipeEndsQuietlyWithZero) {
    st::TempDir d;
    const std::string db = d / "records.db";
    vstore::Store s;
    ASSERT_TRUE(vstore::Store::open_writer(db, &s).ok());
    // 200 records, so export still has output to write after head has read its one byte and closed
    // the pipe.
    ASSERT_TRUE(s.insert(std::vector(200, vstore::submission_of(st::sample_text()))).ok());
    // $0 is VADMEL_LOG_BIN; PIPESTATUS[0] makes the shell exit with export's value rather than
    // head's.
    vt::Run r = vt::run("/bin/bash",
                        {"bash", "-c", "\"$0\" export | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}",
                         VADMEL_LOG_BIN},
                        {"VADMEL_LOG_DB=" + db});
    EXPECT_EQ(r.exit_value(), 0) << r.err;
    EXPECT_EQ(r.err, "");
}

/* A store swapped for another history is read from its first record; one
 * swapped for a copy that holds what was printed goes on after it; each
 * with a note. */
TEST(LogTrust, FollowerFollowsTheStoreAcrossReplacement) {
    st::TempDir d;
    const std::string db = d / "records.db", err = d / "follower.err";
    auto store = [&](const std::string &path, const std::string &cand) {
        ASSERT_EQ(st::log_cmd({"\"pCallHomeCandidate=" + cand + ";\""}, path).exit_value(), 0);
    };
    auto next = [](st::Spawned &f) {
        auto l = f.line(5000);
        return l ? *l : "<none>";
    };
    store(db, "A1");
    st::Spawned f({"list", "-f", "-n", "all", "--utc"}, {"VADMEL_LOG_DB=" + db}, true, err);
    EXPECT_NE(next(f).find(" A1 "), std::string::npos);
    // other.db has its own history starting with B1; renaming it over db gives the follower a
    // different file with record 1 first.
    store(d / "other.db", "B1");
    remove_store(db);
    ASSERT_EQ(rename((d / "other.db").c_str(), db.c_str()), 0);
    EXPECT_EQ(next(f).substr(0, 2), "1 ") << "the new store's first record, B1";
    store(db, "B2");
    EXPECT_NE(next(f).find(" B2 "), std::string::npos);
    // The copy holds records 1 and 2, exactly what the follower has printed; after the swap, B3
    // becomes record 3 and only it should be printed.
    ASSERT_TRUE(sql(db, "VACUUM INTO '" + (d / "copy.db") + "'"));
    remove_store(db);
    ASSERT_EQ(rename((d / "copy.db").c_str(), db.c_str()), 0);
    store(db, "B3");
    const std::string l = next(f);
    EXPECT_EQ(l.substr(0, 2), "3 ") << l;
    EXPECT_NE(l.find(" B3 "), std::string::npos) << l;
    // The follower is expected to end with exit 0 on SIGTERM.
    kill(f.pid(), SIGTERM);
    EXPECT_EQ(f.wait(), 0);
    const std::string notes = st::read_file(err);
    EXPECT_NE(notes.find("was replaced; following the new one from its first record"),
              std::string::npos) << notes;
    EXPECT_NE(notes.find("going on after record 2"), std::string::npos) << notes;
}

/* A link planted under the cursor's temporary name is replaced, never
 * written through. */
TEST(LogTrust, ACursorIsNeverWrittenThroughAPlantedLink) {
    st::TempDir d;
    const std::string cursor = d / "cursor", victim = d / "victim";
    st::write_file(victim, "keep");
    // A hard link to victim under the name cursor + ".tmp." + pid, the temporary name the test
    // expects write_cursor to use in this process.
    ASSERT_EQ(link(victim.c_str(), (cursor + ".tmp." + std::to_string(getpid())).c_str()), 0);
    ASSERT_TRUE(vstore::write_cursor(cursor, {7, 9}, true).ok());
    // victim keeps its bytes, so the temporary name was replaced rather than opened and written;
    // the cursor holds the two numbers on one line.
    EXPECT_EQ(st::read_file(victim), "keep");
    EXPECT_EQ(st::read_file(cursor), "7 9\n");
}

}  // namespace
