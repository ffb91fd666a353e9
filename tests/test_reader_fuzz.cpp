// The block is hostile input: random and half-plausible bytes in every field
// and ring, then status and snapshots of every ring through the library, and
// now and then the real xtrctl binary.  Nothing may crash or hang, every
// record must lie inside its ring, looking must not change a ring, and what
// xtrctl prints as JSON must parse as valid JSON (any bytes in a text).
#include <random>

#include "json_mini.h"
#include "reader_support.h"
#include "xtrctl_util.h"

namespace {

constexpr int kRounds = 160;

// A chain of entries from begin, mostly well formed, with wrap markers and
// now and then a broken length word, missing NUL or wild position.
void plausible_chain(const XtrRing &r, std::mt19937 &rng) {
    uint32_t pos = rng() % (r.cap / 2);
    *r.pbegin = pos;
    bool wrapped = false;
    const int n = (int)(rng() % 400);
    for (int i = 0; i < n; ++i) {
        uint32_t text = rng() % 120;
        uint16_t len = (uint16_t)(XTR_ENTRY_OVERHEAD + text);
        if (rng() % 50 == 0) len = (uint16_t)rng();
        if (pos + len + 2 > r.cap) {
            if (wrapped) break;
            memset(r.data + pos, 0, 2);
            pos = 0;
            wrapped = true;
            if (pos + len >= *r.pbegin) break;
        }
        if (wrapped && pos + len >= *r.pbegin) break;
        unsigned char *e = r.data + pos;
        memcpy(e, &len, 2);
        for (uint32_t k = 2; k < len && pos + k < r.cap; ++k) e[k] = (unsigned char)rng();
        if (rng() % 30 != 0 && len >= XTR_ENTRY_OVERHEAD && pos + len <= r.cap)
            e[XTR_ENTRY_HEAD + text] = 0;
        pos += len;
        if (pos > r.cap) break;
    }
    *r.pend = rng() % 20 == 0 ? (uint32_t)rng() : std::min(pos, r.cap);
    if (r.poldest) *r.poldest = rng() % 3 == 0 ? (uint32_t)rng() % (r.cap + 10) : *r.pbegin;
}

void scramble(PTRACE_HDR h, std::mt19937 &rng) {
    auto *bytes = reinterpret_cast<unsigned char *>(h);
    // Header fields behind the eyecatcher (the lock included), sometimes.
    if (rng() % 2)
        for (size_t i = 16; i < offsetof(TRACE_HDR, pbuffer); ++i)
            if (rng() % 4 == 0) bytes[i] = (unsigned char)rng();
    h->component_buffer_offsets[0] = rng() % 10 == 0 ? (uint32_t)rng() : 0;
    h->component_buffer_offsets[1] = rng() % 10 == 0 ? (uint32_t)rng() : 262174;
    const XtrRing main = xtr_main_ring(h);
    if (rng() % 3 == 0) {
        for (uint32_t i = 0; i < main.cap + 2; ++i) main.data[i] = (unsigned char)rng();
        *main.pbegin = rng() % 4 == 0 ? (uint32_t)rng() : (uint32_t)rng() % (main.cap + 1);
        *main.pend = rng() % 4 == 0 ? (uint32_t)rng() : (uint32_t)rng() % (main.cap + 1);
    } else {
        plausible_chain(main, rng);
    }
    for (int id : {98, 99}) {
        const XtrRing c = xtr_component_ring(h, id);
        if (!c.data) continue;
        if (rng() % 8 == 0) memset(c.data - 28, (int)rng(), 28);
        plausible_chain(c, rng);
    }
}

void check_snapshot(xtr_attachment *a, int ring) {
    xtr_snapshot s;
    const int rc = xtr_snapshot_take(a, ring, 5, &s);
    ASSERT_TRUE(rc == XTR_READ_OK || rc == XTR_READ_NOT_TRACE) << rc;
    for (uint32_t i = 0; i < s.n; ++i) {
        const xtr_record &r = s.records[i];
        ASSERT_GE(r.length, (uint32_t)XTR_ENTRY_OVERHEAD);
        ASSERT_LE((uint64_t)r.offset + r.length, (uint64_t)s.capacity);
        ASSERT_LE(r.text_length, r.length - XTR_ENTRY_OVERHEAD);
        ASSERT_EQ(r.text, (const char *)s.copy + r.offset + XTR_ENTRY_HEAD);
    }
    char problems[8][XTR_PROBLEM_LEN];
    xtr_snapshot_problems(&s, problems, 8);
    xtr_snapshot_free(&s);
}

void check_binary() {
    xt::Proc st = xt::run({"status", "--json"});
    ASSERT_EQ(st.exit_value(), 0) << st.err;
    json::Value v;
    ASSERT_TRUE(json::parse(st.out, v)) << st.out;
    EXPECT_EQ(v["present"].kind, json::Value::Bool);
    for (const char *ring : {"main", "98", "99"}) {
        xt::Proc p = xt::run({"show", ring, "-n", "all", "-o", "json"});
        ASSERT_TRUE(p.exit_value() == 0 || (p.exit_value() == 3 && std::string(ring) != "main"))
            << ring << ": " << p.exit_value() << " " << p.err;
        for (const auto &line : xt::lines(p.out)) {
            json::Value e;
            ASSERT_TRUE(json::parse(line, e)) << line;
            EXPECT_EQ(e["ring"].text, ring);
        }
        xt::Proc l = xt::run({"show", ring, "-n", "all"});
        EXPECT_EQ(l.exit_value(), p.exit_value());
        xt::Proc d = xt::run({"show", ring, "-n", "all", "-o", "trace-event"});
        json::Value doc;
        EXPECT_EQ(d.exit_value(), p.exit_value()) << d.err;
        EXPECT_TRUE(d.exit_value() != 0 || json::parse(d.out, doc)) << d.out;
    }
}

TEST(ReaderFuzz, ArbitraryBlocksAreReadSafelyAndNeverChanged) {
    ISOLATED_FOR(false, 280, {
        PTRACE_HDR h = block::create();
        ASSERT_NE(h, nullptr);
        rs::Attached a;
        ASSERT_EQ(a.rc, XTR_READ_OK);
        std::mt19937 rng(20261208);
        for (int round = 0; round < kRounds; ++round) {
            scramble(h, rng);
            const rs::RingImage m(xtr_main_ring(h)), c98(xtr_component_ring(h, 98)),
                c99(xtr_component_ring(h, 99));
            xtr_status st;
            ASSERT_EQ(xtr_status_read(a.get(), &st), XTR_READ_OK);
            for (int ring : {XTR_RING_MAIN, 98, 99}) check_snapshot(a.get(), ring);
            ASSERT_TRUE(rs::RingImage(xtr_main_ring(h)) == m) << "round " << round;
            ASSERT_TRUE(rs::RingImage(xtr_component_ring(h, 98)) == c98) << "round " << round;
            ASSERT_TRUE(rs::RingImage(xtr_component_ring(h, 99)) == c99) << "round " << round;
            if (round % 40 == 0) {
                h->semXtr.iSem = 0;  // so that the binary's show need not wait a second
                check_binary();
            }
        }
    });
}

}  // namespace
