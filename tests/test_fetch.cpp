// The fetches: the line form, the skip rule at its exact boundaries, ring
// selection by process and buffer ID, the private ring of a forked child,
// clearing, refusals, and every repair with its message.  Rings are filled
// by hand, so each case holds exactly the entries it needs.
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "ring_fill.h"

using ring_fill::Entry;

namespace {

// The lines of a fetched buffer; the bytes behind them must all be zero.
std::vector<std::string> lines_of(const std::vector<char> &buf) {
    std::vector<std::string> lines;
    size_t at = 0;
    // Reads NUL-terminated lines from the start until a line would begin with NUL or the buffer
    // ends.
    while (at < buf.size() && buf[at] != '\0') {
        lines.emplace_back(&buf[at]);
        // Steps past the line and its NUL to where the next line begins.
        at += lines.back().size() + 1;
    }
    // capture fills the buffer with 'x' first, so this check also requires the fetch to zero every
    // byte it leaves unused.
    for (size_t i = at; i < buf.size(); ++i)
        if (buf[i] != '\0') {
            ADD_FAILURE() << "byte " << i << " behind the lines is not zero";
            break;
        }
    return lines;
}

// One fetch's outcome: the returned result, the result code written through the pointer, the lines
// parsed from the buffer, and everything printed to standard output.
struct Fetched {
    int rc;
    SPRET fun_rc;
    std::vector<std::string> lines;
    std::string out;  // what was printed
};

/* Run a fetch into a buffer of size bytes (plus a guard byte) with standard
 * output captured; call(buf, &fun_rc) makes the call and returns its rc. */
template <class Call>
Fetched capture(unsigned size, Call call) {
    // One guard byte past size, filled with 'x' like the rest, exposes any write beyond the size
    // handed to the fetch.
    std::vector<char> buf(size + 1, 'x');
    Fetched f;
    // fun_rc starts at 99, so a fetch that leaves it unwritten can be told apart from one that
    // writes 0 or 2.
    f.fun_rc = 99;
    testing::internal::CaptureStdout();
    f.rc = call(buf.data(), &f.fun_rc);
    f.out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(buf[size], 'x') << "written past the buffer";
    // The guard is dropped before parsing, so lines_of checks only the size bytes the fetch was
    // given.
    buf.pop_back();
    f.lines = lines_of(buf);
    return f;
}

// The general family takes a byte size, process and thread filters, a ring ID and the clear
// option. The tests pass 0 for pid or tid to match any, and ID 0 for the private or main ring.
Fetched general(unsigned size, pid_t pid, pid_t tid, int id, int clear = 0) {
    return capture(size, [&](char *buf, SPRET *fun_rc) {
        return xtr_fetch_pid_tid_clr_opt(buf, size, pid, tid, id, clear, fun_rc);
    });
}

// num_fetched starts at 12345 so an unwritten count shows. The buffer holds num_traces *
// line_length bytes; the skip-rule test passes size traces of length 1 to get the same byte budget
// as general.
Fetched fetch_main(unsigned num_traces, unsigned line_length, unsigned *num_fetched) {
    *num_fetched = 12345;
    return capture(num_traces * line_length, [&](char *buf, SPRET *fun_rc) {
        return xtr_fetch(buf, num_traces, line_length, num_fetched, fun_rc);
    });
}

std::vector<std::string> lines_for(const std::vector<Entry> &entries) {
    std::vector<std::string> out;
    for (const Entry &e : entries) out.push_back(ring_fill::line_of(e));
    return out;
}

// Empties a ring by zeroing its data up to cap + 2 bytes and both positions, and oldest only where
// the ring keeps one.
void reset(const XtrRing &r) {
    memset(r.data, 0, r.cap + 2);
    *r.pbegin = 0;
    *r.pend = 0;
    if (r.poldest) *r.poldest = 0;
}

// A line is ten digits of seconds, a dot, six of microseconds, a space, pid and tid as eight hex
// digits joined by a colon, a space, then the text: 36 characters before the text. An entry of
// text t is 48 + t bytes, so its line with NUL takes length - 11; for abc, 51 - 11 = 40 = 36 + 3 +
// 1. A 20-letter entry cut after five letters gives a 42-byte line in a 57-byte slot with 15
// trailing zeros.
TEST(Fetch, LineForms) {
    ISOLATED({
        ring_fill::arm();
        const XtrRing r = ring_fill::main_ring();
        struct {
            Entry e;
            std::string line;
        } cases[] = {
            {{"abc", 43, 44, 5, 7}, "0000000005.000007 0000002B:0000002C abc"},
            {{"", 1, 2, 0, 0}, "0000000000.000000 00000001:00000002 "},
            // Sign-extended identities show their low 32 bits.
            {{"neg", 0xFFFFFFFFFFFFFFFEull, 0x1234567890ull, 1765000000, 999999},
             "1765000000.999999 FFFFFFFE:34567890 neg"},
            // Fields too wide for their columns keep their last digits.
            {{"wide", 1, 1, 12345678901ull, 1234567}, "2345678901.234567 00000001:00000001 wide"},
            {{std::string(700, 'L'), 7, 7, 1, 1},
             "0000000001.000001 00000007:00000007 " + std::string(700, 'L')},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.line.substr(0, 60));
            reset(r);
            ring_fill::append(r, c.e);
            // The stored length of the only entry, at offset 0.
            const uint16_t len = ring_fill::length_at(r, 0);
            // Exactly length - 11 bytes hold the line and its NUL.
            Fetched f = general(len - 11, 0, 0, 0);
            EXPECT_EQ(f.rc, 0);
            EXPECT_EQ(f.fun_rc, 0);
            ASSERT_EQ(f.lines.size(), 1u);
            EXPECT_EQ(f.lines[0], c.line);
            EXPECT_EQ(f.lines[0].size() + 1, len - 11u);
        }
        // The abc entry: length 51, a 40-byte line.
        reset(r);
        ring_fill::append(r, {"abc", 43, 44, 5, 7});
        EXPECT_EQ(*r.pend, 51u);
        EXPECT_EQ(general(40, 0, 0, 0).lines.size(), 1u);

        // A text that ends early in its entry: the line is shorter and its
        // slot is still length - 11 bytes, zero behind the NUL.
        reset(r);
        ring_fill::append(r, {std::string(20, 'a')});
        r.data[XTR_ENTRY_HEAD + 5] = '\0';
        ring_fill::append(r, {"next"});
        std::vector<char> buf(200, 'x');
        SPRET rc;
        ASSERT_EQ(xtr_fetch_pid_tid(buf.data(), 200, 0, 0, 0, &rc), 0);
        EXPECT_EQ(std::string(buf.data()), ring_fill::line_of({"aaaaa"}));
        EXPECT_EQ(std::string(buf.data() + 42, 15), std::string(15, '\0'));
        EXPECT_EQ(std::string(buf.data() + 57), ring_fill::line_of({"next"}));
    });
}

// Entries of 10, 20 and 30 characters: lines of 47, 57 and 67 bytes, 171 in all.
TEST(Fetch, SkipRuleKeepsTheNewestLinesThatFit) {
    // Both families return the newest lines whose total fits. 171 takes all three lines; 124 = 57
    // + 67 still takes the newer two; 123 takes only the 67-byte line; 66 takes none. The ring
    // ends at 58 + 68 + 78 = 204 bytes, and fetching leaves it there.
    ISOLATED({
        ring_fill::arm();
        const std::vector<Entry> e = {{std::string(10, 'a')}, {std::string(20, 'b')},
                                      {std::string(30, 'c')}};
        const XtrRing r = ring_fill::main_ring();
        for (const Entry &x : e) ring_fill::append(r, x);
        struct {
            unsigned size;
            std::vector<Entry> kept;
        } cases[] = {
            {171, e},
            {170, {e[1], e[2]}},  // one byte short: the oldest goes
            {124, {e[1], e[2]}},  // short by exactly the oldest line
            {123, {e[2]}},        // one byte more: the second goes too
            {67, {e[2]}},
            {66, {}},
            {0, {}},
            {5000, e},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.size);
            Fetched g = general(c.size, 0, 0, 0);
            EXPECT_EQ(g.rc, 0);
            EXPECT_EQ(g.lines, lines_for(c.kept));
            unsigned n;
            Fetched m = fetch_main(c.size, 1, &n);
            EXPECT_EQ(m.rc, 0);
            EXPECT_EQ(m.lines, lines_for(c.kept));
            // n reports how many lines were returned.
            EXPECT_EQ(n, c.kept.size());
        }
        EXPECT_EQ(*r.pbegin, 0u) << "fetching consumes nothing";
        EXPECT_EQ(*r.pend, 171u + 3 * 11);
    });
}

TEST(Fetch, MainRingUpToTheCallersNewestEntry) {
    // xtr_fetch reads the main ring up to the caller's newest entry there, dropping later entries
    // of other processes, and returns the whole ring when the caller has no entry. With 10 lines
    // of 100 bytes only the 1000-byte total counts: empty texts make 37-byte lines, and 1000 / 37
    // leaves room for 27.
    ISOLATED({
        ring_fill::arm();
        const uint64_t me = (uint64_t)xtr_getpid();
        const XtrRing r = ring_fill::main_ring();
        const Entry a = {"other before", 7}, own1 = {"own 1", me}, own2 = {"own 2", me},
                    b = {"other after", 8};
        struct {
            // The ring as written and the lines expected back.
            std::vector<Entry> ring;
            std::vector<Entry> fetched;
        } cases[] = {
            {{a, own1, b, own2, b}, {a, own1, b, own2}},
            {{a, b}, {a, b}},
            {{own1}, {own1}},
            {{}, {}},
        };
        for (const auto &c : cases) {
            reset(r);
            for (const Entry &x : c.ring) ring_fill::append(r, x);
            unsigned n;
            // Ten traces of 1000 bytes leave room for every case.
            Fetched f = fetch_main(10, 1000, &n);
            EXPECT_EQ(f.rc, 0);
            EXPECT_EQ(f.fun_rc, 0);
            EXPECT_EQ(f.lines, lines_for(c.fetched));
            EXPECT_EQ(n, c.fetched.size());
        }
        // 10 lines of 100 bytes bound only the size: 27 short lines fit.
        reset(r);
        for (int i = 0; i < 30; ++i) ring_fill::append(r, {""});
        unsigned n;
        Fetched f = fetch_main(10, 100, &n);
        EXPECT_EQ(n, 27u);
        EXPECT_EQ(f.lines.size(), 27u);
    });
}

// After the table, xtr_fetch_pid reads the caller's private ring and xtr_fetch_tid only the
// calling thread's entries there. xtr_fetch_pid_tid_clr with ID 0 leaves the main ring in place.
TEST(Fetch, RingSelectionAndFilter) {
    // With ID 0, the caller's own pid reads the private ring and any other pid, 0 included, reads
    // the main ring; IDs 98 and 99 read their component rings. A pid or tid of 0 matches any.
    // Negative values are compared after sign extension, so -16 matches 0xFFFFFFFFFFFFFFF0.
    ISOLATED({
        ring_fill::arm();
        const pid_t me = xtr_getpid(), tid = xtr_gettid();
        const Entry mine = {"private mine", (uint64_t)me, (uint64_t)tid};
        const Entry mine_other_thread = {"private other thread", (uint64_t)me, 99};
        const Entry m1 = {"main 1", 7, 70}, m2 = {"main 2", 8, 80}, m3 = {"main 3", 7, 71};
        const Entry neg = {"main negative", 0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFF1ull};
        for (const Entry &x : {mine, mine_other_thread}) ring_fill::append(ring_fill::private_ring(), x);
        for (const Entry &x : {m1, m2, m3, neg}) ring_fill::append(ring_fill::main_ring(), x);
        ring_fill::append(ring_fill::component_ring(98), {"c98", 7, 70});
        ring_fill::append(ring_fill::component_ring(99), {"c99", 9, 90});
        struct {
            const char *name;
            pid_t pid, tid;
            int id;
            std::vector<Entry> fetched;
        } cases[] = {
            {"own process reads the private ring", me, 0, 0, {mine, mine_other_thread}},
            {"own thread", me, tid, 0, {mine}},
            {"any process reads the main ring", 0, 0, 0, {m1, m2, m3, neg}},
            {"another process", 7, 0, 0, {m1, m3}},
            {"another process and thread", 7, 71, 0, {m3}},
            {"thread of any process", 0, 80, 0, {m2}},
            {"negative IDs are sign-extended", -16, -15, 0, {neg}},
            {"no match", 12345, 0, 0, {}},
            {"component 98", 0, 0, 98, {{"c98", 7, 70}}},
            {"component 99 filtered", 7, 0, 99, {}},
            {"component 99", 9, 0, 99, {{"c99", 9, 90}}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            Fetched f = general(4096, c.pid, c.tid, c.id);
            EXPECT_EQ(f.rc, 0);
            EXPECT_EQ(f.fun_rc, 0);
            EXPECT_EQ(f.lines, lines_for(c.fetched));
            // Selecting and filtering print nothing.
            EXPECT_EQ(f.out, "");
        }
        // The four public forms.
        std::vector<char> buf(4096);
        SPRET rc = 9;
        EXPECT_EQ(xtr_fetch_pid(buf.data(), 4096, &rc), 0);
        EXPECT_EQ(lines_of(buf), lines_for({mine, mine_other_thread}));
        EXPECT_EQ(xtr_fetch_tid(buf.data(), 4096, &rc), 0);
        EXPECT_EQ(lines_of(buf), lines_for({mine}));
        EXPECT_EQ(xtr_fetch_pid_tid(buf.data(), 4096, 8, 0, 0, &rc), 0);
        EXPECT_EQ(lines_of(buf), lines_for({m2}));
        EXPECT_EQ(xtr_fetch_pid_tid_clr(buf.data(), 4096, 0, 0, 0, &rc), 0);
        EXPECT_EQ(lines_of(buf), lines_for({m1, m2, m3, neg})) << "clearing spares the main ring";
        EXPECT_EQ(rc, 0);
    });
}

// Standard output is flushed before fork, so text buffered in the parent is not written a second
// time by the child.
TEST(Fetch, ForkedChildSeesOnlyItsOwnPrivateEntries) {
    // The child appends to the private ring it inherited, so that ring holds both entries, 48 + 11
    // and 48 + 10 bytes. xtr_fetch_pid still returns only the child's entry, and afterwards the
    // parent sees only its own.
    ISOLATED({
        ring_fill::arm();
        const Entry parent = {"parent line", (uint64_t)xtr_getpid()};
        ring_fill::append(ring_fill::private_ring(), parent);
        fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            // xtr_getpid must give the child's own pid here, which the check below also compares
            // with getpid.
            const Entry own = {"child line", (uint64_t)xtr_getpid()};
            ring_fill::append(ring_fill::private_ring(), own);
            std::vector<char> buf(1000);
            SPRET rc;
            xtr_fetch_pid(buf.data(), 1000, &rc);
            // The ring holds both lines; the filter keeps the child's.
            const bool ok = getpid() == xtr_getpid() && lines_of(buf) == lines_for({own}) &&
                            *ring_fill::private_ring().pend == 2 * 48 + 11 + 10u;
            // _exit skips atexit handlers and stdio flushing, so the child adds nothing to the
            // parent's output; its verdict travels as the exit status the parent checks.
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        waitpid(child, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        std::vector<char> buf(1000);
        SPRET rc;
        xtr_fetch_pid(buf.data(), 1000, &rc);
        EXPECT_EQ(lines_of(buf), lines_for({parent})) << "the child's ring is its own copy";
    });
}

TEST(Fetch, ClearingEmptiesComponentRingsOnly) {
    // The clear option empties a component ring even when the filter selects nothing: both
    // positions, the first entry's length and its first text byte go to zero. Two three-letter
    // entries take 2 × 51 = 102 bytes. The main and private rings keep their 52-byte entries when
    // cleared with ID 0.
    ISOLATED({
        ring_fill::arm();
        for (int id : {98, 99}) {
            SCOPED_TRACE(id);
            const XtrRing r = ring_fill::component_ring(id);
            ring_fill::append(r, {"one", 1});
            ring_fill::append(r, {"two", 2});
            // pid 2 selects only the second entry, and without the clear option nothing is
            // removed.
            Fetched keep = general(1000, 2, 0, id, 0);
            EXPECT_EQ(keep.lines, lines_for({{"two", 2}}));
            EXPECT_EQ(*r.pend, 102u) << "without the option the ring stays";
            // Cleared even though the filter selected nothing.
            Fetched f = general(1000, 12345, 0, id, 1);
            EXPECT_EQ(f.rc, 0);
            EXPECT_TRUE(f.lines.empty());
            EXPECT_EQ(*r.pbegin, 0u);
            EXPECT_EQ(*r.pend, 0u);
            EXPECT_EQ(ring_fill::length_at(r, 0), 0);
            EXPECT_EQ(r.data[XTR_ENTRY_HEAD], 0);
        }
        const XtrRing m = ring_fill::main_ring();
        ring_fill::append(m, {"main"});
        general(1000, 0, 0, 0, 1);
        EXPECT_EQ(*m.pend, 52u);
        ring_fill::append(ring_fill::private_ring(), {"mine", (uint64_t)xtr_getpid()});
        EXPECT_EQ(general(1000, xtr_getpid(), 0, 0, 1).lines.size(), 1u);
        EXPECT_EQ(*ring_fill::private_ring().pend, 52u);
    });
}

TEST(Fetch, RefusalsLeaveTheBufferAlone) {
    // Ring IDs 1, 97, 100 and -98 return 2 with result code 2 and leave the buffer untouched. A
    // corrupt lock word also returns 2, but sets the result code and count to 0 and zeroes the
    // buffer; its printed message is captured and dropped.
    ISOLATED({
        ring_fill::arm();
        for (int id : {1, 97, 100, -98}) {
            std::vector<char> buf(64, 'q');
            SPRET rc = 0;
            EXPECT_EQ(xtr_fetch_pid_tid(buf.data(), 64, 0, 0, id, &rc), 2);
            EXPECT_EQ(rc, 2);
            EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(64, 'q'));
        }
        // A corrupt lock word: result 2, result code 0, the buffer zeroed.
        pxtr_hdr->semXtr.iSem = 7;
        std::vector<char> buf(64, 'q');
        SPRET rc = 9;
        unsigned n = 9;
        testing::internal::CaptureStdout();
        EXPECT_EQ(xtr_fetch(buf.data(), 8, 8, &n, &rc), 2);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(64, '\0'));
    });
    // When arming fails on a foreign block, every fetch form returns 2 and writes nothing: buffer,
    // count and result code keep their values.
    ISOLATED({
        ring_fill::plant_foreign_block();
        std::vector<char> buf(64, 'q');
        SPRET rc = 9;
        unsigned n = 9;
        testing::internal::CaptureStdout();
        EXPECT_EQ(xtr_fetch(buf.data(), 8, 8, &n, &rc), 2);
        EXPECT_EQ(xtr_fetch_pid(buf.data(), 64, &rc), 2);
        EXPECT_EQ(xtr_fetch_tid(buf.data(), 64, &rc), 2);
        EXPECT_EQ(xtr_fetch_pid_tid(buf.data(), 64, 0, 0, 98, &rc), 2);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 9);
        EXPECT_EQ(n, 9u);
        EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(64, 'q'));
    });
}

// Each case corrupts the main ring, fetches it with both families, and
// checks the message, the repaired positions and the lines returned.
TEST(Fetch, RepairsWithTheirMessages) {
    // The main ring's capacity is 65536. An end past it empties the ring; a begin past it moves
    // begin and oldest to 0 and keeps the entries. An entry running past the capacity, shorter
    // than its head, or holding no NUL cuts the ring before it, as does a zero length met before
    // end. Component ring 98 and the private ring report against 262144.
    ISOLATED({
        ring_fill::arm();
        const XtrRing r = ring_fill::main_ring();
        const Entry a = {"a"}, b = {"b"};
        struct Case {
            const char *name;
            // Writes the corruption; a captureless lambda converts to this pointer type.
            void (*fill)(const XtrRing &, const Entry &, const Entry &);
            // What xtr_fetch prints and what the general family prints for the same corruption.
            const char *fetch_msg, *general_msg;
            // The positions expected after the repair.
            uint32_t begin, end, oldest;
            std::vector<Entry> lines;
        } cases[] = {
            {"end above capacity",
             [](const XtrRing &r, const Entry &a, const Entry &) {
                 ring_fill::append(r, a);
                 *r.pend = 70000;
             },
             "fetch: Invalid pxtr_hdr->end=70000\n",
             "fetch_pid_tid: Invalid *puEnd=70000 > uBufLen=65536\n", 0, 0, 0, {}},
            {"end above capacity, begin not 0: up to the wrap marker",
             [](const XtrRing &r, const Entry &a, const Entry &b) {
                 *r.pbegin = 60000;
                 *r.poldest = 60000;
                 // Entry a at 60000 is followed by a zero length where it ends, and b is placed at
                 // 0. End 65537 lies beyond the capacity, so end is repaired to 0 and only a is
                 // returned.
                 ring_fill::set_length(r, ring_fill::put(r, 60000, a), 0);
                 ring_fill::put(r, 0, b);
                 *r.pend = 65537;
             },
             "fetch: Invalid pxtr_hdr->end=65537\n",
             "fetch_pid_tid: Invalid *puEnd=65537 > uBufLen=65536\n", 60000, 0, 60000, {a}},
            {"begin above capacity",
             [](const XtrRing &r, const Entry &a, const Entry &) {
                 // a occupies 0 to 49; begin and oldest go back to 0, so a is read and end stays
                 // 49.
                 ring_fill::append(r, a);
                 *r.pbegin = 99999;
                 *r.poldest = 99999;
             },
             "fetch: Invalid pxtr_hdr->begin=99999\n",
             "fetch_pid_tid: Invalid *puBegin=99999 > uBufLen=65536\n", 0, 49, 0, {a}},
            {"entry past the capacity",
             [](const XtrRing &r, const Entry &a, const Entry &) {
                 *r.pbegin = 65500;
                 *r.poldest = 65520;
                 // A length of 49 at 65500 ends at 65549, past 65536, so the repair leaves begin,
                 // end and oldest at 65500 and returns no lines.
                 ring_fill::set_length(r, 65500, 49);
                 ring_fill::append(r, a);
             },
             "fetch: Invalid p->length=49 + i=65500\n",
             "fetch_pid_tid: Invalid p->length=49 + i=65500\n", 65500, 65500, 65500, {}},
            {"entry shorter than its head",
             [](const XtrRing &r, const Entry &a, const Entry &b) {
                 ring_fill::append(r, a);
                 // A length of 12 is written at offset 49 and end is moved over it before b
                 // follows. The repair cuts end back to 49.
                 ring_fill::set_length(r, *r.pend, 12);
                 *r.pend = *r.pend + 12;
                 ring_fill::append(r, b);
             },
             "fetch: Invalid p->length=12 + i=49\n", "fetch_pid_tid: Invalid p->length=12 + i=49\n",
             0, 49, 0, {a}},
            {"text without its NUL",
             [](const XtrRing &r, const Entry &a, const Entry &b) {
                 ring_fill::append(r, a);
                 ring_fill::append(r, b);
                 // Nine 'z' bytes overwrite b from the start of its text, so the repair cuts end
                 // back to 49 before b.
                 memset(r.data + 49 + XTR_ENTRY_HEAD, 'z', 9);
             },
             "fetch: Invalid p->length=49 + i=49\n", "fetch_pid_tid: Invalid p->length=49 + i=49\n",
             0, 49, 0, {a}},
            {"chain that never meets end",
             [](const XtrRing &r, const Entry &a, const Entry &) {
                 // a is at 0 with a zero length after it at 49, and end 20 lies inside a. Walking
                 // from begin reaches the zero length at 49 without meeting 20, so end becomes 49.
                 ring_fill::set_length(r, ring_fill::put(r, 0, a), 0);
                 *r.pend = 20;
             },
             "fetch: Invalid p->length=0 + i=49\n", "fetch_pid_tid: Invalid p->length=0 + i=49\n", 0,
             49, 0, {a}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // The ring is reset and corrupted afresh for each family, since the first fetch
            // repairs it.
            for (bool family_fetch : {true, false}) {
                reset(r);
                c.fill(r, a, b);
                Fetched f;
                if (family_fetch) {
                    unsigned n;
                    // One trace of 4096 bytes leaves room for every expected line.
                    f = fetch_main(1, 4096, &n);
                    EXPECT_EQ(n, c.lines.size());
                    EXPECT_EQ(f.out, c.fetch_msg);
                } else {
                    f = general(4096, 0, 0, 0);
                    EXPECT_EQ(f.out, c.general_msg);
                }
                EXPECT_EQ(f.rc, 0);
                EXPECT_EQ(f.lines, lines_for(c.lines));
                EXPECT_EQ(*r.pbegin, c.begin);
                EXPECT_EQ(*r.pend, c.end);
                EXPECT_EQ(*r.poldest, c.oldest);
                // The repaired ring fetches again without complaint.
                EXPECT_EQ(general(4096, 0, 0, 0).out, "");
            }
        }
        // The other rings report against their own capacity.
        const XtrRing c98 = ring_fill::component_ring(98);
        *c98.pend = 262145;
        EXPECT_EQ(general(100, 0, 0, 98).out,
                  "fetch_pid_tid: Invalid *puEnd=262145 > uBufLen=262144\n");
        xtr_hdrP.begin = 262150;
        EXPECT_EQ(general(100, xtr_getpid(), 0, 0).out,
                  "fetch_pid_tid: Invalid *puBegin=262150 > uBufLen=262144\n");
        EXPECT_EQ(xtr_hdrP.begin, 0u);
    });
}

}  // namespace

namespace {

TEST(Fetch, NullBufferAndResultPointersAreTolerated) {
    // A null buffer returns 0 with a count of 0, null count and result-code pointers are passed
    // without harm, and a refused ring ID still returns 2. Afterwards the main ring still fetches
    // its line.
    ISOLATED({
        ring_fill::arm();
        ring_fill::append(ring_fill::main_ring(), {"abc"});
        unsigned n = 7;
        EXPECT_EQ(xtr_fetch(nullptr, 10, 100, &n, nullptr), 0);
        EXPECT_EQ(n, 0u) << "no buffer, no lines";
        EXPECT_EQ(xtr_fetch(nullptr, 10, 100, nullptr, nullptr), 0);
        EXPECT_EQ(xtr_fetch_pid_tid(nullptr, 4096, 0, 0, 0, nullptr), 0);
        EXPECT_EQ(xtr_fetch_pid_tid(nullptr, 4096, 0, 0, 5, nullptr), 2);
        std::vector<char> buf(100);
        EXPECT_EQ(xtr_fetch_pid_tid_clr(buf.data(), 100, 0, 0, 98, nullptr), 0);
        EXPECT_EQ(xtr_fetch(buf.data(), 1, 100, nullptr, nullptr), 0);
        EXPECT_EQ(lines_of(buf), lines_for({{"abc"}}));
    });
}

// A thread that is itself the recorded owner of the lock (a signal handler
// interrupting its own thread's trace call) reads without the lock and
// leaves it to the interrupted holder.
TEST(Fetch, OwnerOfTheLockReadsWithoutIt) {
    // The thread takes the lock itself first, so the fetch runs as its recorded owner. After the
    // fetch the lock word is still set, and only the explicit unlock clears it.
    ISOLATED({
        ring_fill::arm();
        ring_fill::append(ring_fill::main_ring(), {"held"});
        ASSERT_EQ(xtr_lock_buf(), 0);
        iLostSHMessages = 1;  // so the lock gives up after one sleep
        unsigned n = 0;
        Fetched f = fetch_main(1, 200, &n);
        EXPECT_EQ(f.rc, 0);
        EXPECT_EQ(f.lines, lines_for({{"held"}}));
        EXPECT_NE(pxtr_hdr->semXtr.iSem, 0) << "the holder's lock was released";
        EXPECT_EQ(xtr_unlock_buf(), 0);
        EXPECT_EQ(pxtr_hdr->semXtr.iSem, 0);
    });
}

}  // namespace
