// The component dump: both line formats, the invalid-ID refusal, every
// repair with its message, the walk that ends on any ring content, and
// arming on first use.
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "ring_fill.h"

using ring_fill::Entry;

namespace {

// Holds the dump's return code together with everything it printed to standard output.
struct Printed {
    int rc;
    std::string out;
};

// Standard output is captured only around the dump call, so each call's printed lines can be
// compared by themselves.
Printed dump(int id, unsigned int format) {
    testing::internal::CaptureStdout();
    const int rc = xtr_dump_component_buffer(id, format);
    return {rc, testing::internal::GetCapturedStdout()};
}

// This is text "abc", process 43 (0x2B), thread 44 (0x2C), 5 seconds and 7 microseconds. In format
// 0 it prints as "0000000005.000007 0000002B:0000002C abc".
const Entry kAbc = {"abc", 43, 44, 5, 7};

TEST(ComponentDump, InvalidIdsAreRefused) {
    // Only 98 and 99 are valid IDs; each of the others returns 2 with the range message.
    ISOLATED({
        for (int id : {97, 0, 100, -1}) {
            const Printed p = dump(id, 0);
            EXPECT_EQ(p.rc, 2);
            EXPECT_EQ(p.out, "Invalid component buffer ID=" + std::to_string(id) +
                                 " specified. Must be in range of 98 <= x <= 99\n");
        }
        EXPECT_EQ(armed, 0u) << "a refused ID reads nothing";
    });
}

TEST(ComponentDump, LineFormats) {
    // TZ is set to UTC so that format 1's local time is fixed. Formats 0 and 2 print seconds and
    // microseconds zero-padded to 10 and 6 digits; format 1 prints date@time with microseconds.
    // IDs and text are padded to at least 8 hex digits but never cut. For example, 1700000000
    // seconds prints as 2023-11-14@22:13:20.
    ISOLATED({
        setenv("TZ", "UTC", 1);
        tzset();
        ring_fill::arm();
        struct {
            int id;
            unsigned int format;
            std::vector<Entry> entries;
            std::string expected;
        } cases[] = {
            {98, 0, {}, ""},
            {98, 0, {kAbc}, "0000000005.000007 0000002B:0000002C abc\n"},
            {99, 2, {kAbc}, "0000000005.000007 0000002B:0000002C abc\n"},
            {98, 1, {{"abc", 43, 44, 0, 7}}, "1970-01-01@00:00:00.000007 0000002B:0000002C abc\n"},
            {99, 1, {{"x", 1, 2, 1700000000, 999999}},
             "2023-11-14@22:13:20.999999 00000001:00000002 x\n"},
            // Process and thread are printed in full, not cut to 32 bits.
            {98, 0, {{"", 0xFFFFFFFFFFFFFFFFull, 0x123456789ull, 12345678901ull, 0}},
             "12345678901.000000 FFFFFFFFFFFFFFFF:123456789 \n"},
            {99, 0, {{"one", 1, 1, 1, 1}, {"two", 2, 2, 2, 2}},
             "0000000001.000001 00000001:00000001 one\n0000000002.000002 00000002:00000002 two\n"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.expected);
            // component_ring gives this ID's begin, end and data; both offsets are reset so each
            // case starts from an empty ring.
            const XtrRing r = ring_fill::component_ring(c.id);
            *r.pbegin = 0;
            *r.pend = 0;
            for (const Entry &e : c.entries) ring_fill::append(r, e);
            // The end offset is kept so the test can show the dump leaves both offsets as it found
            // them.
            const uint32_t end = *r.pend;
            const Printed p = dump(c.id, c.format);
            EXPECT_EQ(p.rc, 0);
            EXPECT_EQ(p.out, c.expected);
            EXPECT_EQ(*r.pbegin, 0u) << "the dump consumes nothing";
            EXPECT_EQ(*r.pend, end);
        }
    });
}

// The local time follows the zone the program sets before the dump, as the C
// library's localtime does, even when an earlier conversion already used
// another zone and nobody called tzset since.
TEST(ComponentDump, LocalTimeFollowsAChangedZone) {
    // The first localtime call runs under JST-9 and gives hour 9. TZ is then changed without
    // tzset, and the dump must still print 00 under UTC0 and 09 again under JST-9.
    ISOLATED({
        setenv("TZ", "JST-9", 1);
        const time_t epoch = 0;
        ASSERT_EQ(localtime(&epoch)->tm_hour, 9);
        ring_fill::arm();
        const XtrRing r = ring_fill::component_ring(98);
        *r.pbegin = 0;
        *r.pend = 0;
        ring_fill::append(r, {"abc", 43, 44, 0, 7});
        setenv("TZ", "UTC0", 1);
        EXPECT_EQ(dump(98, 1).out, "1970-01-01@00:00:00.000007 0000002B:0000002C abc\n");
        setenv("TZ", "JST-9", 1);
        EXPECT_EQ(dump(98, 1).out, "1970-01-01@09:00:00.000007 0000002B:0000002C abc\n");
    });
}

TEST(ComponentDump, RepairsCorruptRings) {
    // cap is 262144, the "max size" named in every corruption message.
    ISOLATED({
        ring_fill::arm();
        const uint32_t cap = componentBufferSizes[0];
        struct Case {
            const char *name;
            void (*fill)(const XtrRing &);
            std::string expected;
            // These are the offsets the dump writes back after repairing the ring.
            uint32_t begin_after, end_after;
        } cases[] = {
            {"end above capacity, begin not 0: entries up to the wrap marker",
             [](const XtrRing &r) {
                 *r.pbegin = 1000;
                 // put returns the offset just past the entry it wrote, here 1051; a length of 0
                 // there marks the wrap. Because end is repaired to 0, the walk from 1000 wraps to
                 // 0, meets end and never prints the entry at 0.
                 const uint32_t p = ring_fill::put(r, 1000, kAbc);
                 ring_fill::set_length(r, p, 0);
                 ring_fill::put(r, 0, {"not shown"});
                 *r.pend = 300000;
             },
             "Corrupt buffer 98. Invalid end=300000 (greater than max size 262144)\n"
             "0000000005.000007 0000002B:0000002C abc\n",
             1000, 0},
            {"begin above capacity",
             [](const XtrRing &r) {
                 // kAbc occupies 51 bytes from offset 0. Begin is repaired to 0, so this one entry
                 // prints and end stays 51.
                 ring_fill::put(r, 0, kAbc);
                 *r.pbegin = 262145;
                 *r.pend = 51;
             },
             "Corrupt buffer 98. Invalid begin=262145 (greater than max size 262144)\n"
             "0000000005.000007 0000002B:0000002C abc\n",
             0, 51},
            {"both above capacity: reported twice, ring empty",
             [](const XtrRing &r) {
                 *r.pbegin = 0xFFFFFFFF;
                 *r.pend = 262200;
             },
             "Corrupt buffer 98. Invalid end=262200 (greater than max size 262144)\n"
             "Corrupt buffer 98. Invalid begin=-1 (greater than max size 262144)\n",
             0, 0},
            {"entry past the capacity is cut off",
             [](const XtrRing &r) {
                 *r.pbegin = 262120;
                 // Begin and end both become 262120, leaving the ring empty, so nothing is printed
                 // after the message.
                 ring_fill::set_length(r, 262120, 51);  // would end at 262171
                 *r.pend = 10;
             },
             "Corrupt buffer 98. Invalid msg length=51 + i=262120 (greater than max size 262144)\n",
             262120, 262120},
            {"entry shorter than its head is cut off",
             [](const XtrRing &r) {
                 const uint32_t p = ring_fill::put(r, 0, kAbc);
                 // The entry at 51 gets length 20. The walk prints the first entry, reports this
                 // one and sets end to 51, so only kAbc remains.
                 ring_fill::set_length(r, p, 20);
                 *r.pend = 500;
             },
             "0000000005.000007 0000002B:0000002C abc\n"
             "Corrupt buffer 98. Invalid msg length=20 + i=51 (greater than max size 262144)\n",
             0, 51},
            {"chain that would cycle ends after one pass",
             [](const XtrRing &r) {
                 const uint32_t p = ring_fill::put(r, 0, kAbc);
                 // Walking back onto begin stops the dump at offset 51, which becomes the new end.
                 ring_fill::set_length(r, p, 0);  // wraps back onto begin 0
                 *r.pend = 30;                    // never met
             },
             "0000000005.000007 0000002B:0000002C abc\n"
             "Corrupt buffer 98. Invalid msg length=0 + i=51 (greater than max size 262144)\n",
             0, 51},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const XtrRing r = ring_fill::component_ring(98);
            // Clears cap + 2 bytes of ring data, so the last case's entries cannot leak into this
            // one.
            memset(r.data, 0, cap + 2);
            *r.pbegin = 0;
            *r.pend = 0;
            c.fill(r);
            const Printed p = dump(98, 0);
            EXPECT_EQ(p.rc, 0);
            EXPECT_EQ(p.out, c.expected);
            EXPECT_EQ(*r.pbegin, c.begin_after);
            EXPECT_EQ(*r.pend, c.end_after);
            // Repaired, the ring prints again without complaint.
            const Printed again = dump(98, 0);
            // The repaired offsets are written back, so a second dump of the same ring reports
            // nothing corrupt.
            EXPECT_EQ(again.out.find("Corrupt"), std::string::npos) << again.out;
        }
    });
}

TEST(ComponentDump, ArmsFirstInAnUnarmedProcess) {
    // Nothing is armed at first. The dump arms the process itself, prints nothing from the empty
    // ring, returns 0 and leaves pxtr_hdr set.
    ISOLATED({
        ASSERT_EQ(pxtr_hdr, nullptr);
        const Printed p = dump(99, 0);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.out, "");
        EXPECT_NE(pxtr_hdr, nullptr);
    });
    // With ring_fill's foreign block planted, arming fails. Both IDs then return 2 and pxtr_hdr
    // stays null.
    ISOLATED({
        ring_fill::plant_foreign_block();
        testing::internal::CaptureStdout();
        EXPECT_EQ(xtr_dump_component_buffer(98, 0), 2);
        EXPECT_EQ(xtr_dump_component_buffer(99, 1), 2);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(pxtr_hdr, nullptr);
    });
}

}  // namespace
