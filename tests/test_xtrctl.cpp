// xtrctl end to end, the real binary in a private IPC namespace: show in
// every form and with every filter, the component rings, status against the
// block's true fields, the exit values (no block, foreign segment, usage,
// permission), criteria edits changing what reaches the main ring, clear.
#include <pty.h>
#include <sys/shm.h>

#include "json_mini.h"
#include "lock_support.h"
#include "reader_support.h"
#include "time_arg.h"
#include "xtrctl_util.h"

using ring_fill::Entry;

namespace {

// Collects the main ring as the library's own fetch renders it: xtr_fetch_pid_tid fills a zeroed 1
// MiB buffer, with zero passed for the three arguments after the size, and the buffer is then
// split into strings. The xtrctl line form is compared against this list exactly.
std::vector<std::string> fetched_main_lines() {
    std::vector<char> buf(1 << 20);
    SPRET rc = 0;
    xtr_fetch_pid_tid(buf.data(), (unsigned)buf.size(), 0, 0, 0, &rc);
    std::vector<std::string> out;
    // Each line is followed by its NUL, so the next one starts at size + 1. The loop stops at the
    // first empty string or at the buffer's end. For example, "ab\0cd\0\0" yields "ab" at 0 and
    // "cd" at 3, then stops at 6.
    for (size_t at = 0; at < buf.size() && buf[at]; at += out.back().size() + 1)
        out.emplace_back(&buf[at]);
    return out;
}

// Trace text from another process; the text is its own format (its first
// eight characters are the prefix, and it holds no conversions).
void trace_in_child(const char *text) {
    // The fork gives the line a pid and tid other than the test process's, so the show tests can
    // tell two writers apart.
    pid_t pid = fork();
    if (pid == 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
        xtr_trace(text);
#pragma GCC diagnostic pop
        // _exit keeps the child from running the parent's atexit handlers and flushing its copied
        // stdio buffers.
        _exit(0);
    }
    // Reaping the child before returning means its line is already in the ring when the caller
    // reads it.
    waitpid(pid, nullptr, 0);
}

std::string host() {
    // The buffer is zeroed and one byte is held back, so the result stays NUL-terminated even when
    // gethostname truncates a long name.
    char b[256] = {};
    gethostname(b, sizeof b - 1);
    return b;
}

// Three lines go to the main ring, the middle one from a child, and the test checks the line, iso
// and json forms against the ring's entries read directly.
TEST(XtrctlShow, LinesOfTwoProcessesInOrderInEveryForm) {
    ISOLATED_BLOCK(h, {
        xtr_trace("SHOWTS T: first, from the parent");
        trace_in_child("SHOWTS F: second, from a child");
        xtr_trace("SHOWTS T: third, from the parent");
        const auto entries = ring_fill::entries(ring_fill::main_ring());
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_NE(entries[0].pid, entries[1].pid);

        xt::Proc line = xt::run({"show", "-n", "all"});
        EXPECT_EQ(line.exit_value(), 0);
        EXPECT_EQ(line.err, "");
        EXPECT_EQ(xt::lines(line.out), fetched_main_lines()) << "the fetch's line form, exactly";
        EXPECT_EQ(xt::run({"show"}).out, line.out) << "main is the default ring";

        for (bool utc : {false, true}) {
            // The expected iso line is the local or UTC time, then pid and tid as eight-digit
            // uppercase hex joined by a colon and set off by spaces, then the text. For example,
            // pid 4660 and tid 1 give " 00001234:00000001 ".
            std::vector<std::string> args{"show", "-o", "iso"};
            if (utc) args.push_back("--utc");
            std::vector<std::string> want;
            for (const auto &e : entries) {
                char ids[32];
                snprintf(ids, sizeof ids, " %08lX:%08lX ", (unsigned long)e.pid, (unsigned long)e.tid);
                want.push_back(app::iso_time((int64_t)e.time, (int64_t)e.usecs, utc) + ids + e.text);
            }
            EXPECT_EQ(xt::lines(xt::run(args).out), want);
        }

        xt::Proc js = xt::run({"show", "-o", "json"});
        const auto objects = xt::lines(js.out);
        ASSERT_EQ(objects.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            json::Value v;
            ASSERT_TRUE(json::parse(objects[i], v)) << objects[i];
            // The key order is compared as well as the set of keys, so reordering the JSON output
            // fails this.
            EXPECT_EQ(v.keys(), (std::vector<std::string>{"timestamp", "time", "usecs", "pid", "tid",
                                                          "component", "level", "message", "ring",
                                                          "host"}));
            const Entry &e = entries[i];
            // The JSON timestamp is always the UTC form, whatever the time zone, unlike the iso
            // form, which takes --utc.
            EXPECT_EQ(v["timestamp"].text, app::iso_time((int64_t)e.time, (int64_t)e.usecs, true));
            EXPECT_EQ(v["time"].u(), e.time);
            EXPECT_EQ(v["usecs"].u(), e.usecs);
            EXPECT_EQ(v["pid"].u(), e.pid);
            EXPECT_EQ(v["tid"].u(), e.tid);
            // The component is the text's first seven characters, trailing space included. The
            // level is the character after them, F only for the child's line.
            EXPECT_EQ(v["component"].text, "SHOWTS ");
            EXPECT_EQ(v["level"].text, i == 1 ? "F" : "T");
            EXPECT_EQ(v["message"].text, e.text);
            EXPECT_EQ(v["ring"].text, "main");
            EXPECT_EQ(v["host"].text, host());
            EXPECT_EQ(v["time"].kind, json::Value::Number);
        }
    });
}

// Five entries with chosen pid, tid, seconds and microseconds are planted directly in the ring.
// "ALPHA" matches ALPHA and ALPHAB by prefix, while "ALPHA  " matches only ALPHA. "short" has no
// component yet passes pid filters. Levels are case-insensitive. Time bounds are inclusive: 1000 s
// plus 5 µs is 00:16:40.000005Z, and that --until keeps apple. The default count keeps the last
// ten of fifteen lines.
TEST(XtrctlShow, EveryFilterAndTheLineCount) {
    ISOLATED_BLOCK(h, {
        const XtrRing m = ring_fill::main_ring();
        ring_fill::append(m, Entry{"ALPHA  T: apple", 10, 11, 1000, 5});
        ring_fill::append(m, Entry{"BETA__ F: banana", 20, 21, 2000, 5});
        ring_fill::append(m, Entry{"ALPHAB D: cherry", 10, 12, 3000, 5});
        ring_fill::append(m, Entry{"GAMMA  L: date", 30, 31, 4000, 5});
        ring_fill::append(m, Entry{"short", 30, 31, 5000, 5});
        auto texts = [](std::vector<std::string> args) {
            args.insert(args.begin(), "show");
            xt::Proc p = xt::run(args);
            EXPECT_EQ(p.exit_value(), 0) << p.err;
            std::vector<std::string> out;
            // Drops the first 36 characters of each line, the part the line form puts before the
            // trace text, so only texts are compared.
            for (const auto &l : xt::lines(p.out)) out.push_back(l.substr(36));
            return out;
        };
        using V = std::vector<std::string>;
        EXPECT_EQ(texts({"--pid", "10"}), (V{"ALPHA  T: apple", "ALPHAB D: cherry"}));
        EXPECT_EQ(texts({"--pid", "20,30"}), (V{"BETA__ F: banana", "GAMMA  L: date", "short"}));
        EXPECT_EQ(texts({"--pid", "10", "--pid", "20"}).size(), 3u);
        EXPECT_EQ(texts({"--tid", "12"}), (V{"ALPHAB D: cherry"}));
        EXPECT_EQ(texts({"--component", "ALPHA"}), (V{"ALPHA  T: apple", "ALPHAB D: cherry"}));
        EXPECT_EQ(texts({"--component", "ALPHA  "}), (V{"ALPHA  T: apple"}));
        EXPECT_EQ(texts({"--component", "GAMMA", "--component", "BETA"}),
                  (V{"BETA__ F: banana", "GAMMA  L: date"}));
        EXPECT_EQ(texts({"--level", "F"}), (V{"BETA__ F: banana"}));
        EXPECT_EQ(texts({"--level", "dl"}), (V{"ALPHAB D: cherry", "GAMMA  L: date"}));
        EXPECT_EQ(texts({"--since", "@2000", "--until", "@3000.000005"}),
                  (V{"BETA__ F: banana", "ALPHAB D: cherry"}));
        EXPECT_EQ(texts({"--until", "1970-01-01T00:16:40.000005Z"}), (V{"ALPHA  T: apple"}));
        EXPECT_EQ(texts({"--grep", "an(an)+a$"}), (V{"BETA__ F: banana"}));
        EXPECT_EQ(texts({"--grep", "^[A-Z]+ +[TD]:", "--pid", "10"}),
                  (V{"ALPHA  T: apple", "ALPHAB D: cherry"}));
        EXPECT_EQ(texts({"-n", "2"}), (V{"GAMMA  L: date", "short"}));
        EXPECT_EQ(texts({"-n", "1", "--pid", "10"}), (V{"ALPHAB D: cherry"}));
        EXPECT_EQ(texts({"-n", "0"}), V{});
        EXPECT_EQ(texts({"-n", "all"}).size(), 5u);
        for (int i = 0; i < 10; ++i) ring_fill::append(m, Entry{"MORE   T: " + std::to_string(i)});
        const V last = texts({});
        ASSERT_EQ(last.size(), 10u) << "ten by default";
        EXPECT_EQ(last.front(), "MORE   T: 0");
        EXPECT_EQ(last.back(), "MORE   T: 9");
    });
}

// Lines traced with xtr_trace_cb go to their component ring and also reach main. The entry planted
// straight into ring 99 does not, which is why main shows 2 lines and ring 99 shows 2.
TEST(XtrctlShow, ComponentRingsAndTextsThatAreNotUtf8) {
    ISOLATED_BLOCK(h, {
        xtr_trace_cb(98, "COMP98 T: into ring 98");
        xtr_trace_cb(99, "COMP99 F: into ring 99");
        ring_fill::append(ring_fill::component_ring(99),
                          Entry{std::string("BYTES  T: \xff\xfe caf\xc3\xa9 \t\x01 \"q\" \\"), 1, 2, 3, 4});
        xt::Proc p98 = xt::run({"show", "98"});
        ASSERT_EQ(xt::lines(p98.out).size(), 1u);
        EXPECT_EQ(p98.out.substr(36), "COMP98 T: into ring 98\n");
        xt::Proc p99 = xt::run({"show", "99", "-o", "json"});
        const auto objs = xt::lines(p99.out);
        ASSERT_EQ(objs.size(), 2u);
        json::Value v;
        ASSERT_TRUE(json::parse(objs[1], v)) << objs[1];
        EXPECT_EQ(v["ring"].text, "99");
        EXPECT_NE(objs[1].find("\"message\":\"BYTES  T: \\u00ff\\u00fe caf\xc3\xa9 \\t\\u0001 \\\"q\\\" \\\\\""),
                  std::string::npos)
            << objs[1];
        // The line form passes the bytes through as stored.
        EXPECT_NE(xt::run({"show", "99"}).out.find("\xff\xfe caf\xc3\xa9 \t\x01"), std::string::npos);
        EXPECT_EQ(xt::lines(xt::run({"show", "main"}).out).size(), 2u);
    });
}

// The test builds a block with a lock word held by a killed process and a consumer pid of a reaped
// child, then checks each status field against the header h. The dead parties are reported as
// warnings on standard error, and the lock's recorded owner is left untouched.
TEST(XtrctlStatus, JsonAgreesWithTheBlockIncludingDeadOwners) {
    ISOLATED_BLOCK(h, {
        for (int i = 0; i < 4; ++i) xtr_trace("STATUS T: %d", i);
        xtr_trace_cb(99, "STATUS T: into 99");
        const pid_t dead_owner = locktest::killed_holder();
        const pid_t dead_consumer = rs::reaped_child();
        h->pid = dead_consumer;
        h->cont = 1;
        h->cont_running = 1;
        xt::Proc p = xt::run({"status", "--json"});
        EXPECT_EQ(p.exit_value(), 0);
        json::Value v;
        ASSERT_TRUE(json::parse(p.out, v)) << p.out;
        EXPECT_EQ(v.keys(), (std::vector<std::string>{"present", "key", "shmid", "size", "attached",
                                                      "initialized", "main", "components", "lock",
                                                      "consumer", "memory_trace", "event_semaphore",
                                                      "criteria"}));
        EXPECT_TRUE(v["present"].b);
        EXPECT_EQ(v["key"].u(), (uint64_t)XTR_SHM_KEY);
        EXPECT_EQ(v["shmid"].i(), shmget(XTR_SHM_KEY, 0, 0));
        EXPECT_EQ(v["size"].u(), (uint64_t)XTR_HDR_SIZE);
        EXPECT_EQ(v["attached"].u(), 1u) << "this test process; xtrctl does not count itself";
        const json::Value &m = v["main"];
        EXPECT_EQ(m.keys(), (std::vector<std::string>{"begin", "end", "oldest", "count", "lost",
                                                      "entries", "bytes", "capacity"}));
        EXPECT_EQ(m["end"].u(), h->end);
        EXPECT_EQ(m["oldest"].u(), h->oldest);
        EXPECT_EQ(m["count"].u(), h->count);
        EXPECT_EQ(m["entries"].u(), 5u);  // the line for ring 99 is selected for main too
        EXPECT_EQ(m["capacity"].u(), 65536u);
        const json::Value &c = v["components"];
        ASSERT_EQ(c.items.size(), 2u);
        EXPECT_EQ(c.items[1].keys(),
                  (std::vector<std::string>{"id", "begin", "end", "entries", "bytes", "capacity"}));
        EXPECT_EQ(c.items[1]["id"].u(), 99u);
        EXPECT_EQ(c.items[1]["entries"].u(), 1u);
        const json::Value &l = v["lock"];
        EXPECT_EQ(l.keys(), (std::vector<std::string>{"word", "state", "owner_pid", "owner_tid",
                                                      "owner_state", "recovery_claimed"}));
        EXPECT_EQ(l["word"].i(), 1);
        EXPECT_EQ(l["state"].text, "held");
        EXPECT_EQ(l["owner_pid"].i(), dead_owner);
        EXPECT_EQ(l["owner_state"].text, "dead");
        const json::Value &k = v["consumer"];
        EXPECT_EQ(k.keys(), (std::vector<std::string>{"pid", "state", "cont", "cont_running", "priority"}));
        EXPECT_EQ(k["pid"].i(), dead_consumer);
        EXPECT_EQ(k["state"].text, "dead");
        EXPECT_EQ(k["cont"].i(), 1);
        EXPECT_EQ(v["event_semaphore"]["id"].i(), h->iEventSem);
        const json::Value &cr = v["criteria"];
        ASSERT_EQ(cr["templates"].items.size(), 1u);
        const json::Value &t0 = cr["templates"].items[0];
        EXPECT_EQ(t0.keys(), (std::vector<std::string>{"index", "pattern", "pid", "tid", "T", "F", "D", "L"}));
        EXPECT_EQ(t0["pattern"].text, "*      ");
        EXPECT_EQ(t0["T"].text, "+");
        EXPECT_TRUE(t0["D"].is_null());
        EXPECT_EQ(cr["trace_all"]["T"].i(), 1);
        EXPECT_EQ(cr["trace_none"]["D"].i(), 1);
        EXPECT_EQ(cr["active"].i(), 1);
        // The problems go to standard error as warnings; the lock was not taken.
        EXPECT_NE(p.err.find("xtrctl: warning: the lock is held by process " + std::to_string(dead_owner)),
                  std::string::npos) << p.err;
        EXPECT_NE(p.err.find("the registered consumer " + std::to_string(dead_consumer)), std::string::npos);
        EXPECT_EQ(h->semXtr.ulOwningPID, (uint64_t)dead_owner);

        xt::Proc text = xt::run({"status"});
        EXPECT_EQ(text.exit_value(), 0);
        EXPECT_NE(text.out.find("Consumer        process " + std::to_string(dead_consumer) + " (dead)"),
                  std::string::npos) << text.out;
        EXPECT_NE(text.out.find("Lock            held (word 1), last owner process " +
                                std::to_string(dead_owner)), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("Problems\n"), std::string::npos);
        EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "no colour in a pipe";
    });
}

// Three separate sandboxes: no block at all (exit 1, one line on standard error), a planted
// segment with a foreign eyecatcher (exit 3), and a block with mode 0600 read under another
// identity (exit 4).
TEST(XtrctlExit, NoBlockForeignSegmentAndPermission) {
    ISOLATED({
        for (auto args : std::vector<std::vector<std::string>>{
                 {"show"}, {"status"}, {"show", "99"}, {"criteria"}, {"clear", "98"}}) {
            xt::Proc p = xt::run(args);
            EXPECT_EQ(p.exit_value(), 1) << args[0];
            EXPECT_EQ(p.out, "");
            EXPECT_EQ(xt::lines(p.err).size(), 1u) << p.err;
            EXPECT_NE(p.err.find("xtrctl: no trace block on this machine"), std::string::npos);
        }
        xt::Proc js = xt::run({"status", "--json"});
        EXPECT_EQ(js.exit_value(), 1);
        EXPECT_EQ(js.out, "{\"present\":false,\"key\":" + std::to_string(XTR_SHM_KEY) + "}\n");
        EXPECT_LT(shmget(XTR_SHM_KEY, 0, 0), 0) << "looking must never create the block";
    });
    ISOLATED({
        ring_fill::plant_foreign_block();
        for (auto args : std::vector<std::vector<std::string>>{{"show"}, {"status", "--json"}}) {
            xt::Proc p = xt::run(args);
            EXPECT_EQ(p.exit_value(), 3);
            EXPECT_EQ(p.out, "");
            EXPECT_NE(p.err.find("is not a trace block: its eyecatcher reads \"NOT A TRACE BLK!\""),
                      std::string::npos) << p.err;
        }
    });
    // IPC_STAT then IPC_SET rewrites only the permission bits, leaving the segment's owner and
    // everything else as they were.
    ISOLATED_BLOCK(h, {
        int id = shmget(XTR_SHM_KEY, 0, 0);
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        ds.shm_perm.mode = 0600;
        ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
        for (auto args : std::vector<std::vector<std::string>>{{"show"}, {"status"}}) {
            // xt::run is given 65534, and a block readable only by its owner is then refused with
            // exit 4.
            xt::Proc p = xt::run(args, 65534);
            EXPECT_EQ(p.exit_value(), 4) << p.err;
            EXPECT_NE(p.err.find("xtrctl: permission denied"), std::string::npos) << p.err;
        }
    });
}

// Each malformed command must exit 2 with exactly one line on standard error starting with
// "xtrctl: ". rfind with position 0 is a prefix test.
TEST(XtrctlExit, UsageErrorsAreOneLineAndExitTwo) {
    ISOLATED_BLOCK(h, {
        for (auto args : std::vector<std::vector<std::string>>{
                 {}, {"frobnicate"}, {"show", "97"}, {"show", "-n", "x"}, {"show", "-n", "-3"},
                 {"show", "--level", "X"}, {"show", "--since", "yesterdayish"},
                 {"show", "--grep", "("}, {"show", "--component", "TOOLONGXX"}, {"show", "-o", "xml"},
                 {"status", "--bogus"}, {"criteria", "set", "10", "X"}, {"criteria", "set", "1", "TOOLONGX"},
                 {"criteria", "set", "1", "X", "--include", "Q"},
                 {"criteria", "set", "1", "X", "--include", "T", "--exclude", "t"},
                 {"clear", "main"}, {"clear"}, {"criteria", "frob"}}) {
            xt::Proc p = xt::run(args);
            // args may be empty, so the failure message names it "(none)" instead of indexing
            // args[0].
            std::string shown = args.empty() ? "(none)" : args[0];
            EXPECT_EQ(p.exit_value(), 2) << shown << " " << p.err;
            EXPECT_EQ(xt::lines(p.err).size(), 1u) << p.err;
            EXPECT_EQ(p.err.rfind("xtrctl: ", 0), 0u) << p.err;
        }
        EXPECT_EQ(xt::run({"frobnicate"}).err, "xtrctl: unknown subcommand 'frobnicate'; see xtrctl --help\n");
        EXPECT_EQ(xt::run({"criteria", "frob"}).err,
                  "xtrctl: unknown subcommand 'frob'; see xtrctl criteria --help\n");
        xt::Proc help = xt::run({"show", "--help"});
        EXPECT_EQ(help.exit_value(), 0);
        EXPECT_NE(help.out.find("4  permission denied"), std::string::npos);
        EXPECT_EQ(xt::run({"--version"}).out, "xtrctl 1.0.0\n");
    });
}

// Any local user may write the ring: on a terminal a line's control bytes
// are shown, never sent (an ESC would drive root's terminal).
TEST(XtrctlShow, ControlBytesNeverReachATerminal) {
    // xtrctl's standard output is a pseudo-terminal here, so it must escape the line's control
    // bytes. Each byte becomes \xNN and a backslash is doubled; the two-byte \xc2\x9b pair is
    // escaped byte by byte as well.
    ISOLATED_BLOCK(h, {
        trace_in_child("EVIL   T: \x1b]0;owned\x07 \xc2\x9b" "2J \\ plain");
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        for (const char *form : {"line", "iso"}) {
            const pid_t pid = fork();
            if (pid == 0) {
                // The slave end as stdout is what makes xtrctl see a terminal. The master end is
                // read afterwards.
                dup2(slave, 1);
                setenv("NO_COLOR", "1", 1);  // the colour's own escapes aside
                execl(XTRCTL_BIN, "xtrctl", "show", "-o", form, (char *)nullptr);
                // 126 is reached only if execl fails. The status check below then sees a non-zero
                // exit.
                _exit(126);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            char buf[4096];
            // A single read takes what the child wrote. The terminal's line discipline may turn
            // each \n into \r\n, hence the \r allowed below.
            const ssize_t n = read(master, buf, sizeof buf);
            ASSERT_GT(n, 0);
            const std::string out(buf, (size_t)n);
            EXPECT_EQ(status, 0);
            EXPECT_NE(out.find("EVIL   T: \\x1b]0;owned\\x07 \\xc2\\x9b2J \\\\ plain"), std::string::npos)
                << out;
            // The unsigned char cast keeps bytes of 0x80 and above from comparing as negative.
            // Every byte must be CR, LF, or printable and not DEL.
            for (char c : out) EXPECT_TRUE(c == '\r' || c == '\n' || ((unsigned char)c >= 0x20 && c != 0x7f)) << out;
            EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
        }
        close(master);
        close(slave);
        EXPECT_NE(xt::run({"show"}).out.find("EVIL   T: \x1b]0;owned"), std::string::npos)
            << "a pipe gets the bytes as they are";
    });
}

// A live process holds the lock. show must give up waiting after roughly a second, still print the
// line, say so on standard error, and leave the recorded owner as it was. The holder is then
// killed and reaped.
TEST(XtrctlShow, AStuckLockCostsAboutASecondAndIsSaid) {
    ISOLATED_BLOCK(h, {
        xtr_trace("STUCK  T: readable anyway");
        const pid_t holder = locktest::holder(false);
        ASSERT_GT(holder, 0);
        const double t0 = xt::now_s();
        xt::Proc p = xt::run({"show"});
        const double took = xt::now_s() - t0;
        EXPECT_EQ(p.exit_value(), 0);
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 3.0);
        EXPECT_NE(p.out.find("STUCK  T: readable anyway"), std::string::npos);
        EXPECT_NE(p.err.find("reading without it"), std::string::npos) << p.err;
        EXPECT_EQ(h->semXtr.ulOwningPID, (uint64_t)holder);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    });
}

// Criteria edits made with xtrctl are checked both by the table printed afterwards and by which of
// two child lines reach the main ring.
TEST(XtrctlCriteria, SetClearAndResetChangeWhatReachesTheMainRing) {
    ISOLATED_BLOCK(h, {
        auto reached = [&](const char *a, const char *b) {
            // Zeroing begin, end and oldest empties the main ring, so each call sees only its own
            // two lines.
            h->begin = 0;
            h->end = 0;
            h->oldest = 0;
            trace_in_child(a);
            trace_in_child(b);
            std::vector<std::string> out;
            for (const auto &e : ring_fill::entries(ring_fill::main_ring())) out.push_back(e.text);
            return out;
        };
        using V = std::vector<std::string>;
        xt::Proc set = xt::run({"criteria", "set", "0", "vadmel", "--include", "T"});
        EXPECT_EQ(set.exit_value(), 0) << set.err;
        EXPECT_EQ(set.out, "INDEX  PATTERN    PID        TID        T F D L\n"
                           "0      \"VADMEL \"  0          0          + . . .\n"
                           "trace_all -, trace_none FDL, active 1\n");
        EXPECT_EQ(reached("VADMEL T: kept", "OTHERC T: dropped"), V{"VADMEL T: kept"});

        EXPECT_EQ(xt::run({"criteria", "set", "1", "*", "--include", "T"}).exit_value(), 0);
        ASSERT_EQ(xt::run({"criteria", "set", "0", "VADMEL", "--exclude", "t"}).exit_value(), 0);
        EXPECT_EQ(reached("VADMEL T: excluded", "OTHERC T: included"), V{"OTHERC T: included"});

        xt::Proc pid_only = xt::run({"criteria", "set", "2", "OTHER", "--include", "D", "--pid", "4242"});
        EXPECT_NE(pid_only.out.find("2      \"OTHER  \"  4242       0          . . + ."),
                  std::string::npos) << pid_only.out;

        EXPECT_EQ(xt::run({"criteria", "clear", "0"}).exit_value(), 0);
        EXPECT_EQ(xt::run({"criteria", "clear", "1"}).exit_value(), 0);
        EXPECT_EQ(reached("VADMEL T: none", "OTHERC T: none either"), V{});

        xt::Proc reset = xt::run({"criteria", "reset"});
        EXPECT_EQ(reset.exit_value(), 0);
        EXPECT_EQ(reset.out, "INDEX  PATTERN    PID        TID        T F D L\n"
                             "0      \"*      \"  0          0          + + . .\n"
                             "trace_all TF, trace_none DL, active 1\n");
        EXPECT_EQ(xt::run({"criteria"}).out, reset.out);
        EXPECT_EQ(reached("VADMEL T: a", "OTHERC F: b"), (V{"VADMEL T: a", "OTHERC F: b"}));
    });
}

// Five lines each go to rings 98 and 99, and each also reaches main, which is why main holds 10.
// Clearing 98 must leave ring 99 and main whole.
TEST(XtrctlClear, EmptiesRing98AndOnlyIt) {
    ISOLATED_BLOCK(h, {
        for (int i = 0; i < 5; ++i) {
            xtr_trace_cb(98, "CLR98  T: %d", i);
            xtr_trace_cb(99, "CLR99  T: %d", i);
        }
        xt::Proc p = xt::run({"clear", "98"});
        EXPECT_EQ(p.exit_value(), 0) << p.err;
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(xt::run({"show", "98", "-n", "all"}).out, "");
        EXPECT_EQ(xt::lines(xt::run({"show", "99", "-n", "all"}).out).size(), 5u);
        EXPECT_EQ(xt::lines(xt::run({"show", "-n", "all"}).out).size(), 10u);
    });
}

// Each case damages ring 98's layout in one place: its offset, a byte of its eyecatcher, or its
// length field. clear must then exit 3 with one line naming the cause, leave ring 99 byte-for-byte
// unchanged, and succeed again once the damage is repaired.
TEST(XtrctlClear, RefusesARingThatIsNotWhereTheLayoutPutsIt) {
    ISOLATED_BLOCK(h, {
        xtr_trace_cb(99, "CLR99  T: kept");
        const rs::RingImage ring99(xtr_component_ring(h, 99));
        auto fixed98 = [&](size_t at) { return h->component_buffers + at; };
        const struct {
            // The text the single error line must contain for this damage.
            const char *cause;
            std::function<void()> damage, repair;
        } cases[] = {
            {"offset 262174", [&] { h->component_buffer_offsets[0] = 262174; },
             [&] { h->component_buffer_offsets[0] = 0; }},
            {"eyecatcher", [&] { *fixed98(9) = '_'; }, [&] { *fixed98(9) = ' '; }},
            {"length of 262145", [&] { *fixed98(16) = 1; }, [&] { *fixed98(16) = 0; }},
        };
        for (const auto &c : cases) {
            c.damage();
            const xt::Proc p = xt::run({"clear", "98"});
            EXPECT_EQ(p.exit_value(), 3) << c.cause;
            EXPECT_EQ(xt::lines(p.err).size(), 1u);
            EXPECT_NE(p.err.find(c.cause), std::string::npos) << p.err;
            // Ring 99 is compared against the snapshot taken before any damage, so a refused clear
            // of 98 must not touch its neighbour.
            EXPECT_TRUE(rs::RingImage(xtr_component_ring(h, 99)) == ring99) << c.cause;
            c.repair();
        }
        EXPECT_EQ(xt::run({"clear", "98"}).exit_value(), 0);
    });
}

}  // namespace
