// The ring writers: placement, the strict fit tests, wrapping, the main ring's
// lost_msg accounting, the repairs and their messages, and the consumer
// wake-up.  Every case runs in a sandboxed child on a block of its own.
#include <gtest/gtest.h>

#include <random>

#include "sandbox.h"
#include "trace_block.h"

namespace {

enum Which { MAIN, COMP98, COMP99, PRIV };

/* One ring under test, seen through the same accessors for all four. */
struct R {
    Which which;
    PTRACE_HDR h;
    TRACE_P_HDR *p;

    uint32_t cap() const {
        switch (which) {
        case MAIN: return XTR_MAIN_RING_SIZE;
        case COMP98: return componentBufferSizes[0];
        case COMP99: return componentBufferSizes[1];
        default: return XTR_PRIVATE_RING_SIZE;
        }
    }
    unsigned char *fixed() const {
        return h->component_buffers + h->component_buffer_offsets[which == COMP98 ? 0 : 1];
    }
    unsigned char *data() const {
        if (which == MAIN) return h->pbuffer;
        if (which == PRIV) return p->pbuffer;
        return fixed() + sizeof(XTR_COMPONENT_BUFFER_FIXED_PART);
    }
    unsigned char *pos(bool end) const {
        if (which == MAIN) return (unsigned char *)(end ? &h->end : &h->begin);
        if (which == PRIV) return (unsigned char *)(end ? &p->end : &p->begin);
        return fixed() + (end ? offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, end)
                              : offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, begin));
    }
    uint32_t get(bool end) const {
        uint32_t v;
        memcpy(&v, pos(end), 4);
        return v;
    }
    void set(uint32_t b, uint32_t e) const {
        memcpy(pos(false), &b, 4);
        memcpy(pos(true), &e, 4);
    }
    uint32_t begin() const { return get(false); }
    uint32_t end() const { return get(true); }
    void add(const std::string &text, int32_t pid = 0x1234, int32_t tid = 0x5678,
             uint64_t time = 1700000000, uint64_t usecs = 42) const {
        switch (which) {
        case MAIN: xtr_add_entry(text.c_str(), (uint16_t)text.size(), pid, tid, time, usecs); break;
        case COMP98:
        case COMP99:
            xtr_add_entry_cb(which == COMP98 ? 98 : 99, text.c_str(), (uint16_t)text.size(), pid,
                             tid, time, usecs);
            break;
        default:
            xtr_add_entryP(p, XTR_PRIVATE_RING_SIZE, text.c_str(), (uint16_t)text.size(), pid, tid,
                           time, usecs);
        }
    }
    uint16_t len_at(uint32_t at) const {
        uint16_t v;
        memcpy(&v, data() + at, 2);
        return v;
    }
    std::vector<block::Entry> entries() const { return block::walk(data(), cap(), begin(), end()); }
};

/* A text that makes an entry of exactly L bytes. */
std::string text_for(uint32_t L, char c = 'x') { return std::string(L - XTR_ENTRY_OVERHEAD, c); }

/* Fill a ring from empty with entries of length L until the next one would
 * wrap; returns the texts written. */
std::vector<std::string> fill(const R &r, uint32_t L) {
    std::vector<std::string> texts;
    for (int i = 0; r.end() + L < r.cap(); i++) {
        std::string t = text_for(L, (char)('a' + i % 26));
        r.add(t);
        texts.push_back(t);
    }
    return texts;
}

const Which kAll[] = {MAIN, COMP98, COMP99, PRIV};

#define FOR_EACH_RING(h, p, r)                                                       \
    for (Which w_ : kAll)                                                            \
        for (R r{w_, h, p}; r.h; r.h = nullptr)

TRACE_P_HDR *fresh_private() {
    static TRACE_P_HDR priv;
    memset(&priv, 0, sizeof priv);
    priv.length = XTR_PRIVATE_RING_SIZE;
    return &priv;
}

/* A scenario on a freshly armed block h and an empty private ring p. */
#define ISOLATED_RINGS(h, p, ...)                \
    ISOLATED_BLOCK(h, {                          \
        TRACE_P_HDR *p = fresh_private();        \
        __VA_ARGS__                              \
    })

TEST(Ring, EntryFormatAndPlacement) {
    ISOLATED_RINGS(h, p, {
        FOR_EACH_RING(h, p, r) {
            SCOPED_TRACE(r.which);
            unsigned char *d = r.data();
            memset(d, 0xEE, 200);
            // A negative thread ID is stored sign-extended.
            r.add("hello", 77, (int32_t)0x80000001, 1700000123, 999999);
            EXPECT_EQ(r.begin(), 0u);
            EXPECT_EQ(r.end(), 53u);
            EXPECT_EQ(r.len_at(0), 53);
            for (int i = 2; i < 8; i++) EXPECT_EQ(d[i], 0xEE) << "reserved byte " << i;
            PMSG e = (PMSG)d;
            // Copies: the packed fields cannot bind to references.
            const uint64_t pid = e->pid, tid = e->tid, time = e->time, usecs = e->usecs;
            EXPECT_EQ(pid, 77u);
            EXPECT_EQ(tid, 0xFFFFFFFF80000001ull);
            EXPECT_EQ(time, 1700000123u);
            EXPECT_EQ(usecs, 999999u);
            EXPECT_STREQ(e->msg, "hello");
            for (int i = 46; i < 53; i++) EXPECT_EQ(d[i], 0xEE) << "tail byte " << i;
            r.add("");  // 48 bytes at 53
            r.add("abc");
            auto es = r.entries();
            ASSERT_EQ(es.size(), 3u);
            EXPECT_EQ(es[1].at, 53u);
            EXPECT_EQ(es[1].length, 48);
            EXPECT_EQ(es[2].at, 101u);
            EXPECT_EQ(es[2].text, "abc");
            EXPECT_EQ(r.end(), 152u);
        }
        EXPECT_EQ(h->count, 3u);
    });
}

TEST(Ring, StrictFitWhenWrapped) {
    // With end < begin, an entry of begin - end - 1 bytes fits; one of
    // begin - end bytes does not and drops the entry at begin.
    ISOLATED_RINGS(h, p, {
        FOR_EACH_RING(h, p, r) {
            for (uint32_t extra : {0u, 1u}) {
                SCOPED_TRACE(testing::Message() << r.which << " extra " << extra);
                r.set(0, 0);
                memset(r.data(), 0, 4096);
                // Entries at 0 (100), 100 (100), 200 (100); pretend the ring
                // wrapped so that begin = 200, end = 100 with 100 free.
                for (int i = 0; i < 3; i++) r.add(text_for(100));
                r.set(200, 100);
                uint16_t next = 0;
                memcpy(r.data() + 300, &next, 2);  // wrap marker after 200
                r.add(text_for(99 + extra, 'N'));
                if (extra == 0) {
                    EXPECT_EQ(r.begin(), 200u);
                    EXPECT_EQ(r.end(), 199u);
                } else {
                    EXPECT_EQ(r.begin(), 300u) << "the entry at 200 is dropped";
                    EXPECT_EQ(r.end(), 200u);
                }
            }
        }
    });
}

TEST(Ring, StrictFitAtTheTailWraps) {
    // end + L == CAP does not fit: a marker goes at end, the entry at 0.
    ISOLATED_RINGS(h, p, {
        FOR_EACH_RING(h, p, r) {
            SCOPED_TRACE(r.which);
            const uint32_t cap = r.cap();
            // Ring holding one 1000-byte entry at cap-1000-500, begin there.
            uint32_t at = cap - 1500;
            r.set(at, at);
            r.add(text_for(1000, 'o'));
            ASSERT_EQ(r.end(), cap - 500);
            r.add(text_for(499, 't'));  // fits: end + 499 < cap
            ASSERT_EQ(r.end(), cap - 1);
            r.set(at, cap - 500);       // forget it again
            r.add(text_for(500, 'w'));  // end + 500 == cap: wraps
            EXPECT_EQ(r.len_at(cap - 500), 0) << "wrap marker";
            EXPECT_EQ(r.begin(), at);
            EXPECT_EQ(r.end(), 500u);
            auto es = r.entries();
            ASSERT_EQ(es.size(), 2u);
            EXPECT_EQ(es[0].text, std::string(952, 'o'));
            EXPECT_EQ(es[1].at, 0u);
            EXPECT_EQ(es[1].text, std::string(452, 'w'));
        }
    });
}

TEST(Ring, WrapWithBeginAtZeroDropsFromTheFront) {
    ISOLATED_RINGS(h, p, {
        FOR_EACH_RING(h, p, r) {
            SCOPED_TRACE(r.which);
            auto texts = fill(r, 500);
            uint32_t oldEnd = r.end();
            ASSERT_EQ(r.begin(), 0u);
            r.add(text_for(560, 'Z'));
            EXPECT_EQ(r.len_at(oldEnd), 0) << "marker at the old end";
            EXPECT_EQ(r.end(), 560u);
            EXPECT_EQ(r.begin(), 1000u) << "two 500-byte entries dropped";
            auto es = r.entries();
            ASSERT_EQ(es.size(), texts.size() - 2 + 1);
            EXPECT_EQ(es.front().text, texts[2]);
            EXPECT_EQ(es.back().text, std::string(512, 'Z'));
        }
    });
}

TEST(Ring, LostMessageAccounting) {
    ISOLATED_BLOCK(h, {
        R r{MAIN, h, nullptr};
        struct Case {
            const char *name;
            uint32_t oldest;  // where the consumer's mark stands
            uint32_t lost;    // lost_msg added
            uint32_t oldestAfter;
        };
        const Case cases[] = {
            {"mark at begin: every drop counts", 100, 3, 400},
            {"mark ahead of the drops", 400, 0, 400},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            r.set(0, 0);
            h->lost_msg = 0;
            for (int i = 0; i < 5; i++) r.add(text_for(100));  // 0..500
            // Wrapped view: entries from 100 on, end = 50: a 298-byte entry
            // must drop the entries at 100, 200 and 300.
            r.set(100, 50);
            h->oldest = c.oldest;
            r.add(text_for(298, 'N'));  // needs 298 < begin - 50
            EXPECT_EQ(r.begin(), 400u);
            EXPECT_EQ(r.end(), 348u);
            EXPECT_EQ(h->lost_msg, c.lost);
            EXPECT_EQ(h->oldest, c.oldestAfter);
        }
        // Passing a wrap marker that stands at the mark costs one more.
        r.set(0, 0);
        h->lost_msg = 0;
        fill(r, 1000);  // entries at 0, 1000, ..., 64000, marker at 65000
        // Wrapped view: begin = 64000, end = 63000.  A 2200-byte entry drops
        // the entry at 64000, then passes the marker at 65000 and fits.
        r.set(64000, 63000);
        h->oldest = 64000;
        r.add(text_for(2200, 'W'));
        EXPECT_EQ(r.begin(), 0u);
        EXPECT_EQ(r.end(), 65200u);
        EXPECT_EQ(h->lost_msg, 2u) << "the entry at 64000 and the marker";
        auto es = r.entries();
        ASSERT_EQ(es.size(), 64u);
        EXPECT_EQ(es.back().text, std::string(2152, 'W'));
        EXPECT_EQ(h->oldest, 0u);
    });
}

TEST(Ring, MainRingRepairsAndReports) {
    ISOLATED_BLOCK(h, {
        R r{MAIN, h, nullptr};
        {
            block::Stdout out;
            r.set(300, 65537);
            h->oldest = 7;
            r.add("a");
            EXPECT_EQ(out.text(), "Trace: Invalid pxtr_hdr->end=65537\n");
            EXPECT_EQ(r.end(), 49u);
            EXPECT_EQ(h->oldest, 300u);
        }
        {
            block::Stdout out;
            r.set(70000, 65537);
            r.add("b");
            EXPECT_EQ(out.text(),
                      "Trace: Invalid pxtr_hdr->end=65537\nTrace: Invalid pxtr_hdr->begin=70000\n");
            EXPECT_EQ(r.begin(), 0u);
            EXPECT_EQ(r.end(), 49u);
            EXPECT_EQ(h->oldest, 0u);
        }
        {
            // end == capacity is in range: accepted without a word, wraps.
            block::Stdout out;
            r.set(1000, 65536);
            memset(h->pbuffer + 1000, 0, 2);
            r.add("c");
            EXPECT_EQ(out.text(), "");
            EXPECT_EQ(r.end(), 49u);
        }
        {
            // A length word that would leave the ring: reported, zeroed, and
            // taken as a wrap marker; the mark follows begin.
            block::Stdout out;
            r.set(0, 0);
            memset(h->pbuffer, 0, 600);
            for (int i = 0; i < 4; i++) r.add(text_for(100));  // 0 .. 300
            uint16_t bad = 65500;
            memcpy(h->pbuffer + 300, &bad, 2);
            r.set(300, 200);  // wrapped: 300, then 0 and 100
            h->oldest = 300;
            h->lost_msg = 0;
            r.add(text_for(120));
            EXPECT_EQ(out.text(), "Trace: Invalid pxtr_hdr->begin=300 + p->length=65500\n");
            EXPECT_EQ(r.begin(), 0u);
            EXPECT_EQ(r.end(), 320u);
            EXPECT_EQ(r.entries().size(), 3u);
            EXPECT_EQ(h->lost_msg, 1u);
            EXPECT_EQ(h->oldest, 0u);
        }
    });
}

TEST(Ring, OtherRingsRepairSilently) {
    ISOLATED_RINGS(h, p, {
        for (Which w : {COMP98, COMP99, PRIV}) {
            R r{w, h, p};
            SCOPED_TRACE(w);
            block::Stdout out;
            r.set(r.cap() + 5, r.cap() + 1);
            r.add("x");
            EXPECT_EQ(r.begin(), 0u);
            EXPECT_EQ(r.end(), 49u);
            EXPECT_EQ(out.text(), "");
        }
        // The private ring's own length field bounds its positions.
        p->length = 1000;
        R r{PRIV, h, p};
        r.set(0, 1001);
        r.add("y");
        EXPECT_EQ(r.end(), 49u);
    });
}

TEST(Ring, ConsumerWakeUp) {
    ISOLATED_BLOCK(h, {
        R r{MAIN, h, nullptr};
        struct Case {
            uint32_t count;
            int32_t pid;
            bool posted;
            uint16_t contAfter;
        } cases[] = {{100, 55, true, 1}, {100, 0, false, 0}, {99, 55, false, 1}, {99, 0, false, 1}};
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.count << " " << c.pid);
            ASSERT_EQ(xtrResetEventSem(), 0);
            h->count = c.count;
            h->pid = c.pid;
            h->cont = 1;
            h->cont_running = 1;
            r.add("line");
            EXPECT_EQ(h->count, c.count + 1);
            EXPECT_EQ(semctl(h->iEventSem, 0, GETVAL), c.posted ? 0 : 1);
            EXPECT_EQ(h->cont, c.contAfter);
            EXPECT_EQ(h->cont_running, c.contAfter);
        }
    });
}

TEST(Ring, UnplaceableInputIsIgnored) {
    ISOLATED_RINGS(h, p, {
        std::string big(65535, 'b');
        xtr_add_entry(big.c_str(), 65535, 1, 1, 0, 0);     // would not fit the ring
        xtr_add_entry(big.c_str(), 65488, 1, 1, 0, 0);     // L == CAP
        xtr_add_entryP(p, 1000, big.c_str(), 1000, 1, 1, 0, 0);
        xtr_add_entry_cb(97, "x", 1, 1, 1, 0, 0);
        xtr_add_entry_cb(100, "x", 1, 1, 1, 0, 0);
        xtr_add_entry(nullptr, 3, 1, 1, 0, 0);
        EXPECT_EQ(h->end, 0u);
        EXPECT_EQ(h->count, 0u);
        EXPECT_EQ(p->end, 0u);
        // A damaged component offset must not send the write elsewhere.
        h->component_buffer_offsets[1] = 0xFFFFFF00u;
        xtr_add_entry_cb(99, "x", 1, 1, 1, 0, 0);
        h->component_buffer_offsets[1] = 262174;
        R r99{COMP99, h, p};
        EXPECT_EQ(r99.end(), 0u);
        // The largest entry that can be placed still goes in.
        xtr_add_entry(big.c_str(), 65487, 1, 1, 0, 0);
        EXPECT_EQ(h->end, 65535u);
    });
}

TEST(Ring, ChainStaysSoundUnderRandomTraffic) {
    // Model check: after every write the chain from begin reaches end, every
    // entry is whole, and the entries kept are the newest ones, in order.
    ISOLATED_RINGS(h, p, {
        std::mt19937 rng(12345);
        for (Which w : kAll) {
            R r{w, h, p};
            SCOPED_TRACE(w);
            std::vector<std::string> written;
            int writes = w == COMP99 ? 12000 : 4000;
            for (int i = 0; i < writes && !testing::Test::HasFailure(); i++) {
                size_t n = rng() % 513;
                std::string t = std::to_string(i) + ":" + std::string(n, (char)('a' + i % 26));
                t.resize(std::min<size_t>(t.size(), 512));
                r.add(t, 1, 2, i, 0);
                written.push_back(t);
                if (i % 97 != 0 && i + 1 != writes) continue;
                auto es = r.entries();
                ASSERT_FALSE(es.empty());
                ASSERT_LE(es.size(), written.size());
                size_t first = written.size() - es.size();
                for (size_t k = 0; k < es.size(); k++) {
                    ASSERT_EQ(es[k].text, written[first + k]) << "entry " << k;
                }
                uint32_t used = 0;
                for (auto &e : es) used += e.length;
                // Nothing more was dropped than needed: once full, the free
                // space is at most one dropped entry plus one wasted tail.
                if (first > 0) {
                    EXPECT_GT(used + 1200, r.cap());
                }
            }
        }
    });
}

TEST(Ring, SurvivesArbitraryContent) {
    // Whatever the ring holds, a write terminates, stays inside the ring and
    // leaves the new entry whole just before end.
    ISOLATED_RINGS(h, p, {
        std::mt19937 rng(777);
        for (Which w : {MAIN, PRIV}) {
            R r{w, h, p};
            block::Stdout quiet;
            for (int round = 0; round < 300; round++) {
                for (uint32_t i = 0; i < r.cap() + 2; i += 4) {
                    uint32_t v = rng();
                    if (rng() % 4 == 0) v &= 0x00FF00FF;  // plenty of small lengths
                    memcpy(r.data() + i, &v, std::min<uint32_t>(4, r.cap() + 2 - i));
                }
                r.set(rng() % (r.cap() + 100), rng() % (r.cap() + 100));
                std::string t(rng() % 513, 'q');
                r.add(t);
                uint32_t e = r.end();
                ASSERT_LE(r.begin(), r.cap());
                ASSERT_LE(e, r.cap());
                uint32_t L = (uint32_t)t.size() + 48;
                ASSERT_GE(e, L);
                EXPECT_EQ(r.len_at(e - L), L);
                EXPECT_EQ(std::string((char *)r.data() + e - L + 40), t);
            }
        }
    });
}

}  // namespace
