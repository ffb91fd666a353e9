/*
 * test_memdebug.cpp - the allocation wrappers: plain library calls while the
 * switch is off or the process is unarmed, the trace lines in their order
 * with unit, line, sizes and addresses while it is on.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "actzmemdebug.h"
#include "sandbox.h"
#include "vadmel_test_util.h"

namespace {

std::string addr(const void *p) {
    char buf[64];
    // Formats with %p as the trace lines do, so expected lines can be built from the pointers the
    // wrappers return.
    mysprintf(buf, "%p", p);
    return buf;
}

// Only this process's ring entries starting with "HEAPI__", the wrappers' trace prefix.
std::vector<std::string> heap_lines() { return vt::ring_texts(getpid(), "HEAPI__"); }

/* Every wrapper once, checking results as the library calls give them. */
void exercise_all() {
    // 21 bytes hold the 20-character string plus its terminator.
    char *m = static_cast<char *>(actzmemdebug_malloc(21, "unit", 1));
    ASSERT_NE(m, nullptr);
    memcpy(m, "twenty characters ok", 21);
    // Growing to 4000 bytes may move the block; the contents must come along.
    m = static_cast<char *>(actzmemdebug_realloc(m, 4000, "unit", 2));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m, "twenty characters ok");
    // 3 times 7 gives 21 bytes, every one of them zero.
    auto *c = static_cast<unsigned char *>(actzmemdebug_calloc(3, 7, "unit", 3));
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 21; i++) EXPECT_EQ(c[i], 0);
    char *s = actzmemdebug_strdup("copy me", "unit", 4);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "copy me");
    // A null string yields null, and freeing null is accepted, both without tracing a fault.
    EXPECT_EQ(actzmemdebug_strdup(nullptr, "unit", 5), nullptr);
    actzmemdebug_free(nullptr, "unit", 6);
    actzmemdebug_free(m, "unit", 7);
    actzmemdebug_free(c, "unit", 8);
    actzmemdebug_free(s, "unit", 9);
}

TEST(MemDebug, UnarmedOrSwitchedOffTracesNothing) {
    // No header before any trace means unarmed; the wrappers must not arm the process themselves,
    // and once xtr_trace arms it with the variable unset, the flag is 0 and the ring holds only
    // the armed line.
    ISOLATED({
        unsetenv("KOVNA_TRACE_MEMCALLS");
        ASSERT_EQ(xtr_get_hdr(), nullptr);
        exercise_all();
        EXPECT_EQ(xtr_get_hdr(), nullptr) << "the wrappers armed the process";
        xtr_trace("MEMTST T: armed");
        ASSERT_NE(xtr_get_hdr(), nullptr);
        EXPECT_EQ(xtr_get_hdr()->memoryTraceEnabled, 0);
        exercise_all();
        EXPECT_EQ(heap_lines(), std::vector<std::string>{});
        EXPECT_EQ(vt::ring_texts(getpid()), std::vector<std::string>{"MEMTST T: armed"});
    });
}

/* The switch is read on every call: another process setting it turns tracing
 * on from the next call. */
TEST(MemDebug, SwitchIsReadAfreshEveryCall) {
    // a is allocated while the flag is off and leaves no line; setting the flag in the shared
    // header, as another process could, makes the very next call, for b, traced.
    ISOLATED({
        unsetenv("KOVNA_TRACE_MEMCALLS");
        xtr_trace("MEMTST T: armed");
        void *a = actzmemdebug_malloc(8, "unit", 10);
        xtr_get_hdr()->memoryTraceEnabled = 1;
        void *b = actzmemdebug_malloc(9, "unit", 11);
        EXPECT_EQ(heap_lines(),
                  (std::vector<std::string>{
                      "HEAPI__F: -> malloc(size:9 bytes, file: unit line number:11)",
                      "HEAPI__F: <- malloc at " + addr(b) + " successful for 9 bytes"}));
        free(a);
        free(b);
    });
}

TEST(MemDebug, TracedCallsWriteTheirLinesInOrder) {
    // An empty value still sets the flag to 1: the variable being present is what counts.
    ISOLATED({
        setenv("KOVNA_TRACE_MEMCALLS", "", 1);
        xtr_trace("MEMTST T: armed");
        ASSERT_NE(xtr_get_hdr(), nullptr);
        ASSERT_EQ(xtr_get_hdr()->memoryTraceEnabled, 1);

        void *m = actzmemdebug_malloc(21, "vadmel", 226);
        void *old = m;
        void *r = actzmemdebug_realloc(m, 100000, "vadmel", 300);
        void *c = actzmemdebug_calloc(3, 7, "cunit", 5);
        char *s = actzmemdebug_strdup("abcdef", "sunit", 6);
        actzmemdebug_free(nullptr, "funit", 7);
        std::string rtext = addr(r), ctext = addr(c), stext = addr(s), ftext = addr(r);
        actzmemdebug_free(r, "funit", 8);

        const std::vector<std::string> expected = {
            "HEAPI__F: -> malloc(size:21 bytes, file: vadmel line number:226)",
            "HEAPI__F: <- malloc at " + addr(old) + " successful for 21 bytes",
            "HEAPI__F: -> realloc(size:100000 bytes, file: vadmel line number:300)",
            "HEAPI__F: -> free(ptr:" + addr(old) + ", file: vadmel, line number:300)",
            "HEAPI__F: <- free at " + addr(old) + " successful",
            "HEAPI__F: -> malloc(size:100000 bytes, file: vadmel line number:300)",
            "HEAPI__F: <- malloc at " + rtext + " successful for 100000 bytes",
            "HEAPI__F: <- realloc at " + rtext + " successful for 100000 bytes",
            "HEAPI__F: -> calloc(number:3 bytes, size:7 bytes, file: cunit line number:5)",
            "HEAPI__F: <- calloc at " + ctext + " successful for 21 bytes",
            "HEAPI__F: -> strdup(size:7 bytes, file: sunit line number:6)",
            "HEAPI__F: -> malloc(size:7 bytes, file: sunit line number:6)",
            "HEAPI__F: <- malloc at " + stext + " successful for 7 bytes",
            "HEAPI__F: <- strdup",
            "HEAPI__F: -> free(ptr:" + ftext + ", file: funit, line number:8)",
            "HEAPI__F: <- free at " + ftext + " successful",
        };
        EXPECT_EQ(heap_lines(), expected);
        free(c);
        free(s);
    });
}

#ifndef VADMEL_SANITIZED
/* A failed allocation is still reported, with a null address. */
TEST(MemDebug, FailedAllocationIsTracedWithNullAddress) {
    ISOLATED({
        setenv("KOVNA_TRACE_MEMCALLS", "1", 1);
        xtr_trace("MEMTST T: armed");
        size_t huge = static_cast<size_t>(1) << 62;
        EXPECT_EQ(actzmemdebug_malloc(huge, "u", 1), nullptr);
        auto lines = heap_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "HEAPI__F: -> malloc(size:0 bytes, file: u line number:1)")
            << "sizes are shown cut to 32 bits";
        EXPECT_EQ(lines[1], "HEAPI__F: <- malloc at " + addr(nullptr) + " successful for 0 bytes");
    });
}
#endif

}  // namespace
