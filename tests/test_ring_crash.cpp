// The ring writer killed after any of its stores: for many ring states and
// every k, the ring as the writer leaves it after its k-th store must be whole
// (the chain from begin reaches end, every entry on it complete), must hold
// every entry it held before except those the writer had already dropped, and
// the main ring's mark and lost_msg must agree with the drop published; the
// next writer must then carry on from that state to a whole ring again.  The
// ring unit is built into this test with its store points (crash_point.h).
#include "crash_point.h"
#include "ring.cpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "ring_fill.h"
#include "trace_block.h"

namespace {

using crashpoint::Image;
using ringcheck::Walk;

/* One ring under test and its writer. */
struct Target {
    const char *name;
    XtrRing ring;
    volatile uint32_t *lost;  // main ring only
    std::function<void(const std::string &)> write;
};

std::vector<Target> targets(PTRACE_HDR h, TRACE_P_HDR *small) {
    auto add = [](const std::string &t, int32_t pid) {
        xtr_add_entry(t.c_str(), (uint16_t)t.size(), pid, 0x5678, 1700000000, 42);
    };
    std::vector<Target> ts;
    ts.push_back({"main", xtr_main_ring(h), &h->lost_msg,
                  [add](const std::string &t) { add(t, 0x1234); }});
    for (int id : {98, 99})
        ts.push_back({id == 98 ? "component 98" : "component 99", xtr_component_ring(h, id),
                      nullptr,
                      [id](const std::string &t) {
                          xtr_add_entry_cb(id, t.c_str(), (uint16_t)t.size(), 0x1234, 0x5678,
                                           1700000000, 42);
                      }});
    ts.push_back({"private", xtr_private_ring(&xtr_hdrP, XTR_PRIVATE_RING_SIZE), nullptr,
                  [](const std::string &t) {
                      xtr_add_entryP(&xtr_hdrP, XTR_PRIVATE_RING_SIZE, t.c_str(),
                                     (uint16_t)t.size(), 0x1234, 0x5678, 1700000000, 42);
                  }});
    // A private ring of 4096 bytes: small enough for a new entry to drop
    // every entry it holds.
    ts.push_back({"private of 4096", xtr_private_ring(small, 4096), nullptr,
                  [small](const std::string &t) {
                      xtr_add_entryP(small, 4096, t.c_str(), (uint16_t)t.size(), 0x1234, 0x5678,
                                     1700000000, 42);
                  }});
    return ts;
}

std::string text_for(uint32_t L, const std::string &tag) {
    std::string t = tag + ":";
    t.resize(L - XTR_ENTRY_OVERHEAD, (char)('a' + tag.size() % 26));
    return t;
}

/* A ring state laid out by hand: entries at chosen offsets over a background
 * of stale bytes, wrap markers or corrupt words, begin and end, and the
 * length L of the entry to write into it. */
struct Given {
    std::string name;
    uint32_t begin = 0, end = 0, L = 100;
    bool corrupt = false;  // holds a length word that leaves the ring
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // offset, length
    std::vector<std::pair<uint32_t, uint16_t>> words;    // offset, length word

    // Entries of `size` bytes from `from` while they end by `limit`.
    uint32_t lay(uint32_t from, uint32_t limit, uint32_t size) {
        for (; from + size <= limit; from += size) entries.push_back({from, size});
        return from;
    }
    Given &at(uint32_t b, uint32_t e, uint32_t l) {
        begin = b;
        end = e;
        L = l;
        return *this;
    }
};

/* Entry size of the laid-out states: a few hundred entries fill any ring. */
uint32_t size_for(uint32_t C) { return std::clamp<uint32_t>(C / 300, 200, 4000); }

std::vector<Given> givens(uint32_t C) {
    const uint32_t s = size_for(C);
    std::vector<Given> gs;
    auto add = [&](const char *name) -> Given & {
        gs.push_back(Given{});
        gs.back().name = name;
        return gs.back();
    };
    add("empty").at(0, 0, 100);
    add("empty in mid-ring").at(C / 2 + 3, C / 2 + 3, 100);
    {
        Given &g = add("room at the tail");
        g.at(1000, g.lay(1000, 1000 + 5 * s, s), 100);
    }
    {
        Given &g = add("tail full, begin at 0: wraps and drops from the front");
        uint32_t e = g.lay(0, C - 150, s);
        g.at(0, e, C - e + 20);
    }
    for (bool room : {true, false}) {
        Given &g = add(room ? "wrapped with room" : "wrapped, drops entries before the wrap");
        uint32_t x = g.lay(C / 2, C - 100, s);
        g.words.push_back({x, 0});
        g.at(C / 2, g.lay(0, C / 2 - (room ? 3 * s : 50), s), room ? 300 : 2 * s);
    }
    for (bool corrupt : {false, true}) {
        // One entry before the wrap; dropping it and passing the wrap leaves
        // room at end.  Corrupt: the wrap marker's place holds a length word
        // that leaves the ring.
        Given &g = add(corrupt ? "corrupt length word where the wrap marker belongs"
                               : "wrapped, drops every entry before the wrap");
        uint32_t e = g.lay(0, C - 10 * s, s);
        g.entries.push_back({e + s / 2, s});
        g.words.push_back({e + s / 2 + s, corrupt ? 0xFFFF : 0});
        g.corrupt = corrupt;
        g.at(e + s / 2, e, 2 * s);
    }
    {
        Given &g = add("corrupt length word before the wrap");
        const uint32_t P = C - 15 * s;
        uint32_t x = g.lay(P, C - 100, s);
        g.words.push_back({x, 0});
        g.words.push_back({P + s, 0xFFFF});
        g.corrupt = true;
        g.at(P, g.lay(0, P - s - s / 4, s), 3 * s + s / 2);
    }
    {
        Given &g = add("entries to drop across the wrap marker");
        uint32_t e = g.lay(0, C - 2 * s, s);
        g.entries.push_back({e + s / 4, s - s / 4});
        g.words.push_back({e + s, 0});
        g.at(e + s / 4, e, C - e + 10);
    }
    const uint32_t big = C >= 262144 ? 4096 : 256;
    {
        Given &g = add("end at the capacity");
        g.at(C - 8 * big, g.lay(C - 8 * big, C, big), 100);
    }
    {
        Given &g = add("end at the capacity, begin at 0");
        g.at(0, g.lay(0, C, big), big + 44);
    }
    if (C <= 120000) {
        // The new entry needs the whole ring: every entry goes, and the old
        // end lies inside the bytes the new entry takes.
        Given &g = add("every entry dropped");
        uint32_t e = g.lay(0, C / 2 - 1000, s);
        g.at(0, e, C - e + 100);
        Given &w = add("every entry dropped, wrapped");
        e = w.lay(0, C / 4, s);
        uint32_t x = w.lay(C / 2, C - 100, s);
        w.words.push_back({x, 0});
        w.at(C / 2, e, C - e + 10);
    }
    return gs;
}

void lay_out(const Target &t, const Given &g) {
    const XtrRing &r = t.ring;
    memset(r.data, 0xA5, r.cap + 2);  // stale bytes, not zeros
    int i = 0;
    for (auto [at, len] : g.entries) {
        ring_fill::Entry e;
        e.text = text_for(len, g.name.substr(0, 6) + std::to_string(i++));
        ring_fill::put(r, at, e);
    }
    for (auto [at, word] : g.words) ring_fill::set_length(r, at, word);
    *r.pbegin = g.begin;
    *r.pend = g.end;
}

/* A state reached by random traffic through the writer itself. */
void traffic(const Target &t, uint32_t seed) {
    std::mt19937 rng(seed);
    memset(t.ring.data, 0, t.ring.cap + 2);
    *t.ring.pbegin = 0;
    *t.ring.pend = 0;
    const uint32_t s = size_for(t.ring.cap);
    const uint32_t n = 3 * t.ring.cap / s + rng() % 97;
    for (uint32_t i = 0; i < n; i++)
        t.write(text_for(48 + rng() % (2 * s), "t" + std::to_string(i)));
}

bool same(const ringcheck::Entry &a, const ringcheck::Entry &b) {
    return a.offset == b.offset && a.length == b.length && a.pid == b.pid && a.tid == b.tid &&
           a.time == b.time && a.usecs == b.usecs && a.text == b.text;
}

/* Whether w's entries are before[from..] followed by `extra`. */
bool is_suffix(const Walk &w, const std::vector<ringcheck::Entry> &before, size_t from,
               const std::vector<ringcheck::Entry> &extra) {
    if (w.entries.size() != before.size() - from + extra.size()) return false;
    for (size_t i = 0; i < w.entries.size(); i++) {
        const size_t j = i + from;
        const auto &want = j < before.size() ? before[j] : extra[j - before.size()];
        if (!same(w.entries[i], want)) return false;
    }
    return true;
}

/* The entries of `before` that w still holds, as a suffix: the index of the
 * first, or -1 when w is not such a suffix (followed at most by `extra`). */
long kept_from(const Walk &w, const std::vector<ringcheck::Entry> &before,
               const std::vector<ringcheck::Entry> &extra) {
    for (size_t from = 0; from <= before.size(); from++) {
        if (is_suffix(w, before, from, {})) return (long)from;
        if (is_suffix(w, before, from, extra)) return (long)from;
    }
    return -1;
}

/* Between two store points exactly one place changed: one of the positions,
 * the mark, lost_msg, or one run of storage no longer than an entry.  So a
 * store point follows every store and no crash instant goes unchecked. */
void expect_one_store(const Image &a, const Image &b, uint32_t L) {
    int places =
        (a.begin != b.begin) + (a.end != b.end) + (a.oldest != b.oldest) + (a.lost != b.lost);
    const unsigned char *p = a.data.data(), *q = b.data.data();
    const size_t n = a.data.size();
    constexpr size_t kBlock = 4096;
    size_t lo = 0, hi = n;
    while (lo < n && memcmp(p + lo, q + lo, std::min(kBlock, n - lo)) == 0) lo += kBlock;
    while (lo < n && p[lo] == q[lo]) lo++;
    if (lo >= n) lo = SIZE_MAX;
    if (lo != SIZE_MAX) {
        for (size_t blk = std::min(kBlock, hi - lo);
             hi > lo && memcmp(p + hi - blk, q + hi - blk, blk) == 0; blk = std::min(kBlock, hi - lo))
            hi -= blk;
        while (hi > lo && p[hi - 1] == q[hi - 1]) hi--;
        hi--;
        places++;
    }
    EXPECT_LE(places, 1) << "two stores without a store point between them";
    if (lo != SIZE_MAX) {
        EXPECT_LE(hi - lo + 1, std::max<size_t>(L, 16));
    }
}

void check_writer(const Target &t, Image given, bool corrupt, const std::string &label,
                  uint32_t L) {
    SCOPED_TRACE(label);
    const XtrRing &r = t.ring;
    const Walk w0 = crashpoint::walk(given, corrupt);
    ASSERT_TRUE(w0.sound()) << "given state: " << w0.problem;
    const bool mark_on_chain = !r.poldest || crashpoint::on_chain(w0, given, given.oldest);

    crashpoint::load(r, t.lost, given);
    const std::string text = text_for(L, "new");
    // The main writer reports a corrupt word: not wanted among test output.
    std::unique_ptr<block::Stdout> quiet(corrupt ? new block::Stdout : nullptr);
    static std::vector<Image> imgs;
    const size_t points = crashpoint::images_of(r, t.lost, [&] { t.write(text); }, imgs);
    quiet.reset();
    ASSERT_GT(points, 0u);
    const Image done = crashpoint::take(r, t.lost);

    // The complete write: a whole ring, the old entries minus a prefix, then
    // the new one.
    const Walk wf = crashpoint::walk(done);
    ASSERT_TRUE(wf.sound()) << "after the write: " << wf.problem;
    ASSERT_FALSE(wf.entries.empty());
    const std::vector<ringcheck::Entry> added = {wf.entries.back()};
    EXPECT_EQ(added[0].text, text);
    const long dropped = kept_from(wf, w0.entries, added);
    ASSERT_GE(dropped, 0) << "the write lost or damaged entries it did not drop";
    ASSERT_TRUE(is_suffix(wf, w0.entries, dropped, added));

    for (size_t k = 0; k < points; k++) {
        SCOPED_TRACE(testing::Message() << "killed after store " << k + 1 << " of " << points);
        const Image &im = imgs[k];
        // (The same code writes every ring: the big ones are spared this.)
        if (r.cap <= XTR_PRIVATE_RING_SIZE) {
            expect_one_store(k == 0 ? given : imgs[k - 1], im, L);
        }
        const Walk w = crashpoint::walk(im, corrupt);
        ASSERT_TRUE(w.sound()) << w.problem;
        const long from = kept_from(w, w0.entries, added);
        EXPECT_GE(from, 0) << "entries lost or damaged";
        EXPECT_LE(from, dropped) << "more dropped than the write drops";
        if (r.poldest) {
            if (mark_on_chain) {
                EXPECT_TRUE(crashpoint::on_chain(w, im, im.oldest)) << im.oldest;
            }
            // lost_msg is published before the mark moves, both before begin.
            if (im.oldest != given.oldest || im.begin != given.begin) {
                EXPECT_EQ(im.lost, done.lost);
            }
            EXPECT_TRUE(im.lost == given.lost || im.lost == done.lost);
        }

        // The next holder carries on from here.
        crashpoint::load(r, t.lost, im);
        const std::string next = text_for(120, "next");
        quiet.reset(corrupt ? new block::Stdout : nullptr);
        t.write(next);
        quiet.reset();
        const Walk wn =
            ringcheck::walk(ringcheck::Ring{r.data, r.cap, *r.pbegin, *r.pend}, corrupt);
        ASSERT_TRUE(wn.sound()) << "after the next write: " << wn.problem;
        ASSERT_FALSE(wn.entries.empty());
        EXPECT_EQ(wn.entries.back().text, next);
        EXPECT_GE(kept_from(wn, w.entries, {wn.entries.back()}), 0);
        if (r.poldest && mark_on_chain) {
            EXPECT_TRUE(crashpoint::on_chain(wn, *r.pbegin, *r.pend, *r.poldest));
        }
    }
}

TEST(RingCrash, EveryStoreOfTheWriterLeavesTheRingWhole) {
    ISOLATED_FOR(false, 300, {
        PTRACE_HDR h = block::create();
        ASSERT_NE(h, nullptr);
        static TRACE_P_HDR small;
        small.length = 4096;
        for (const Target &t : targets(h, &small)) {
            SCOPED_TRACE(t.name);
            for (const Given &g : givens(t.ring.cap)) {
                if (g.L >= t.ring.cap || g.L > 0xFFFF) continue;
                lay_out(t, g);
                Image given = crashpoint::take(t.ring, t.lost);
                if (!t.ring.poldest) {
                    check_writer(t, given, g.corrupt, g.name, g.L);
                    continue;
                }
                // The main ring's mark: with begin, on an entry ahead, at end.
                const Walk w0 = crashpoint::walk(given, g.corrupt);
                const uint32_t ahead = w0.entries.size() > 2 ? w0.entries[2].offset : given.end;
                const uint32_t marks[] = {given.begin, ahead, given.end};
                for (int m = 0; m < 3; m++) {
                    given.oldest = marks[m];
                    given.lost = 7;
                    check_writer(t, given, g.corrupt, g.name + " mark " + std::to_string(m), g.L);
                }
            }
            for (uint32_t seed : {1u, 2u, 3u}) {
                traffic(t, seed);
                Image given = crashpoint::take(t.ring, t.lost);
                if (t.ring.poldest) given.oldest = given.begin;
                std::mt19937 rng(seed);
                check_writer(t, given, false, "traffic " + std::to_string(seed), 48 + rng() % 513);
            }
            if (testing::Test::HasFailure()) return;
        }
    });
}

/* The main writer's repair of an end beyond the capacity: the mark goes back
 * to begin before end moves, so no instant leaves the mark behind the chain. */
TEST(RingCrash, PositionRepairMovesTheMarkFirst) {
    ISOLATED_BLOCK(h, {
        const XtrRing r = xtr_main_ring(h);
        Given g;
        uint32_t x = g.lay(40000, 65400, 200);
        g.words.push_back({x, 0});
        uint32_t e = g.lay(0, 20000, 200);
        g.at(40000, 70000, 100);
        Target t{"main", r, &h->lost_msg, nullptr};
        lay_out(t, g);
        h->oldest = e - 200;  // the consumer is behind the wrap
        block::Stdout quiet;
        std::vector<Image> imgs = crashpoint::images_of(r, &h->lost_msg, [] {
            xtr_add_entry("repaired", 8, 1, 2, 3, 4);
        });
        quiet.restore();
        ASSERT_GE(imgs.size(), 2u);
        for (const Image &im : imgs) {
            if (im.end == 70000) continue;  // not yet repaired: as given
            const Walk w = crashpoint::walk(im);
            ASSERT_TRUE(w.sound()) << w.problem;
            EXPECT_TRUE(crashpoint::on_chain(w, im, im.oldest)) << im.oldest;
        }
    });
}

}  // namespace
