/*
 * test_log_command.cpp - vadmel-log end to end: the real vadmel submitting to
 * the real vadmel-log placed at /opt/omvu/vadmel inside a private mount
 * namespace (tmpfs over /opt, the store in it), and the query role over
 * stores in temporary directories: round trips, every filter and format,
 * --follow, and the exit values with their messages.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "codec_support.h"
#include "sandbox.h"
#include "store.h"
#include "store_test_util.h"
#include "time_arg.h"
#include "vadmel_test_util.h"

namespace {

const std::string kDb = "/opt/store/records.db"; /* inside the sandbox's tmpfs */



// The buffer is zeroed and gethostname gets one byte less than its size, so the result stays
// NUL-terminated even if the name is cut short; it is compared with the host field the store
// recorded.
std::string host_name() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

/* The first word of every line: the ids of a list. */
std::string ids_of(const std::string &out) {
    std::string ids;
    // A line with no space gives npos to find, so substr keeps the whole line; empty output gives
    // an empty string, which is how a case expecting no records is written.
    for (const auto &l : st::lines(out)) ids += (ids.empty() ? "" : ",") + l.substr(0, l.find(' '));
    return ids;
}

// The sandboxed store starts empty, so the i-th submission (the sample, then 24 random records
// from seed 11) is expected to get id i+1.
TEST(LogCommand, SampleAndRandomRecordsRoundTripThroughVadmel) {
    ISOLATED_FOR(true, 300, {
        ASSERT_TRUE(st::install_vadmel_log());
        std::vector<std::string> texts{st::sample_text()};
        st::RandomRecords random(11);
        for (int i = 0; i < 24; ++i) texts.push_back(random.next());
        st::Json j;
        for (size_t i = 0; i < texts.size(); ++i) {
            // The clock readings around the vadmel run bound the received time the store must have
            // set, checked after parse_time below.
            const int64_t before = app::now_usec();
            vt::Run r = vt::vadmel({texts[i]}, {"VADMEL_LOG_DB=" + kDb});
            const int64_t after = app::now_usec();
            ASSERT_EQ(r.exit_value(), 0) << i << ": " << r.err;
            EXPECT_EQ(r.err, "");
            const std::string id = std::to_string(i + 1);
            /* what vadmel passed on: the text of the record it parsed */
            SAELLogData *parsed = vadmelp_makeSAELLogData(texts[i].c_str());
            const std::string passed = codec_test::take(vadmelp_makestr(parsed));
            codec_test::free_parsed(parsed);
            EXPECT_EQ(passed, texts[i]);
            EXPECT_EQ(st::log_cmd({"show", id, "-o", "raw"}, kDb).out, passed + "\n") << i;

            const std::string doc = st::log_cmd({"show", id, "-o", "json"}, kDb).out;
            ASSERT_TRUE(j.valid(doc)) << doc;
            EXPECT_EQ(j.get(doc, "$.id"), id);
            // The stored pid must be r.pid, the vadmel process itself, so the store records the
            // process that submitted.
            EXPECT_EQ(j.get(doc, "$.pid"), std::to_string(r.pid)) << "the submitter is vadmel";
            EXPECT_EQ(j.get(doc, "$.uid"), std::to_string(getuid()));
            EXPECT_EQ(j.get(doc, "$.host"), host_name());
            EXPECT_EQ(j.get(doc, "$.text"), st::decoded(passed));
            EXPECT_EQ(st::record_matches(j, doc, passed), "") << i;
            std::string received = j.get(doc, "$.received").value_or("");
            app::usec_t at = 0;
            std::string err;
            ASSERT_TRUE(app::parse_time(received, 0, &at, &err)) << received;
            EXPECT_TRUE(at >= before && at <= after) << received;
            // 27 characters is a UTC time with microseconds, e.g. 2023-11-14T22:33:20.000012Z: 19
            // for date and time, 7 for the fraction with its point, 1 for Z.
            EXPECT_EQ(received.size(), 27u) << received;
            EXPECT_EQ(received.back(), 'Z');
        }
    });
}

/* Twelve records with known fields, stored through the library with known
 * times 100 s apart from @1700000000. */
void populate(const std::string &db) {
    // The writer is opened on a path that may not exist yet; all twelve records go in through one
    // insert call.
    vstore::Store s;
    ASSERT_TRUE(vstore::Store::open_writer(db, &s).ok());
    std::vector<vstore::Submission> subs;
    for (int i = 1; i <= 12; ++i) {
        // Only multiples of 4 (4, 8, 12) get nodeB as the second node, which the --host nodeB case
        // relies on.
        std::string host2 = i % 4 == 0 ? "nodeB" : "nodeA";
        std::string symptom = i == 7 ? "disk failure on\x1b[31m bay" : "fan " + std::to_string(i);
        vstore::Submission s1;
        // Record i is received at 1700000000 + 100*i seconds plus i microseconds, so each time is
        // distinct and the id shows in the fraction, e.g. i=12 is 22:33:20.000012Z.
        s1.received_us = (1700000000LL + 100 * i) * 1000000 + i;
        s1.pid = 100 + i;
        s1.uid = i;
        s1.host = "storehost";
        // Record 7's symptom holds an ESC byte, used to check that output escapes it; creator is
        // creatorY for multiples of 3, refcode B100 for 1 to 5, and severity is i%10, so 10, 11
        // and 12 get 0, 1 and 2.
        s1.text = "\"pCallHomeCandidate=cand" + std::to_string(i) + ";numOfNodes=2;pNodeData=*;"
                  "pHostName.0=node" + std::to_string(i) + ";pHostName.1=" + host2 +
                  ";pCreatorID=" + (i % 3 ? "creatorX" : "creatorY") +
                  ";pSystemRefCode=" + (i < 6 ? "B100" : "B200") +
                  ";EventSeverity=" + std::to_string(i % 10) +
                  ";pSymptomString=" + symptom + ";\"";
        subs.push_back(s1);
    }
    ASSERT_TRUE(s.insert(subs).ok());
}

TEST(LogQuery, EveryFilterSelectsItsRecords) {
    st::TempDir d;
    const std::string db = d / "records.db";
    populate(db);
    struct Case {
        std::vector<std::string> args;
        std::string ids;
    };
    // The cases follow from populate: plain list shows the last ten (3 to 12); --severity 7
    // selects i%10 >= 7, i.e. 7, 8 and 9; --host matches the node names but not the submitter's
    // host storehost; --until is inclusive, so @1700000800.000008 keeps record 8; creatorX with
    // B200 and nodeA leaves 7, 10 and 11.
    const Case cases[] = {
        {{"list"}, "3,4,5,6,7,8,9,10,11,12"},
        {{"list", "-n", "all"}, "1,2,3,4,5,6,7,8,9,10,11,12"},
        {{"list", "-n", "3"}, "10,11,12"},
        {{"list", "-n", "0"}, ""},
        {{"list", "-n", "all", "--severity", "7"}, "7,8,9"},
        {{"list", "-n", "all", "--severity", "0"}, "1,2,3,4,5,6,7,8,9,10,11,12"},
        {{"list", "--severity", "4294967295"}, ""},
        {{"list", "--creator", "creatorY"}, "3,6,9,12"},
        {{"list", "--refcode", "B100"}, "1,2,3,4,5"},
        {{"list", "--host", "nodeB"}, "4,8,12"},
        {{"list", "--host", "node7"}, "7"},
        {{"list", "--host", "storehost"}, ""},
        {{"list", "--text", "DISK bay"}, "7"},
        {{"list", "-n", "all", "--text", "fai*"}, "7"},
        {{"list", "-n", "all", "--text", "fan"}, "1,2,3,4,5,6,8,9,10,11,12"},
        {{"list", "--text", "\"fan\" OR"}, ""},
        {{"list", "--since", "@1700000500", "--until", "@1700000800.000008"}, "5,6,7,8"},
        {{"list", "--since", "2023-11-14T22:28:20Z"}, "9,10,11,12"},
        {{"list", "--until", "2023-11-14 22:15:00.000001"}, "1"},
        {{"list", "--since", "-1h"}, ""},
        {{"list", "--creator", "creatorX", "--refcode", "B200", "--host", "nodeA"}, "7,10,11"},
    };
    for (const Case &c : cases) {
        vt::Run r = st::log_cmd(c.args, db);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_value(), 0) << what << r.err;
        EXPECT_EQ(ids_of(r.out), c.ids) << what;
        /* the same selection as JSON Lines, from export and list -o json */
        std::vector<std::string> args = c.args;
        args.push_back("-o");
        args.push_back("json");
        std::string json_ids;
        st::Json j;
        for (const auto &l : st::lines(st::log_cmd(args, db).out)) {
            EXPECT_TRUE(j.valid(l)) << l;
            json_ids += (json_ids.empty() ? "" : ",") + j.get(l, "$.id").value_or("?");
        }
        EXPECT_EQ(json_ids, c.ids) << what << " -o json";
        /* export: every match of the same filters, as -n all lists them */
        if (c.args.size() >= 3 && c.args[1] == "-n" && c.args[2] == "all") {
            std::vector<std::string> ex{"export"};
            // Skipping three arguments drops "list", "-n", "all", so export gets only the filters
            // and must print every match.
            ex.insert(ex.end(), c.args.begin() + 3, c.args.end());
            std::string export_ids;
            for (const auto &l : st::lines(st::log_cmd(ex, db).out))
                export_ids += (export_ids.empty() ? "" : ",") + j.get(l, "$.id").value_or("?");
            EXPECT_EQ(export_ids, c.ids) << what << " as export";
        }
    }
    /* export is every match, oldest first */
    vt::Run e = st::log_cmd({"export", "--severity", "9"}, db);
    st::Json j;
    ASSERT_EQ(st::lines(e.out).size(), 1u) << e.out;
    EXPECT_EQ(j.get(e.out, "$.record.pHostName"), std::nullopt);
    EXPECT_EQ(j.get(e.out, "$.record.pNodeData[0].pHostName"), "node9");
}

TEST(LogQuery, FormatsShowEveryFieldAndKeepTerminalsSafe) {
    st::TempDir d;
    const std::string db = d / "records.db";
    populate(db);
    // The list columns are id, time, severity, creator, refcode, candidate and symptom; record
    // 12's severity is 12%10 = 2.
    EXPECT_EQ(st::log_cmd({"list", "-n", "1", "--utc"}, db).out,
              "12 2023-11-14T22:33:20.000012Z 2 creatorY B200 cand12 fan 12\n");
    // The escape byte comes out as the four characters \x1b, so the symptom cannot change the
    // terminal.
    EXPECT_EQ(st::log_cmd({"list", "--text", "disk", "--utc"}, db).out,
              "7 2023-11-14T22:25:00.000007Z 7 creatorX B200 cand7 disk failure on\\x1b[31m bay\n");
    vt::Run show = st::log_cmd({"show", "4", "--utc"}, db);
    EXPECT_EQ(show.exit_value(), 0);
    // Record 4's second node, numbered 1, is nodeB; pid 104 is 100 + 4 from populate.
    for (const char *want : {"id                      4\n",
                             "received                2023-11-14T22:20:00.000004Z\n",
                             "pid                     104\n", "host                    storehost\n",
                             "pNodeData               2 nodes\n", "  node 1\n",
                             "    pHostName           nodeB\n", "pFRUListData            null\n",
                             "pFixPackageInfo         null\n", "EventSeverity           4\n"})
        EXPECT_NE(show.out.find(want), std::string::npos) << want << "\n" << show.out;
    const std::string text = st::sample_text();
    {
        vstore::Store s;
        ASSERT_TRUE(vstore::Store::open_writer(db, &s).ok());
        ASSERT_TRUE(s.insert({vstore::submission_of(text)}).ok());
    }
    show = st::log_cmd({"show", "13"}, db);
    for (const char *want : {"  FRU list 1\n", "    pLocCode            5 items\n",
                             "      4                 DDD\n", "    pClusterMTMS        5 items\n"})
        EXPECT_NE(show.out.find(want), std::string::npos) << want << "\n" << show.out;
    EXPECT_EQ(st::log_cmd({"show", "13", "-o", "raw"}, db).out, text + "\n");
}

/* --follow prints the last N, then each record as it is stored; records
 * that the filter leaves out still move it on; it waits for a store that
 * does not exist yet; SIGINT ends it with exit 0. */
TEST(LogQuery, FollowPrintsRecordsStoredAfterItStarted) {
    st::TempDir d;
    // The store's directory does not exist yet; the follower has to wait for it to appear.
    const std::string db = d / "later/records.db";
    st::Spawned f({"list", "--follow", "-n", "1", "-o", "json", "--severity", "5"},
                  {"VADMEL_LOG_DB=" + db}, true);
    // The wait lets the follower start before the store is created, so the first record is one
    // stored after it began.
    usleep(300 * 1000);
    auto store = [&](int severity, const std::string &cand) {
        vstore::Store s;
        ASSERT_TRUE(vstore::Store::open_writer(db, &s).ok());
        ASSERT_TRUE(s.insert({vstore::submission_of("\"pCallHomeCandidate=" + cand +
                                                    ";EventSeverity=" + std::to_string(severity) +
                                                    ";\"")})
                        .ok());
    };
    st::Json j;
    store(9, "first");
    auto l = f.line(5000);
    ASSERT_TRUE(l) << "the record stored after the store appeared";
    EXPECT_EQ(j.get(*l, "$.record.pCallHomeCandidate"), "first");
    // The severity-1 record is not printed but still takes id 2, so the second match is id 3.
    store(1, "filtered out");
    store(5, "second");
    l = f.line(5000);
    ASSERT_TRUE(l);
    EXPECT_EQ(j.get(*l, "$.record.pCallHomeCandidate"), "second");
    EXPECT_EQ(j.get(*l, "$.id"), "3");
    // A 400 ms timeout with no line shows the filtered record produced nothing.
    EXPECT_FALSE(f.line(400)) << "nothing else was stored";
    kill(f.pid(), SIGINT);
    int status = f.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    /* A new follower starts with the last N of the matching records. */
    st::Spawned g({"list", "-f", "-n", "1", "--severity", "5"}, {"VADMEL_LOG_DB=" + db}, true);
    // The new follower first prints the last matching record, id 3, in text form with the id
    // first.
    l = g.line(5000);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->substr(0, 2), "3 ");
    store(6, "third");
    l = g.line(5000);
    ASSERT_TRUE(l);
    EXPECT_NE(l->find("third"), std::string::npos) << *l;
    // SIGTERM, like SIGINT above, must end the follower with exit 0.
    kill(g.pid(), SIGTERM);
    status = g.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

/* A follower with a cursor file, killed and started again, goes on after
 * the last record it printed; records removed before it read them come as
 * {"lost": N, ...}; --after does the same without a file. */
TEST(LogQuery, ACursorFileCarriesAFollowerAcrossAKill) {
    st::TempDir d;
    const std::string db = d / "records.db", cursor = d / "cursor";
    const std::vector<std::string> env{"VADMEL_LOG_DB=" + db, "VADMEL_LOG_CONF=" + db + ".conf"};
    const std::vector<std::string> args{"list", "-f", "-o", "json", "--cursor-file", cursor};
    auto store = [&](int n) {
        // A record text as the only argument submits it, so each call adds one record with the
        // next id.
        for (int i = 0; i < n; ++i) ASSERT_EQ(st::log_cmd({"\"EventSeverity=1;\""}, db).exit_value(), 0);
    };
    st::Json j;
    auto ids = [&](st::Spawned &f, int n) {
        std::string got;
        for (int i = 0; i < n; ++i) {
            auto l = f.line(5000);
            // Each line becomes "lost first-last " for a gap, "id " for a record, or "-" when none
            // came within five seconds.
            got += !l ? "-" : j.get(*l, "$.lost") ? "lost " + *j.get(*l, "$.first") + "-" + *j.get(*l, "$.last") + " "
                                                  : *j.get(*l, "$.id") + " ";
        }
        return got;
    };
    store(2);
    st::Spawned a(args, env, true);
    EXPECT_EQ(ids(a, 2), "1 2 ") << "from the start of the store: no cursor yet";
    // SIGKILL gives the follower no chance to clean up, yet the cursor file must already name
    // record 2, the last one printed.
    kill(a.pid(), SIGKILL);
    a.wait();
    EXPECT_EQ(st::read_file(cursor).substr(0, 2), "2 ");
    store(3);
    // Pruning before record 4's received time removes 1 to 3; record 3 was never printed, so the
    // restarted follower reports it lost and goes on with 4 and 5.
    const std::string third = *j.get(st::log_cmd({"show", "4", "-o", "json"}, db).out, "$.received");
    ASSERT_EQ(st::log_cmd({"prune", "--before", third}, db).exit_value(), 0);  // 1 to 3 go
    st::Spawned b(args, env, true);
    EXPECT_EQ(ids(b, 3), "lost 3-3 4 5 ");
    EXPECT_FALSE(b.line(300));
    kill(b.pid(), SIGTERM);
    EXPECT_EQ(b.wait(), 0);
    // --after 4 leaves only record 5; combined with -n it is a usage error, 64.
    vt::Run once = st::log_cmd({"list", "--after", "4", "-o", "json"}, db);
    EXPECT_EQ(st::lines(once.out).size(), 1u) << once.out;
    EXPECT_EQ(st::log_cmd({"list", "--after", "4", "-n", "2"}, db).exit_value(), 64);
}

}  // namespace
