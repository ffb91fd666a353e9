// The readers' repairs and the clearing of a component ring, killed after
// any of their stores: once a repair has moved a position the ring must be
// whole, with the main ring's mark on its chain, and clearing a sound ring
// must keep it whole (and empty) at every instant.  The walker and the fetch
// are built into this test with their store points (crash_point.h); the
// first-failure dump and the component dump repair through the same walker.
#include "crash_point.h"
#include "fetch.cpp"
#include "ring_walk.cpp"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "ring_fill.h"
#include "trace_block.h"

namespace {

using crashpoint::Image;

/* A ring wrapped once: entries of `size` bytes from `from` up to near the
 * capacity, a wrap marker, and entries from 0 up to `upto`; begin at from. */
void wrapped(const XtrRing &r, uint32_t from, uint32_t upto, uint32_t size) {
    memset(r.data, 0xA5, r.cap + 2);
    ring_fill::Entry e;
    uint32_t at = from;
    for (int i = 0; at + size + 100 <= r.cap; i++, at += size) {
        e.text = "before wrap " + std::to_string(i);
        e.text.resize(size - XTR_ENTRY_OVERHEAD, '-');
        ring_fill::put(r, at, e);
    }
    ring_fill::set_length(r, at, 0);
    uint32_t end = 0;
    for (int i = 0; end + size <= upto; i++, end += size) {
        e.text = "after wrap " + std::to_string(i);
        e.text.resize(size - XTR_ENTRY_OVERHEAD, '+');
        ring_fill::put(r, end, e);
    }
    *r.pbegin = from;
    *r.pend = end;
}

/* Run op on the given ring and check the ring at every store it makes.  A
 * broken given state is checked only once a repair has moved begin or end;
 * a sound one at every point.  Returns the entries left at the end. */
std::vector<ringcheck::Entry> check_repair(const XtrRing &r, const Image &given,
                                           const std::function<void()> &op) {
    const bool given_sound = crashpoint::walk(given).sound();
    crashpoint::load(r, nullptr, given);
    block::Stdout quiet;  // the repair reports
    std::vector<Image> imgs = crashpoint::images_of(r, nullptr, op);
    quiet.restore();
    EXPECT_FALSE(imgs.empty()) << "nothing was repaired";
    for (size_t k = 0; k < imgs.size(); k++) {
        SCOPED_TRACE(testing::Message() << "killed after store " << k + 1 << " of " << imgs.size());
        const Image &im = imgs[k];
        if (!given_sound && im.begin == given.begin && im.end == given.end) continue;
        const ringcheck::Walk w = crashpoint::walk(im);
        EXPECT_TRUE(w.sound()) << w.problem;
        if (r.poldest) {
            EXPECT_TRUE(crashpoint::on_chain(w, im, im.oldest)) << "mark at " << im.oldest;
        }
    }
    const ringcheck::Walk w = crashpoint::walk(crashpoint::take(r, nullptr));
    EXPECT_TRUE(w.sound()) << "after the repair: " << w.problem;
    return w.entries;
}

void dump_to_nowhere() {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    xtr_emergency_buffer_dump(fp);
    fclose(fp);
}

void fetch_main() {
    static char out[1 << 16];
    unsigned int n = 0;
    SPRET rc = 0;
    xtr_fetch(out, 64, 1024, &n, &rc);
}

void fetch_general(int id) {
    static char out[1 << 16];
    SPRET rc = 0;
    xtr_fetch_pid_tid(out, sizeof out, 0, 0, id, &rc);
}

// Each reader that walks the main ring, and the component ring's two.
struct Reader {
    const char *name;
    int id;  // ring: 0 main, else component
    std::function<void()> run;
};
const Reader kReaders[] = {
    {"xtr_fetch", 0, fetch_main},
    {"xtr_fetch_pid_tid", 0, [] { fetch_general(0); }},
    {"first-failure dump", 0, dump_to_nowhere},
    {"xtr_fetch_pid_tid 98", 98, [] { fetch_general(98); }},
    {"component dump", 98, [] { xtr_dump_component_buffer(98, 0); }},
};

XtrRing ring_of(PTRACE_HDR h, int id) {
    return id == 0 ? xtr_main_ring(h) : xtr_component_ring(h, id);
}

TEST(RepairCrash, CuttingATornEntry) {
    // A torn entry after the wrap (its text lost its NUL): the readers cut
    // the chain there.  The consumer's mark stands behind the tear, so it
    // must go back to begin before end moves in front of it.
    ISOLATED_BLOCK(h, {
        for (const Reader &rd : kReaders) {
            SCOPED_TRACE(rd.name);
            const XtrRing r = ring_of(h, rd.id);
            wrapped(r, r.cap - 3000, 2000, 200);
            const uint32_t torn = 1000;
            memset(r.data + torn + XTR_ENTRY_HEAD, 'T', 200 - XTR_ENTRY_HEAD);
            if (r.poldest) *r.poldest = torn + 400;
            Image given = crashpoint::take(r, nullptr);
            auto kept = check_repair(r, given, rd.run);
            EXPECT_EQ(*r.pend, torn);
            EXPECT_EQ(ring_fill::length_at(r, torn), 0);
            ASSERT_FALSE(kept.empty());
            EXPECT_EQ(kept.back().offset, torn - 200);
        }
    });
}

TEST(RepairCrash, PositionsBeyondTheCapacity) {
    ISOLATED_BLOCK(h, {
        for (const Reader &rd : kReaders) {
            SCOPED_TRACE(rd.name);
            const XtrRing r = ring_of(h, rd.id);
            // end beyond the capacity: the ring keeps the entries up to the
            // wrap; a mark after the wrap goes back to begin first.
            wrapped(r, r.cap - 3000, 2000, 200);
            *r.pend = r.cap + 1;
            if (r.poldest) *r.poldest = 600;
            auto kept = check_repair(r, crashpoint::take(r, nullptr), rd.run);
            EXPECT_EQ(*r.pend, 0u);
            EXPECT_EQ(kept.size(), 14u);
            // begin beyond the capacity, the mark with it: both go to 0.
            wrapped(r, 0, 2000, 200);
            *r.pbegin = r.cap + 7;
            if (r.poldest) *r.poldest = r.cap + 7;
            kept = check_repair(r, crashpoint::take(r, nullptr), rd.run);
            EXPECT_EQ(*r.pbegin, 0u);
            EXPECT_EQ(kept.size(), 10u);
        }
    });
}

TEST(RepairCrash, ClearingAComponentRingKeepsItWhole) {
    ISOLATED_BLOCK(h, {
        for (int id : {98, 99}) {
            SCOPED_TRACE(id);
            const XtrRing r = ring_of(h, id);
            wrapped(r, r.cap - 3000, 2000, 200);
            auto kept = check_repair(r, crashpoint::take(r, nullptr), [id] {
                static char out[1 << 16];
                SPRET rc = 0;
                xtr_fetch_pid_tid_clr(out, sizeof out, 0, 0, id, &rc);
            });
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(*r.pbegin, 0u);
            EXPECT_EQ(*r.pend, 0u);
            std::vector<unsigned char> zero(r.cap + 2, 0);
            EXPECT_EQ(memcmp(r.data, zero.data(), zero.size()), 0);
        }
    });
}

}  // namespace
