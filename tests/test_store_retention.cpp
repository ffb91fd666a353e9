/*
 * test_store_retention.cpp - keeping the store within its limits: the
 * configuration file as read, the rule that says how much must go, and a
 * store that removes its oldest records everywhere, counts them, and gives
 * their space back.  Stores live in temporary directories.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "store.h"
#include "store_test_util.h"

namespace {

constexpr int64_t kK = 1024, kM = kK * kK, kG = kM * kK;

TEST(Retention, TheConfigurationFileAsRead) {
    struct Case {
        const char *text;
        int64_t max_use, keep_free, max_age_s;  // on a 100 GiB file system
        size_t warnings;
    } cases[] = {
        {"", kG, 4 * kG, 0, 0},  // defaults, capped
        {"# c\n; c\n\n MaxUse = 2G \nKeepFree=10%\nMaxAge=90d\n", 2 * kG, 10 * kG, 90 * 86400, 0},
        {"MaxUse=512K\nMaxAge=1h 30min\nKeepFree=0", 512 * kK, 0, 5400, 0},
        {"MaxUse=1.5G\nKeepFree=101%\nMaxAge=3 fortnights\nSize=1\nnot a line", kG, 4 * kG, 0, 5},
        {"MaxUse=99999999999999999999\nMaxAge=0", kG, 4 * kG, 0, 1},
    };
    st::TempDir d;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        st::write_file(d / "conf", c.text);
        vstore::Limits l;
        std::vector<std::string> warnings;
        vstore::load_limits(d / "conf", &l, &warnings);
        EXPECT_EQ(l.max_use.of(100 * kG), c.max_use);
        EXPECT_EQ(l.keep_free.of(100 * kG), c.keep_free);
        EXPECT_EQ(l.max_age_us, c.max_age_s * 1000000);
        EXPECT_EQ(warnings.size(), c.warnings);
        for (const auto &w : warnings) EXPECT_EQ(w.rfind(d / "conf:", 0), 0u) << w;
    }
    // What is not a small regular file is never read (a FIFO would block, a
    // device never end): the defaults, and one warning.
    st::write_file(d / "big", std::string(65 * kK, '#'));
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    for (const std::string &path : {std::string("/dev/zero"), d / "fifo", d / "big", d.path()}) {
        vstore::Limits l;
        std::vector<std::string> warnings;
        vstore::load_limits(path, &l, &warnings);
        EXPECT_EQ(l.max_use.of(100 * kG), kG) << path;
        EXPECT_EQ(warnings.size(), 1u) << path;
    }
}

/* What must go before `adding` bytes are stored: the store may take
 * max_use, and no more than leaves keep_free free, counting what it holds
 * (used and spare) as its own. */
TEST(Retention, TheRuleTakesTheTighterLimit) {
    struct Case {
        int64_t used, spare, fs_free, adding, excess;
    } cases[] = {
        {500 * kM, 0, 50 * kG, 10 * kM, 0},        // within both
        {kG - 5 * kM, 0, 50 * kG, 10 * kM, 5 * kM}, // past max_use (1 GiB)
        {kG, 0, 50 * kG, 0, 0},                     // at it exactly
        {300 * kM, 0, 15 * kG - 100 * kM, 0, 100 * kM},        // the disk is short of keep_free
        {300 * kM, 100 * kM, 15 * kG - 100 * kM, 0, 0},        // ... but the spare makes up for it
        {300 * kM, 0, 0, 10 * kM, 310 * kM},                   // full: everything would go
    };
    vstore::Limits l;  // 10% of 100 GiB capped at 1 GiB; 15% = 15 GiB free, capped at 4 GiB
    l.keep_free = {15 * kG, 0, INT64_MAX};
    for (const Case &c : cases) {
        vstore::Usage u;
        u.used = c.used, u.spare = c.spare, u.fs_free = c.fs_free, u.fs_size = 100 * kG;
        EXPECT_EQ(vstore::excess(l, u, c.adding), c.excess) << c.used << " " << c.fs_free;
    }
}

/* Aged records go, then the oldest while the store is past its size; every
 * row of theirs goes (the full-text index stays sound and finds only what
 * is kept), the count and the last id removed are kept, and prune does the
 * same on demand (a dry run changes nothing). */
TEST(Retention, TheOldestGoEverywhereAndAreCounted) {
    st::TempDir d;
    const std::string path = d / "r.db";
    const std::string text = st::sample_text();
    const int64_t now = vstore::submission_of("").received_us, day = 86400 * int64_t{1000000};
    vstore::Store s;
    ASSERT_TRUE(vstore::Store::open_writer(path, &s).ok());
    std::vector<vstore::Submission> old(30, vstore::submission_of(text));
    for (size_t i = 0; i < old.size(); ++i) old[i].received_us = now - (i < 10 ? 40 : 1) * day;
    ASSERT_TRUE(s.insert(old).ok());
    auto ids = [&] {
        std::vector<int64_t> out;
        EXPECT_TRUE(s.select({}, {}, false, [&](const vstore::Row &r) { return out.push_back(r.id), true; }).ok());
        return out;
    };
    auto finds = [&] {  // the full-text index's own rows, and what a word finds there
        sqlite3 *raw = nullptr;
        sqlite3_stmt *q = nullptr;
        sqlite3_open(path.c_str(), &raw);
        sqlite3_prepare_v2(raw, "SELECT (SELECT count(*) FROM records_text_docsize) || ' ' ||"
                           " (SELECT count(*) FROM records_text WHERE records_text MATCH 'HOSTNAME')",
                           -1, &q, nullptr);
        std::string n = sqlite3_step(q) == SQLITE_ROW ? (const char *)sqlite3_column_text(q, 0) : "";
        sqlite3_finalize(q);
        sqlite3_close(raw);
        return n;
    };
    auto both = [](size_t n) { return std::to_string(n) + " " + std::to_string(n); };
    vstore::Limits l;  // no pressure on size, whatever the machine's disk
    l.max_use = {kG * kG, 0, INT64_MAX};
    l.keep_free = {};
    const vstore::Limits roomy = l;
    l.max_age_us = 30 * day;
    s.keep_within(l);
    ASSERT_TRUE(s.insert({vstore::submission_of(text)}).ok());
    EXPECT_EQ(s.removed().records, 10);
    EXPECT_EQ(ids().front(), 11);
    vstore::Info info;
    ASSERT_TRUE(s.info(&info).ok());
    l.max_use = {info.usage.used - 8 * (info.usage.used / info.usage.records), 0, INT64_MAX};
    s.keep_within(l);
    ASSERT_TRUE(s.insert({vstore::submission_of(text)}).ok());
    EXPECT_GE(s.removed().records, 8);
    EXPECT_EQ(s.removed().first_id, 11);
    EXPECT_EQ(ids().back(), 32);
    EXPECT_EQ(ids().front(), s.removed().last_id + 1);
    EXPECT_EQ(finds(), both(ids().size()));

    vstore::PruneRequest req;
    req.limits = roomy;
    req.before_us = now;  // all but the two stored just now
    req.dry_run = true;
    vstore::PruneResult r;
    ASSERT_TRUE(s.prune(req, &r).ok());
    EXPECT_EQ(r.removed.records, (int64_t)ids().size() - 2);
    req.dry_run = false;
    ASSERT_TRUE(s.prune(req, &r).ok());
    EXPECT_EQ(ids(), (std::vector<int64_t>{31, 32}));
    EXPECT_EQ(finds(), both(2));
    ASSERT_TRUE(s.info(&info).ok());
    EXPECT_EQ(info.by_retention.records, 30);
    EXPECT_EQ(info.by_retention.last_id, 30);
    EXPECT_TRUE(info.shrinks);
    EXPECT_LT(info.file_bytes, r.before.used) << "the space went back";
}

}  // namespace
