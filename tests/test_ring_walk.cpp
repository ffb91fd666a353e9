// The readers' ring walker on small rings built by hand: the chain it hands
// out, where it stops, and how it cuts a ring that is not sound so that every
// walk ends within one pass and the ring is sound afterwards.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "ring_walk.h"

namespace {

constexpr uint32_t kCap = 1024;

struct TestRing {
    unsigned char data[kCap + 2] = {};
    volatile uint32_t begin = 0, end = 0, oldest = 0;
    XtrRing view() { return XtrRing{data, kCap, &begin, &end, &oldest}; }

    // Store an entry with the given text at pos; returns the next offset.
    uint32_t put(uint32_t pos, const std::string &text, uint64_t pid = 43) {
        const uint16_t len = (uint16_t)(XTR_ENTRY_OVERHEAD + text.size());
        memcpy(data + pos, &len, 2);
        memcpy(data + pos + 8, &pid, 8);
        memcpy(data + pos + XTR_ENTRY_HEAD, text.c_str(), text.size() + 1);
        return pos + len;
    }
    void length(uint32_t pos, uint16_t len) { memcpy(data + pos, &len, 2); }
    uint16_t length(uint32_t pos) const {
        uint16_t len;
        memcpy(&len, data + pos, 2);
        return len;
    }
};

struct Walked {
    std::vector<uint32_t> positions;
    XtrStep last;
    uint32_t cut_pos = 0, cut_len = 0;
};

Walked walk(TestRing &t) {
    Walked out;
    XtrWalk w;
    xtr_walk_start(&w, t.view());
    PMSG e;
    uint32_t pos, len;
    XtrStep s;
    int guard = 0;
    while ((s = xtr_walk_next(&w, &e, &pos, &len)) == XTR_STEP_ENTRY && ++guard < 1000) {
        EXPECT_EQ(reinterpret_cast<unsigned char *>(e), t.data + pos);
        out.positions.push_back(pos);
    }
    out.last = s;
    if (s == XTR_STEP_CORRUPT) {
        out.cut_pos = pos;
        out.cut_len = len;
    }
    // Once over, a walk stays over.
    EXPECT_EQ(xtr_walk_next(&w, &e, &pos, &len), XTR_STEP_END);
    return out;
}

struct Case {
    const char *name;
    std::function<void(TestRing &)> fill;
    std::vector<uint32_t> positions;  // entries handed out
    XtrStep last;
    uint32_t end_after;               // end once the walk is over
};

// Offsets of a chain of texts of 5 and 0 characters: 0, 53, 101.
const std::vector<Case> kCases = {
    {"empty", [](TestRing &) {}, {}, XTR_STEP_END, 0},
    {"chain from zero",
     [](TestRing &t) {
         uint32_t p = t.put(0, "hello");
         p = t.put(p, "");
         t.end = t.put(p, "x");
     },
     {0, 53, 101}, XTR_STEP_END, 150},
    {"wrapped chain",
     [](TestRing &t) {
         t.begin = 900;
         uint32_t p = t.put(900, std::string(60, 'a'));  // 900..1008
         t.length(p, 0);                                  // wrap marker at 1008
         p = t.put(0, "b");
         t.end = t.put(p, "c");
     },
     {900, 0, 49}, XTR_STEP_END, 98},
    {"end repaired to zero stops at the wrap",
     [](TestRing &t) {
         t.begin = 900;
         t.length(t.put(900, "a"), 0);
         t.put(0, "b");
         t.end = 0;
     },
     {900}, XTR_STEP_END, 0},
    {"zero length at offset zero ends the chain",
     [](TestRing &t) {
         t.begin = 900;
         t.length(t.put(900, "a"), 0);
         t.end = 500;
     },
     {900}, XTR_STEP_END, 500},
    {"entry reaching past the capacity is cut",
     [](TestRing &t) {
         t.begin = 950;
         t.length(950, 148);  // 950 + 148 > 1024
         t.end = 10;
     },
     {}, XTR_STEP_CORRUPT, 950},
    {"entry shorter than a head is cut",
     [](TestRing &t) {
         uint32_t p = t.put(0, "ok");
         t.length(p, 47);
         t.end = 500;
     },
     {0}, XTR_STEP_CORRUPT, 50},
    {"text without NUL inside its entry is cut",
     [](TestRing &t) {
         uint32_t p = t.put(0, "ok");
         p = t.put(p, "abc");
         memset(t.data + 50 + XTR_ENTRY_HEAD, 'q', 51 - XTR_ENTRY_HEAD);
         t.end = 500;
     },
     {0}, XTR_STEP_CORRUPT, 50},
    {"chain from zero that misses end is cut at its wrap",
     [](TestRing &t) {
         uint32_t p = t.put(0, std::string(100, 'a'));  // 0..148
         t.length(p, 0);
         t.end = 120;  // inside the first entry: never met
     },
     {0}, XTR_STEP_CORRUPT, 148},
    {"wrapped chain running into begin is cut",
     [](TestRing &t) {
         t.begin = 200;
         uint32_t p = t.put(200, std::string(700, 'a'));  // 200..948
         t.length(p, 0);
         p = t.put(0, std::string(100, 'b'));  // 0..148
         t.length(p, 100);                     // 148..248 would cross begin
         t.end = 1000;                         // never met
     },
     {200, 0}, XTR_STEP_CORRUPT, 148},
    {"second wrap is cut",
     [](TestRing &t) {
         t.begin = 500;
         t.length(t.put(500, "a"), 0);
         t.length(t.put(0, "b"), 0);  // another marker at 49
         t.end = 300;
     },
     {500, 0}, XTR_STEP_CORRUPT, 49},
    {"entry ending exactly at the capacity, marker in the spare bytes",
     [](TestRing &t) {
         t.begin = 924;
         t.length(t.put(924, std::string(52, 'a')), 0);  // 924..1024, marker at 1024
         t.end = t.put(0, "b");
     },
     {924, 0}, XTR_STEP_END, 49},
};

TEST(RingWalk, Chains) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        TestRing t;
        c.fill(t);
        t.oldest = 7;
        const Walked w = walk(t);
        EXPECT_EQ(w.positions, c.positions);
        EXPECT_EQ(w.last, c.last);
        EXPECT_EQ(t.end, c.end_after);
        if (c.last == XTR_STEP_CORRUPT) {
            EXPECT_EQ(w.cut_pos, c.end_after);
            EXPECT_EQ(t.length(w.cut_pos), 0);
            EXPECT_EQ(t.oldest, t.begin) << "the consumer's mark goes back to begin";
            // The repaired ring is sound: the same walk now meets end.
            const Walked again = walk(t);
            EXPECT_EQ(again.last, XTR_STEP_END);
            EXPECT_EQ(again.positions, c.positions);
        } else {
            EXPECT_EQ(t.oldest, 7u) << "a sound ring is left alone";
        }
    }
}

TEST(RingWalk, PositionChecks) {
    struct {
        uint32_t begin, end;
        bool end_bad, begin_bad;
        uint32_t oldest_after;
    } cases[] = {
        {0, kCap, false, false, 5},
        {kCap, 0, false, false, 5},
        {10, kCap + 1, true, false, 10},  // oldest follows begin
        {kCap + 1, 20, false, true, 0},
        {kCap + 5, 0xFFFFFFFF, true, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.begin << "/" << c.end);
        TestRing t;
        t.begin = c.begin;
        t.end = c.end;
        t.oldest = 5;
        uint32_t bad = 0;
        EXPECT_EQ(xtr_ring_fix_end(t.view(), &bad), c.end_bad);
        if (c.end_bad) {
            EXPECT_EQ(bad, c.end);
        }
        EXPECT_EQ(xtr_ring_fix_begin(t.view(), &bad), c.begin_bad);
        if (c.begin_bad) {
            EXPECT_EQ(bad, c.begin);
        }
        EXPECT_EQ(t.end, c.end_bad ? 0 : c.end);
        EXPECT_EQ(t.begin, c.begin_bad ? 0 : c.begin);
        EXPECT_EQ(t.oldest, c.oldest_after);
    }
}

// Whatever the storage and positions hold, a walk hands out only whole
// entries inside the ring and ends within one pass.
TEST(RingWalk, ArbitraryContentEndsWithinOnePass) {
    uint32_t seed = 12345;
    auto rnd = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int round = 0; round < 2000; ++round) {
        TestRing t;
        for (auto &b : t.data) b = (unsigned char)rnd();
        // Short lengths and zeros make chains more interesting than noise.
        for (uint32_t p = 0; p < kCap; p += 1 + rnd() % 64)
            t.length(p, (uint16_t)(rnd() % 4 == 0 ? 0 : rnd() % 200));
        t.begin = rnd() % (kCap + 1);
        t.end = rnd() % (kCap + 1);
        XtrWalk w;
        xtr_walk_start(&w, t.view());
        PMSG e;
        uint32_t pos, len, n = 0;
        while (xtr_walk_next(&w, &e, &pos, &len) == XTR_STEP_ENTRY) {
            ASSERT_LE(pos + len, kCap);
            ASSERT_GE(len, (uint32_t)XTR_ENTRY_OVERHEAD);
            ASSERT_LT(xtr_entry_text_length(e, len), len - XTR_ENTRY_HEAD);
            ASSERT_LE(++n, kCap / XTR_ENTRY_OVERHEAD + 1);
        }
    }
}

}  // namespace
