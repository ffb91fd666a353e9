/*
 * test_log_stress.cpp - the store under load and under failure, end to end:
 * many processes and threads submitting through xplog_SAEL to vadmel-log at
 * once (every record kept exactly once, every submission acknowledged), and
 * writers killed with SIGKILL at random moments (the database stays sound,
 * and every record acknowledged with exit 0 is there, exactly once).
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "sandbox.h"
#include "store.h"
#include "store_test_util.h"
#include "vadmel_test_util.h"
#include "vadmels.h"

namespace {

std::string integrity(const std::string &db) {
    sqlite3 *h = nullptr;
    std::string out = "<cannot open>";
    if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &s, nullptr);
        out = sqlite3_step(s) == SQLITE_ROW ? (const char *)sqlite3_column_text(s, 0) : "<error>";
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return out;
}

/* candidate -> how many records carry it, and whether each text was one of
 * those submitted. */
std::map<std::string, int> stored_candidates(const std::string &db,
                                             const std::set<std::string> &texts, int *foreign) {
    std::map<std::string, int> seen;
    vstore::Store s;
    bool missing = false;
    EXPECT_TRUE(vstore::Store::open_reader(db, &s, &missing).ok());
    if (missing) return seen;
    EXPECT_TRUE(s.select({}, {}, true, [&](const vstore::Row &r) {
                     seen[r.candidate.value_or("<absent>")]++;
                     if (!texts.count(r.text)) ++*foreign;
                     return true;
                 }).ok());
    return seen;
}

TEST(LogStress, FourProcessesOfTenThreadsStoreEveryRecordOnce) {
    constexpr int kProcs = 4, kThreads = 10, kEach = 25;
    ISOLATED_FOR(true, 600, {
        ASSERT_TRUE(st::install_vadmel_log());
        const std::string db = "/opt/store/records.db";
        setenv(vstore::kPathVariable, db.c_str(), 1);
        /* Every record kept, however full the sandbox's small /opt is. */
        st::write_file("/opt/roomy.conf", "MaxUse=100%\nKeepFree=0\n");
        setenv(vstore::kConfigVariable, "/opt/roomy.conf", 1);
        std::vector<pid_t> kids;
        for (int p = 0; p < kProcs; ++p) {
            pid_t k = fork();
            if (k == 0) {
                const pid_t self = getpid();
                std::atomic<int> bad{0};
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t)
                    threads.emplace_back([&, t] {
                        for (int n = 0; n < kEach; ++n) {
                            std::string cand = "p" + std::to_string(p) + "-t" + std::to_string(t) +
                                               "-n" + std::to_string(n);
                            SAELLogData r{};
                            r.pCallHomeCandidate = cand.data();
                            r.EventSeverity = (uint32_t)n;
                            SPRET comp = -1;
                            SPRET rc = xplog_SAEL(&r, &comp);
                            if (getpid() != self) _exit(127); /* a child whose exec failed */
                            if (rc != 0 || comp != 0) {
                                fprintf(stderr, "%s: status %d comp_rc %d\n", cand.c_str(), rc, comp);
                                ++bad;
                            }
                        }
                    });
                for (auto &t : threads) t.join();
                _exit(bad == 0 ? 0 : 1);
            }
            kids.push_back(k);
        }
        for (pid_t k : kids) {
            int status = 0;
            waitpid(k, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "a submission did not end with exit 0: " << status;
        }
        std::set<std::string> texts;
        for (int p = 0; p < kProcs; ++p)
            for (int t = 0; t < kThreads; ++t)
                for (int n = 0; n < kEach; ++n) {
                    std::string cand = "p" + std::to_string(p) + "-t" + std::to_string(t) + "-n" +
                                       std::to_string(n);
                    SAELLogData r{};
                    r.pCallHomeCandidate = cand.data();
                    r.EventSeverity = (uint32_t)n;
                    char *text = vadmelp_makestr(&r);
                    texts.insert(text);
                    free(text);
                }
        int foreign = 0;
        auto seen = stored_candidates(db, texts, &foreign);
        EXPECT_EQ(seen.size(), size_t{kProcs * kThreads * kEach});
        for (const auto &[cand, n] : seen) EXPECT_EQ(n, 1) << cand << " stored " << n << " times";
        EXPECT_EQ(foreign, 0) << "texts not byte for byte as submitted";
        EXPECT_EQ(integrity(db), "ok");
    });
}

/* Many writers finding no store at once: one creates it, the others wait
 * for it and use it; none takes the half-made store for a foreign file. */
TEST(LogStress, WritersRacingToCreateTheStoreAllSucceed) {
    st::TempDir d;
    for (int round = 0; round < 25; ++round) {
        const std::string db = d / ("r" + std::to_string(round) + "/records.db");
        std::vector<std::unique_ptr<st::Spawned>> ws;
        for (int k = 0; k < 8; ++k)
            ws.push_back(std::make_unique<st::Spawned>(
                std::vector<std::string>{"\"pCallHomeCandidate=w" + std::to_string(k) + ";\""},
                std::vector<std::string>{"VADMEL_LOG_DB=" + db}, false));
        for (auto &w : ws) EXPECT_EQ(w->wait(), 0) << "round " << round;
        EXPECT_EQ(st::lines(st::log_cmd({"list"}, db).out).size(), 8u) << "round " << round;
    }
}

/* Writers killed at random points of their run (start-up, open, insert,
 * commit) leave the database sound; whatever was acknowledged is kept. */
TEST(LogStress, KilledWritersLeaveASoundStoreWithEveryAcknowledgedRecord) {
    st::TempDir d; /* a disk file system, so that commits really sync */
    const std::string db = d / "records.db";
    const std::vector<std::string> env{"VADMEL_LOG_DB=" + db};
    auto text_of = [](int i) { return "\"pCallHomeCandidate=k" + std::to_string(i) + ";\""; };
    std::set<std::string> texts, acked;
    int killed = 0, next = 0;
    /* The kill window follows how long an unhindered submission takes now
     * (the fourth writer of each round is left alone to measure it), so the
     * kills keep landing inside the runs however loaded the machine is. */
    double window_us = 0;
    auto run_free = [&] {
        texts.insert(text_of(next));
        auto t0 = std::chrono::steady_clock::now();
        st::Spawned w({text_of(next)}, env, false);
        int status = w.wait();
        double us = (double)std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - t0).count();
        window_us = window_us == 0 ? us : (window_us * 3 + us) / 4;
        if (status == 0) acked.insert("k" + std::to_string(next));
        ++next;
        return status;
    };
    ASSERT_EQ(run_free(), 0); /* creates the store */
    window_us = 0;
    ASSERT_EQ(run_free(), 0);
    std::mt19937 rng(99);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((killed < 40 || acked.size() < 10) && std::chrono::steady_clock::now() < deadline) {
        std::vector<std::unique_ptr<st::Spawned>> ws;
        std::vector<int> ids;
        for (int k = 0; k < 3; ++k) {
            texts.insert(text_of(next));
            ids.push_back(next);
            ws.push_back(std::make_unique<st::Spawned>(std::vector<std::string>{text_of(next++)},
                                                       env, false));
        }
        std::vector<std::pair<int, int>> kills; /* (delay, writer) */
        for (int k = 0; k < 3; ++k)
            kills.emplace_back((int)(rng() % (unsigned)(window_us + 1)), k);
        std::sort(kills.begin(), kills.end());
        auto start = std::chrono::steady_clock::now();
        for (auto [delay, k] : kills) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(delay));
            kill(ws[(size_t)k]->pid(), SIGKILL);
        }
        for (size_t k = 0; k < ws.size(); ++k) {
            int status = ws[k]->wait();
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                ++killed;
            } else {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                acked.insert("k" + std::to_string(ids[k]));
            }
        }
        ASSERT_EQ(run_free(), 0);
    }
    RecordProperty("killed", killed);
    RecordProperty("acknowledged", (int)acked.size());
    RecordProperty("window_us", (int)window_us);
    /* aim at 40 kills; a slow (sanitizer, loaded) machine gets fewer */
    EXPECT_GE(killed, 10);
    EXPECT_GE(acked.size(), 5u);
    EXPECT_EQ(integrity(db), "ok");
    int foreign = 0;
    auto seen = stored_candidates(db, texts, &foreign);
    EXPECT_EQ(foreign, 0);
    for (const auto &cand : acked) EXPECT_EQ(seen[cand], 1) << cand << " was acknowledged";
    for (const auto &[cand, n] : seen) EXPECT_EQ(n, 1) << cand;
    /* and the store goes on taking records */
    st::Spawned after({text_of(next)}, env, false);
    EXPECT_EQ(after.wait(), 0);
}

}  // namespace
