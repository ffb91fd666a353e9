// A follower that goes away, end to end: one killed or stopped no longer
// slows the writers; one interrupted still accounts for every line; one
// restarted with --resume goes on where the last one stood; and one whose
// block is removed says so and follows the next block.
#include <signal.h>
#include <sys/mman.h>

#include "json_mini.h"
#include "reader_support.h"
#include "xtrctl_util.h"

namespace {

bool pump_until(xt::Proc &p, const std::function<bool()> &pred, double timeout_s = 30) {
    for (const double end = xt::now_s() + timeout_s; !pred(); xt::pump(p, 20))
        if (xt::now_s() > end) return false;
    return true;
}

void sleep_s(double s) { usleep((useconds_t)(s * 1e6)); }

// A process tracing fmt (a literal prefix, then %ld) for i in [from, to),
// forever if to < 0.
pid_t writer(const char *fmt, long from, long to) {
    pid_t pid = fork();
    if (pid == 0) {
        for (long i = from; to < 0 || i < to; ++i) xtr_trace(fmt, i);
        _exit(0);
    }
    return pid;
}

// The numbers of the JSON lines of component comp, and the losses reported.
struct Stream {
    std::vector<long> seq;
    uint64_t lost = 0;
    bool removed = false;
};
Stream parse(const std::string &out, const std::string &comp) {
    Stream s;
    for (const auto &line : xt::lines(out.substr(0, out.rfind('\n') + 1))) {  // whole lines
        json::Value v;
        if (!json::parse(line, v)) ADD_FAILURE() << "not JSON: " << line;
        else if (v.get("lost") && v["lost"].is_null()) s.removed = v["reason"].text == "trace block removed";
        else if (v.get("lost")) s.lost += v["lost"].u();
        else if (v["component"].text == comp) s.seq.push_back(strtol(v["message"].text.c_str() + 10, nullptr, 10));
    }
    return s;
}

TEST(FollowGone, AKilledOrStoppedPriorityFollowerNoLongerThrottlesWriters) {
    for (int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(strsignal(sig));
        ISOLATED_BLOCK(h, {
            xt::Proc f = xt::spawn({"follow", "--priority", "-n", "0", "-o", "json"});
            ASSERT_TRUE(pump_until(f, [&] { return h->pid == f.pid; })) << f.err;
            const pid_t w = writer("GONE   T: %ld", 0, -1);
            const double live_until = xt::now_s() + 0.5;
            while (xt::now_s() < live_until) xt::pump(f, 20);
            kill(f.pid, sig);
            sleep_s(1.5);  // writers give up on a consumer that stopped reading within about 1 s
            const uint32_t before = h->count;  // nobody drains now, so count only grows
            sleep_s(1.0);
            const uint32_t appended = h->count - before;
            kill(w, SIGKILL);
            waitpid(w, nullptr, 0);
            kill(f.pid, SIGKILL);
            xt::finish(f, 10);
            // Throttled, a writer stores at most one line per 3 ms.
            EXPECT_GT(appended, 10u * (1000 / 3)) << "lines stored in the second measured";
        });
    }
}

TEST(FollowGone, AnInterruptedFollowerAccountsForEveryLineWritten) {
    ISOLATED_BLOCK(h, {
        constexpr long kLines = 50000;
        xt::Proc f = xt::spawn({"follow", "-n", "0", "-o", "json"});
        ASSERT_TRUE(pump_until(f, [&] { return h->pid == f.pid; })) << f.err;
        // Its output is not read meanwhile, so it falls behind and loses lines.
        waitpid(writer("SIGINT T: %ld", 0, kLines), nullptr, 0);
        kill(f.pid, SIGINT);
        xt::finish(f);
        EXPECT_EQ(f.exit_value(), 0) << f.err;
        const Stream s = parse(f.out, "SIGINT ");
        EXPECT_GT(s.lost, 0u) << "meant to fall behind";
        EXPECT_EQ(s.seq.size() + s.lost, (size_t)kLines);
        ASSERT_FALSE(s.seq.empty());
        EXPECT_EQ(s.seq.back(), kLines - 1);
        EXPECT_EQ(h->pid, 0);
    });
}

// Killed, or stopped as systemctl restart stops it (which parks the
// registration for the next --resume).
TEST(FollowGone, ResumeGoesOnWhereTheLastFollowerStood) {
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        ISOLATED_BLOCK(h, {
            xt::Proc a = xt::spawn({"follow", "--resume", "-o", "json"});
            ASSERT_TRUE(pump_until(a, [&] { return h->pid == a.pid; })) << a.err;
            waitpid(writer("RESUME T: %ld", 0, 500), nullptr, 0);
            ASSERT_TRUE(pump_until(a, [&] { return parse(a.out, "RESUME ").seq.size() == 500; })) << a.err;
            kill(a.pid, sig);
            xt::finish(a, 10);
            // Three times what the ring holds, while nobody reads.
            waitpid(writer("RESUME T: %ld", 500, 3500), nullptr, 0);
            xt::Proc b = xt::spawn({"follow", "--resume", "-o", "json"});
            Stream s;
            ASSERT_TRUE(pump_until(b, [&] { return (s = parse(b.out, "RESUME ")).seq.size() + s.lost >= 3000; }))
                << b.err;
            EXPECT_NE(b.err.find("resuming where"), std::string::npos) << b.err;
            kill(b.pid, SIGTERM);
            xt::finish(b, 10);
            s = parse(b.out, "RESUME ");
            EXPECT_GT(s.lost, 0u);
            EXPECT_EQ(s.seq.size() + s.lost, 3000u);
            ASSERT_FALSE(s.seq.empty());
            EXPECT_EQ(s.seq.front(), 500 + (long)s.lost) << "the first line not overwritten";
            EXPECT_EQ(s.seq.back(), 3499);
            EXPECT_TRUE(h->pid == b.pid && h->cont == 0) << "parked for the next one";
        });
    }
}

TEST(FollowGone, ARemovedBlockIsSaidAndTheNextOneFollowed) {
    ISOLATED_BLOCK(h, {
        xt::Proc f = xt::spawn({"follow", "-n", "0", "-o", "json"});
        ASSERT_TRUE(pump_until(f, [&] { return h->pid == f.pid; })) << f.err;
        xtr_trace("BEFORE T: 1");
        ASSERT_EQ(shmctl(shmget(XTR_SHM_KEY, 0, 0), IPC_RMID, nullptr), 0);
        // A new program creates the next block.
        vt::Started v = vt::start(VADMEL_BIN, {"vadmel", "test"}, {"PATH=/usr/bin:/bin"});
        int st = 0;
        waitpid(v.pid, &st, 0);
        close(v.out_fd), close(v.err_fd);
        ASSERT_EQ(st, 0);
        rs::Attached next(XTR_ATTACH_READ);
        ASSERT_EQ(next.rc, XTR_READ_OK);
        size_t traced = 0;  // every line of the new block is new to the follower
        for (const auto &t : rs::Snapshot(next.get(), XTR_RING_MAIN, 0).texts()) traced += t.rfind("VADMEL ", 0) == 0;
        ASSERT_GT(traced, 0u);
        ASSERT_TRUE(pump_until(f, [&] { return next->hdr->pid == f.pid && parse(f.out, "VADMEL ").seq.size() == traced; }))
            << f.err << f.out;
        EXPECT_NE(f.err.find("the trace block was removed"), std::string::npos) << f.err;
        const Stream s = parse(f.out, "BEFORE ");
        EXPECT_EQ(s.seq, std::vector<long>{1}) << "the last line of the old block";
        EXPECT_TRUE(s.removed);
        kill(f.pid, SIGINT);
        xt::finish(f, 10);
        EXPECT_EQ(next->hdr->pid, 0);
    });
}

}  // namespace
