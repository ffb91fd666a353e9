// xtrctl show -o trace-event, the real binary over a main ring prepared by
// hand: two threads in each of two processes with nested entries and exits,
// an exit whose entry is gone, slices never closed, stamps out of ring order
// and hostile bytes.  A viewer pairs each "E" with the innermost open "B" of
// its thread, so that is checked event by event.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "json_mini.h"
#include "reader_support.h"
#include "xtrctl_util.h"

using ring_fill::Entry;

namespace {

// The parsed output of show -o trace-event, split into metadata names and the other events.
struct Doc {
    json::Value v;
    // These point into v's traceEvents items, in output order.
    std::vector<const json::Value *> events;  // the non-metadata events
    std::map<std::string, std::string> names;  // "process_name PID" / "thread_name TID" -> name
};

// Fails the test unless show exits 0, its whole output is one JSON document, and the top-level
// keys are exactly traceEvents, displayTimeUnit and otherData, in that order.
Doc show(const std::vector<std::string> &args) {
    Doc d;
    xt::Proc p = xt::run(args);
    EXPECT_EQ(p.exit_value(), 0) << p.err;
    EXPECT_TRUE(json::parse(p.out, d.v)) << p.out;
    EXPECT_EQ(d.v.keys(), (std::vector<std::string>{"traceEvents", "displayTimeUnit", "otherData"}));
    // Metadata events ("M") go into names, keyed on pid for process_name and on tid otherwise;
    // every other event is kept in order.
    for (const json::Value &e : d.v["traceEvents"].items)
        if (e["ph"].text == "M")
            d.names[e["name"].text + " " + e[e["name"].text == "process_name" ? "pid" : "tid"].text] =
                e["args"]["name"].text;
        else
            d.events.push_back(&e);
    return d;
}

TEST(XtrctlTraceEvent, SlicesNestPerThreadWhateverTheRingHolds) {
    // Seventeen lines are appended in this order, with stamps out of order across the two
    // processes. The checks below expect 21 events: 8 B, 8 E and 5 instant events.
    ISOLATED_BLOCK(h, {
        const XtrRing m = ring_fill::main_ring();
        const uint64_t P1 = 4000000001, P2 = 4000000003, me = (uint64_t)getpid();
        const uint64_t now = (uint64_t)time(nullptr);
        const std::string hostile = "BYTES  D: \xff\xfe caf\xc3\xa9 \t\x01 \"q\" " + std::string(100, 'x');
        const std::vector<Entry> ring{
            {"VADMEL T: <- lost(x)", P1, P1, 1000, 10},  // its entry was overwritten
            {"VADMEL T: -> vadmel(main)", P1, P1, 1000, 20},
            {"WORKER T: -> job", P1, P1 + 1, 1000, 25},
            {"HEAPI__F: -> malloc(size:12 bytes, file: x line number:1)", P1, P1, 1000, 30},
            {"HEAPI__F: <- malloc at 0x1 successful for 12 bytes", P1, P1, 1000, 40},
            {"VADMEL T: -> vadmel(main)", P2, P2, 1000, 15},  // stamped before the lines above
            {"VADMEL T: -> parse", P2, P2, 1000, 50},
            {"VADMEL T: -> inner:", P2, P2, 1000, 60},
            {"VADMEL T: <- parse", P2, P2, 1000, 70},  // closes inner first
            {hostile, P2, P2 + 1, 1000, 45},
            {"XTR    F: -> " + std::string(300, 'n') + "(", P2, P2 + 1, 1000, 46},
            {"VADMEL T: <- vadmel(main)", P1, P1, 1000, 80},
            {"WORKER T: note", P1, P1 + 1, 1000, 90},
            {"VADMEL T: <- vadmel(main)", P2, P2, 1000, 100},
            {"LIVE   T: -> here", me, me, now, 0},
            {"OLDPID T: pid 1 started after this line", 1, 1, 1000, 5},
            {"abc", P1, P1, 1000, 95},
        };
        for (const Entry &e : ring) ring_fill::append(m, e);

        std::set<std::string> as_json;  // "level message", decoded, as -o json gives them
        for (const std::string &line : xt::lines(xt::run({"show", "-n", "all", "-o", "json"}).out)) {
            // Each -o json line is kept as "level message", so that a trace-event message can be
            // matched against the same decoded text.
            json::Value v;
            EXPECT_TRUE(json::parse(line, v));
            as_json.insert(v["level"].text + " " + v["message"].text);
        }
        Doc d = show({"show", "-n", "all", "-o", "trace-event"});
        ASSERT_EQ(d.events.size(), 21u);
        std::map<std::string, std::vector<std::string>> open;  // per "pid:tid"
        std::map<std::string, int> count;
        uint64_t last_ts = 0;
        for (const json::Value *e : d.events) {
            // The events come sorted by stamp even though the ring is not, so ts must never
            // decrease.
            const std::string ph = (*e)["ph"].text, name = (*e)["name"].text;
            EXPECT_GE((*e)["ts"].u(), last_ts) << name << ": out of time order";
            last_ts = (*e)["ts"].u();
            // One stack per pid:tid. A B pushes its name, and an E must match the top.
            std::vector<std::string> &stack = open[(*e)["pid"].text + ":" + (*e)["tid"].text];
            if (ph == "B") stack.push_back(name);
            if (ph == "E") {
                // An E with nothing open on its thread ends the test here.
                ASSERT_FALSE(stack.empty()) << name;
                EXPECT_EQ(stack.back(), name) << "an E closes the innermost B of its thread";
                stack.pop_back();
            }
            count[ph]++;
            // The flag is counted only where true; 4 slices were never closed in the ring.
            count["unfinished"] += (*e)["args"]["unfinished"].b;
            // A match adds 1 only when the level and message equal some -o json line, so 17 means
            // every ring line kept both.
            if ((*e)["args"].get("message"))
                count["message"] +=
                    as_json.count((*e)["args"]["level"].text + " " + (*e)["args"]["message"].text);
            // Keyed by name and category, e.g. both malloc events fall under "malloc HEAPI__,F".
            count[name + " " + (*e)["cat"].text]++;
        }
        for (const auto &[thread, stack] : open) EXPECT_TRUE(stack.empty()) << thread;
        EXPECT_EQ(count["B"], 8);
        EXPECT_EQ(count["E"], 8);
        EXPECT_EQ(count["i"], 5);
        EXPECT_EQ(count["unfinished"], 4) << "inner, job, the long name and here";
        EXPECT_EQ(count["message"], 17) << "every line keeps its level and text as -o json has them";
        EXPECT_EQ(count["<- lost (entry not in the ring) VADMEL"], 1);
        EXPECT_EQ(count["vadmel VADMEL"], 4);
        EXPECT_EQ(count["malloc HEAPI__,F"], 2);
        EXPECT_EQ(count[std::string(80, 'n') + " XTR,F"], 2);
        EXPECT_EQ(count["inner VADMEL"], 2);
        EXPECT_EQ(count["abc abc"], 1);
        // Named by its text, cut to 80 bytes; bytes that are not UTF-8 read as U+00XX.
        EXPECT_EQ(count["BYTES  D: \xc3\xbf\xc3\xbe" + hostile.substr(12, 68) + " BYTES"], 1);
        EXPECT_EQ(d.names["process_name " + std::to_string(P1)], "pid " + std::to_string(P1));
        EXPECT_EQ(d.names["thread_name " + std::to_string(P1 + 1)], "tid " + std::to_string(P1 + 1));
        EXPECT_EQ(d.names["process_name 1"], "pid 1") << "a process started since did not write it";
        std::ifstream comm("/proc/self/comm");
        std::string self;
        std::getline(comm, self);
        EXPECT_EQ(d.names["process_name " + std::to_string(me)], self);
        EXPECT_EQ(d.names.size(), 10u);
        EXPECT_EQ(d.v["otherData"]["filters"].keys().size(), 0u);
        EXPECT_EQ(d.v["otherData"]["lines"].text, "all");

        // The filters and -n choose the lines before pairing, and say so.
        Doc f = show({"show", "-o", "trace-event", "--pid", std::to_string(P2), "--grep",
                      "vadmel|parse", "-n", "3"});
        std::vector<std::string> got;
        for (const json::Value *e : f.events) got.push_back((*e)["ph"].text + " " + (*e)["name"].text);
        EXPECT_EQ(got, (std::vector<std::string>{"B parse", "E parse",
                                                 "i <- vadmel (entry not in the ring)"}));
        const json::Value &o = f.v["otherData"];
        EXPECT_EQ(o.keys(), (std::vector<std::string>{"host", "ring", "filters", "lines", "entries"}));
        EXPECT_EQ(o["ring"].text, "main");
        EXPECT_EQ(o["filters"]["pid"].items.at(0).u(), P2);
        EXPECT_EQ(o["filters"]["grep"].text, "vadmel|parse");
        EXPECT_EQ(o["lines"].u(), 3u);
        EXPECT_EQ(o["entries"].u(), 3u);
    });
}

}  // namespace
