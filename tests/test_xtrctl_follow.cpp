// `xtrctl follow` end to end: every line of a fast writer arrives exactly
// once and in order with --priority; without it, behind a slow reader, the
// lines received plus the losses reported are the lines written; signals
// and a closed pipe withdraw the registration; a live consumer is displaced
// only on request, a dead one taken over; and follow waits for a block that
// does not exist yet.
#include <signal.h>

#include <functional>
#include <regex>

#include "json_mini.h"
#include "reader_support.h"
#include "xtrctl_util.h"

namespace {

// Twenty thousand lines per writer: the priority test expects every one of them, and the
// slow-reader test expects this many to outrun an undrained pipe.
constexpr int kLines = 20000;

/* Pump p until pred holds (true) or timeout_s passes (false). */
bool pump_until(xt::Proc &p, const std::function<bool()> &pred, double timeout_s) {
    // The deadline is fixed once, and pred is tested before each pump, so a condition that already
    // holds returns true without reading from p.
    const double end = xt::now_s() + timeout_s;
    while (!pred()) {
        if (xt::now_s() > end) return false;
        xt::pump(p, 20);
    }
    return true;
}

// A process that traces n numbered lines of component FOLLOWP or SLOWRD
// (the component is part of the literal prefix of a trace text).
pid_t writer(bool slow, int n) {
    // The child must leave through _exit(0) so that it never returns into the test body that
    // forked it; the caller gets the pid and has to waitpid it.
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < n; ++i) {
            // Each branch passes its own literal, because the component is part of the literal
            // prefix.
            if (slow)
                xtr_trace("SLOWRD T: %d", i);
            else
                xtr_trace("FOLLOW T: %d", i);
        }
        _exit(0);
    }
    return pid;
}

// A follower that withdraws its registration leaves all four header fields at zero, so any one
// left set means it did not clean up.
bool registration_gone(PTRACE_HDR h) {
    return h->pid == 0 && h->cont == 0 && h->cont_running == 0 && h->priority == 0;
}

// Numbers of the lines received (the text behind "COMPNT T: "), and the
// losses reported in band.
struct Received {
    // Numbers in the order the lines arrived, with the in-band losses summed into lost.
    std::vector<long> seq;
    uint64_t lost = 0;
};

Received parse_json(const std::string &out, const std::string &component) {
    Received r;
    // Only whole lines: the last one may still be on its way.
    for (const auto &line : xt::lines(out.substr(0, out.rfind('\n') + 1))) {
        json::Value v;
        if (!json::parse(line, v)) {
            ADD_FAILURE() << "not JSON: " << line;
            continue;
        }
        // A loss record must have exactly the keys lost, timestamp and ring, in that order, with
        // ring "main"; its counts add up over the whole stream.
        if (v.get("lost")) {
            EXPECT_EQ(v.keys(), (std::vector<std::string>{"lost", "timestamp", "ring"}));
            EXPECT_EQ(v["ring"].text, "main");
            r.lost += v["lost"].u();
        } else if (v["component"].text == component) {
            r.seq.push_back(strtol(v["message"].text.c_str() + 10, nullptr, 10));
        }
    }
    return r;
}

uint64_t lost_on_stderr(const std::string &err) {
    // Static, so it is compiled once. Every match on stderr adds up: "xtrctl: 3 lines lost" and
    // "xtrctl: 1 line lost" give 4.
    static const std::regex kLost("xtrctl: ([0-9]+) lines? lost");
    uint64_t n = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), kLost); it != std::sregex_iterator(); ++it)
        n += std::stoull((*it)[1]);
    return n;
}

// Gaps are allowed because lost lines are skipped, but a repeat or a step back fails. The ASSERT
// leaves only this helper.
void expect_in_order_once(const std::vector<long> &seq) {
    for (size_t i = 1; i < seq.size(); ++i)
        ASSERT_LT(seq[i - 1], seq[i]) << "duplicate or out of order at " << i;
}

TEST(XtrctlFollow, WithPriorityEveryLineArrivesOnceInOrder) {
    // Of the three backlog lines, -n 2 replays the last two before anything new. The writer starts
    // only after the registration shows pid, priority and cont set. The output must then hold
    // exactly 2 + kLines lines, with no loss and nothing on stderr, and SIGINT must end follow
    // with 0 and withdraw the registration.
    ISOLATED_FOR(false, 280, {
        PTRACE_HDR h = block::create();
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < 3; ++i) xtr_trace("BACKLG T: %d", i);
        xt::Proc f = xt::spawn({"follow", "--priority", "-o", "json", "-n", "2"});
        ASSERT_TRUE(pump_until(f, [&] { return h->pid == f.pid; }, 20)) << f.err;
        EXPECT_EQ(h->priority, 1);
        EXPECT_EQ(h->cont, 1);
        const pid_t w = writer(false, kLines);
        ASSERT_TRUE(pump_until(f, [&] { return xt::lines(f.out).size() >= 2 + kLines; }, 200))
            << "received " << xt::lines(f.out).size() << "; " << f.err;
        waitpid(w, nullptr, 0);
        kill(f.pid, SIGINT);
        xt::finish(f);
        EXPECT_EQ(f.exit_value(), 0);
        EXPECT_EQ(f.err, "");
        EXPECT_TRUE(registration_gone(h));

        const auto lines = xt::lines(f.out);
        ASSERT_EQ(lines.size(), 2u + kLines);
        EXPECT_NE(lines[0].find("\"message\":\"BACKLG T: 1\""), std::string::npos);
        EXPECT_NE(lines[1].find("\"message\":\"BACKLG T: 2\""), std::string::npos);
        const Received r = parse_json(f.out, "FOLLOW ");
        EXPECT_EQ(r.lost, 0u);
        ASSERT_EQ(r.seq.size(), (size_t)kLines);
        for (int i = 0; i < kLines; ++i) ASSERT_EQ(r.seq[i], i);
    });
}

// The reader does not read its pipe while the writer runs, so follow blocks
// in write and the writer overwrites what it has not drained.
void slow_reader(bool json) {
    // The follower is filtered to SLOWRD with -n 0, so only the writer's lines count, in text or
    // in JSON.
    PTRACE_HDR h = block::create();
    ASSERT_NE(h, nullptr);
    std::vector<std::string> args{"follow", "-n", "0", "--component", "SLOWRD"};
    if (json) args.insert(args.end(), {"-o", "json"});
    xt::Proc f = xt::spawn(args);
    // Starting the writer only once follow is registered makes every written line fall after the
    // registration, so received plus lost can equal kLines exactly.
    ASSERT_TRUE(pump_until(f, [&] { return h->pid == f.pid; }, 20)) << f.err;
    const pid_t w = writer(true, kLines);
    // Nothing is pumped until the writer exits, so the pipe fills and follow falls behind.
    waitpid(w, nullptr, 0);
    Received r;
    // Rebuilds r from the whole output on each call rather than adding to it, so calling it again
    // never counts a line twice.
    auto settled = [&] {
        if (json) {
            r = parse_json(f.out, "SLOWRD ");
        } else {
            r = Received{};
            // Text output carries losses on stderr instead of in band; the number is read from
            // byte 46 of each line.
            for (const auto &l : xt::lines(f.out.substr(0, f.out.rfind('\n') + 1)))
                r.seq.push_back(strtol(l.c_str() + 46, nullptr, 10));
            r.lost = lost_on_stderr(f.err);
        }
        return r.seq.size() + r.lost >= (size_t)kLines;
    };
    // EXPECT rather than ASSERT, so that on timeout follow is still stopped and reaped.
    EXPECT_TRUE(pump_until(f, settled, 60)) << r.seq.size() << " + " << r.lost;
    kill(f.pid, SIGTERM);
    xt::finish(f);
    // Once more after finish, to count what arrived while follow was shutting down.
    settled();
    EXPECT_EQ(f.exit_value(), 0);
    EXPECT_TRUE(registration_gone(h));
    EXPECT_GT(r.lost, 0u) << "the reader was meant to be too slow";
    EXPECT_EQ(r.seq.size() + r.lost, (size_t)kLines);
    expect_in_order_once(r.seq);
    ASSERT_FALSE(r.seq.empty());
    // Losses come from overwriting unread lines, so the last line written has to be the last one
    // received.
    EXPECT_EQ(r.seq.back(), kLines - 1) << "the newest lines are never lost";
}

TEST(XtrctlFollow, BehindASlowReaderLinesReceivedPlusLostAreLinesWritten) {
    // Text mode first, then JSON, each in its own isolated run.
    ISOLATED_FOR(false, 200, { slow_reader(false); });
    ISOLATED_FOR(false, 200, { slow_reader(true); });
}

TEST(XtrctlFollow, SignalsAndAClosedPipeWithdrawTheRegistration) {
    // SIGINT, SIGTERM and SIGHUP must each give exit status 0 and clear the registration. Then the
    // read end of the pipe is closed and set to -1, so finish does not touch it, and 200 lines
    // force follow to write into it. Follow must then exit 0 within 5 s and withdraw.
    ISOLATED_BLOCK(h, {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            xt::Proc f = xt::spawn({"follow", "--priority"});
            ASSERT_TRUE(pump_until(f, [&] { return h->pid == f.pid; }, 20)) << f.err;
            kill(f.pid, sig);
            xt::finish(f, 10);
            EXPECT_EQ(f.exit_value(), 0) << strsignal(sig);
            EXPECT_TRUE(registration_gone(h)) << strsignal(sig);
        }
        xt::Proc f = xt::spawn({"follow"});
        ASSERT_TRUE(pump_until(f, [&] { return h->pid == f.pid; }, 20)) << f.err;
        close(f.out_fd);
        f.out_fd = -1;
        for (int i = 0; i < 200; ++i) xtr_trace("EPIPE  T: %d", i);
        const double t0 = xt::now_s();
        xt::finish(f, 10);
        EXPECT_LT(xt::now_s() - t0, 5.0);
        EXPECT_EQ(f.exit_value(), 0) << f.err;
        EXPECT_TRUE(registration_gone(h));
    });
}

TEST(XtrctlFollow, ALiveConsumerStaysUnlessTakenOverADeadOneIsReplaced) {
    // b runs to completion and exits 2 naming a, while a keeps the registration. --take-over moves
    // it to c, and a then exits 0 without clearing c's entry. After SIGKILL, c cannot clean up, so
    // its pid stays until d sees that it is gone and takes over, saying so.
    ISOLATED_BLOCK(h, {
        xt::Proc a = xt::spawn({"follow"});
        ASSERT_TRUE(pump_until(a, [&] { return h->pid == a.pid; }, 20)) << a.err;
        xt::Proc b = xt::run({"follow"});
        EXPECT_EQ(b.exit_value(), 2);
        EXPECT_NE(b.err.find("process " + std::to_string(a.pid) + " is already following the trace"),
                  std::string::npos) << b.err;
        EXPECT_EQ(h->pid, a.pid);

        xt::Proc c = xt::spawn({"follow", "--take-over"});
        ASSERT_TRUE(pump_until(c, [&] { return h->pid == c.pid; }, 20)) << c.err;
        xt::finish(a, 10);  // a notices at its next drain and stops
        EXPECT_EQ(a.exit_value(), 0);
        EXPECT_NE(a.err.find("has taken the registration over"), std::string::npos) << a.err;
        EXPECT_EQ(h->pid, c.pid) << "the displaced consumer must not unregister the new one";
        kill(c.pid, SIGKILL);  // dies registered
        xt::finish(c, 10);
        EXPECT_EQ(h->pid, c.pid);

        xt::Proc d = xt::spawn({"follow"});
        const std::string note = "taking over from consumer process " + std::to_string(c.pid) +
                                 ", which is no longer running";
        // The note follows the registration.
        EXPECT_TRUE(pump_until(
            d, [&] { return h->pid == d.pid && d.err.find(note) != std::string::npos; }, 20))
            << d.err;
        kill(d.pid, SIGINT);
        xt::finish(d, 10);
        EXPECT_TRUE(registration_gone(h));
    });
}

TEST(XtrctlFollow, WaitsOutALockItCannotHave) {
    // A lock word of 7 makes follow report "corrupt (7)" and stay unregistered without rewriting
    // the word. Once the test clears it to 0, follow registers and receives the next line, and the
    // single stderr line is all it says.
    ISOLATED_BLOCK(h, {
        h->semXtr.iSem = 7;  // until a writer resets it
        xt::Proc f = xt::spawn({"follow", "-n", "0"});
        ASSERT_TRUE(pump_until(f, [&] { return f.err.find("corrupt (7)") != std::string::npos; }, 20))
            << f.err;
        EXPECT_EQ(h->pid, 0);
        EXPECT_EQ(h->semXtr.iSem, 7) << "a reader leaves a corrupt word as it is";
        h->semXtr.iSem = 0;
        ASSERT_TRUE(pump_until(f, [&] { return h->pid == f.pid; }, 20)) << f.err;
        xtr_trace("UNLOCK T: after the wait");
        ASSERT_TRUE(pump_until(f, [&] { return f.out.find("after the wait\n") != std::string::npos; }, 20));
        kill(f.pid, SIGINT);
        xt::finish(f, 10);
        EXPECT_EQ(f.exit_value(), 0);
        EXPECT_EQ(xt::lines(f.err).size(), 1u) << f.err;
        EXPECT_TRUE(registration_gone(h));
    });
}

TEST(XtrctlFollow, WaitsForTheBlockToAppear) {
    // No block exists at first: follow says "waiting" once, and shmget with size 0 still fails
    // after half a second. Once the block is created, the two traced lines are all the output
    // despite -n 5, and SIGINT clears the registration in the new block.
    ISOLATED({
        xt::Proc f = xt::spawn({"follow", "-n", "5"});
        ASSERT_TRUE(pump_until(f, [&] { return f.err.find("waiting") != std::string::npos; }, 20));
        usleep(500000);
        EXPECT_LT(shmget(XTR_SHM_KEY, 0, 0), 0) << "follow must not create the block";
        PTRACE_HDR h = block::create();
        ASSERT_NE(h, nullptr);
        xtr_trace("LATECO T: first");
        xtr_trace("LATECO T: second");
        ASSERT_TRUE(pump_until(f, [&] { return xt::lines(f.out).size() >= 2; }, 20)) << f.err;
        kill(f.pid, SIGINT);
        xt::finish(f, 10);
        EXPECT_EQ(f.exit_value(), 0);
        EXPECT_EQ(xt::lines(f.err).size(), 1u) << "said once: " << f.err;
        const auto lines = xt::lines(f.out);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].substr(36), "LATECO T: first");
        EXPECT_EQ(lines[1].substr(36), "LATECO T: second");
        EXPECT_TRUE(registration_gone(h));
    });
}

}  // namespace
