/*
 * test_log_failures.cpp - vadmel-log's exit values and their one-line
 * messages, end to end: usage, unknown records, a store its submitter may
 * not write (77, seen through vadmel by a user who is not root), a damaged
 * database (74, left as it was), a store locked past the timeout (75).
 * Scenarios that run vadmel or change users do so in a sandbox (private IPC
 * and mount namespaces, tmpfs over /opt).
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "sandbox.h"
#include "store.h"
#include "store_test_util.h"
#include "vadmel_test_util.h"

namespace {

constexpr uid_t kNobody = 65534;
const std::string kText = "\"pCallHomeCandidate=C;EventSeverity=3;\"";


/* One line on standard error, naming the program. */
void expect_one_line(const std::string &err, const std::string &program, const std::string &what) {
    EXPECT_EQ(err.rfind(program + ": ", 0), 0u) << what << ": " << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << what << ": " << err;
}

TEST(LogExit, UsageUnknownRecordsHelpAndVersion) {
    st::TempDir d;
    const std::string db = d / "records.db";
    ASSERT_EQ(st::log_cmd({kText}, db).exit_value(), 0);
    struct Case {
        std::vector<std::string> args;
        int exit_value;
        const char *out; /* expected in standard output */
    };
    const Case cases[] = {
        {{kText, "extra"}, 64, ""},
        {{"\"", "\""}, 64, ""},
        {{}, 64, ""},
        {{"frobnicate"}, 64, ""},
        {{"list", "-n", "ten"}, 64, ""},
        {{"list", "-n", "-1"}, 64, ""},
        {{"list", "-o", "xml"}, 64, ""},
        {{"list", "--since", "the day before"}, 64, ""},
        {{"list", "--until", "2026-02-30"}, 64, ""},
        {{"list", "--severity", "-1"}, 64, ""},
        {{"list", "--text", " "}, 64, ""},
        {{"show"}, 64, ""},
        {{"show", "x1"}, 64, ""},
        {{"show", "0"}, 64, ""},
        {{"show", "2"}, 1, ""},
        {{"show", "1", "-o", "raw"}, 0, "\"pCallHomeCandidate=C;EventSeverity=3;\"\n"},
        {{"--help"}, 0, "Exit values"},
        {{"list", "--help"}, 0, "--severity"},
        {{"show", "--help"}, 0, "raw"},
        {{"export", "--help"}, 0, "--text"},
        {{"--version"}, 0, "vadmel-log 1."},
    };
    for (const Case &c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        vt::Run r = st::log_cmd(c.args, db);
        EXPECT_EQ(r.exit_value(), c.exit_value) << what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << r.out;
        if (c.exit_value != 0) expect_one_line(r.err, "vadmel-log", what);
        else EXPECT_EQ(r.err, "") << what;
    }
    EXPECT_EQ(st::log_cmd({"frobnicate"}, db).err,
              "vadmel-log: unknown subcommand 'frobnicate'; see vadmel-log --help\n");
    /* Queries of a store that does not exist say so and create nothing. */
    const std::string none = d / "none/records.db";
    for (const auto &query : std::vector<std::vector<std::string>>{{"list"}, {"export"}, {"show", "1"}}) {
        vt::Run r = st::log_cmd(query, none);
        EXPECT_EQ(r.exit_value(), 1) << query[0];
        EXPECT_EQ(r.out + r.err, "vadmel-log: no record store at " + none + "\n") << query[0];
    }
    EXPECT_FALSE(vt::exists(d / "none"));
}

/* Runs fn as nobody (in a forked child) and returns its exit status. */
int as_nobody(const std::function<int()> &fn) {
    pid_t p = fork();
    if (p == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

/* Root and the directory's group may write the store; anybody else gets 77
 * and a message through vadmel, and can still read it. */
TEST(LogExit, SubmitterThatMayNotWriteGetsPermissionDenied) {
    ISOLATED_FOR(true, 120, {
        ASSERT_TRUE(st::install_vadmel_log());
        ASSERT_EQ(mkdir("/opt/ro", 0755), 0);
        auto submit = [](const std::string &db, int want, const std::string &msg) {
            return as_nobody([&] {
                vt::Run r = vt::vadmel({kText}, {"VADMEL_LOG_DB=" + db});
                if (r.exit_value() != want) return fprintf(stderr, "%d %s", r.exit_value(), r.err.c_str()), 1;
                if (want && r.err != "vadmel-log: " + msg + "\n") return fprintf(stderr, "%s", r.err.c_str()), 2;
                return 0;
            });
        };
        /* no store yet, in a directory nobody may not write */
        EXPECT_EQ(submit("/opt/ro/records.db", 77,
                         "cannot create the store /opt/ro/records.db: Permission denied"), 0);
        EXPECT_EQ(submit("/opt/ro/sub/records.db", 77,
                         "cannot create the directory /opt/ro/sub: Permission denied"), 0);
        /* a store made by root: readable by all, writable by root and group */
        ASSERT_EQ(st::log_cmd({kText}, "/opt/ro/records.db").exit_value(), 0);
        EXPECT_EQ(submit("/opt/ro/records.db", 77,
                         "cannot write the store /opt/ro/records.db: Permission denied"), 0);
        EXPECT_EQ(as_nobody([] {
                      vt::Run r = st::log_cmd({"list"}, "/opt/ro/records.db");
                      return r.exit_value() == 0 && r.out.rfind("1 ", 0) == 0 ? 0 : 1;
                  }),
                  0);
        /* the group model: a 2775 directory of nobody's group */
        ASSERT_EQ(mkdir("/opt/grp", 0755), 0);
        ASSERT_EQ(chown("/opt/grp", 0, kNobody), 0);
        ASSERT_EQ(chmod("/opt/grp", 02775), 0);
        ASSERT_EQ(st::log_cmd({kText}, "/opt/grp/records.db").exit_value(), 0);
        EXPECT_EQ(submit("/opt/grp/records.db", 0, ""), 0);
        EXPECT_EQ(st::log_cmd({"list", "-n", "all"}, "/opt/grp/records.db").out.substr(0, 2), "1 ");
        EXPECT_EQ(st::lines(st::log_cmd({"list", "-n", "all"}, "/opt/grp/records.db").out).size(), 2u);
    });
}

/* A damaged database is reported with 74 through vadmel, and not touched. */
TEST(LogExit, DamagedDatabaseGivesIoErrorAndIsLeftAsItWas) {
    ISOLATED_MOUNTS({
        ASSERT_TRUE(st::install_vadmel_log());
        ASSERT_EQ(mkdir("/opt/store", 0755), 0);
        const std::string db = "/opt/store/records.db";
        std::string junk = "SQLite format 3";
        for (int i = 0; i < 5000; ++i) junk += (char)(i * 13 + 1);
        st::write_file(db, junk);
        vt::Run r = vt::vadmel({kText}, {"VADMEL_LOG_DB=" + db});
        EXPECT_EQ(r.exit_value(), 74);
        expect_one_line(r.err, "vadmel-log", "damaged");
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
        EXPECT_TRUE(st::read_file(db) == junk);
        vt::Run q = st::log_cmd({"list"}, db);
        EXPECT_EQ(q.exit_value(), 74);
        expect_one_line(q.err, "vadmel-log", "damaged, list");
        EXPECT_TRUE(st::read_file(db) == junk);
    });
}

/* A writer that holds the store longer than the busy timeout makes a
 * submission fail with 75 (try again), not wait for ever or lose it. */
TEST(LogExit, StoreLockedPastTheTimeoutGivesTryAgain) {
    st::TempDir d;
    const std::string db = d / "records.db";
    ASSERT_EQ(st::log_cmd({kText}, db).exit_value(), 0);
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const int64_t t0 = time(nullptr);
    vt::Run r = st::log_cmd({kText}, db);
    EXPECT_EQ(r.exit_value(), 75);
    EXPECT_GE(time(nullptr) - t0, vstore::kBusyTimeoutMs / 1000 - 1);
    expect_one_line(r.err, "vadmel-log", "locked");
    EXPECT_NE(r.err.find("try again"), std::string::npos) << r.err;
    /* readers are not held up by the writer */
    EXPECT_EQ(st::lines(st::log_cmd({"list"}, db).out).size(), 1u);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(st::log_cmd({kText}, db).exit_value(), 0);
    EXPECT_EQ(st::lines(st::log_cmd({"list"}, db).out).size(), 2u);
}

/* A full disk is an I/O error (74); what was acknowledged before stays
 * intact and readable, and the store is sound. */
/* On a small file system every record is stored: the oldest go to keep
 * the default limits (a tenth of it at most, 15% left free), and status
 * counts them.  Only when something else leaves no room at all does a
 * submission fail (74), and then nothing that was stored is lost. */
TEST(LogExit, ASmallDiskKeepsTheNewestRecordsAndAFullOneGivesIoError) {
    ISOLATED_MOUNTS({
        ASSERT_EQ(mkdir("/opt/small", 0755), 0);
        ASSERT_EQ(mount("tmpfs", "/opt/small", "tmpfs", 0, "size=4m"), 0);
        const std::string db = "/opt/small/records.db";
        const std::string text = st::sample_text();
        constexpr int kRecords = 150;  // about 1.5 MB of records
        for (int i = 0; i < kRecords; ++i) ASSERT_EQ(st::log_cmd({text}, db).exit_value(), 0) << i;
        st::Json j;
        const std::string status = st::log_cmd({"status", "--json"}, db).out;
        const auto kept = st::lines(st::log_cmd({"list", "-n", "all"}, db).out);
        ASSERT_FALSE(kept.empty());
        const long first = strtol(kept[0].c_str(), nullptr, 10);
        EXPECT_EQ(strtol(kept.back().c_str(), nullptr, 10), kRecords) << "the newest kept";
        EXPECT_EQ(first + (long)kept.size() - 1, kRecords) << "the oldest removed";
        EXPECT_EQ(j.get(status, "$.removed.records"), std::to_string(first - 1)) << status;
        EXPECT_EQ(j.get(status, "$.removed.last_id"), std::to_string(first - 1)) << status;
        EXPECT_LE(std::stol(*j.get(status, "$.size.used")), 4 * 1024 * 1024 / 10) << status;

        std::string filler(64 * 1024, 'x');
        FILE *f = fopen("/opt/small/filler", "w");
        while (f && fwrite(filler.data(), 1, filler.size(), f) == filler.size() && fflush(f) == 0) {
        }
        if (f) fclose(f);
        vt::Run r = st::log_cmd({text}, db);
        EXPECT_EQ(r.exit_value(), 74) << r.err;
        expect_one_line(r.err, "vadmel-log", "disk full");
        EXPECT_NE(r.err.find("full"), std::string::npos) << r.err;
        EXPECT_EQ(st::lines(st::log_cmd({"list", "-n", "all"}, db).out), kept);
    });
}

}  // namespace
