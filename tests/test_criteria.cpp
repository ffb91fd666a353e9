// Trace criteria: normalisation of the templates, the derived control data,
// and which lines pre_screen selects.  Most cases run against a private copy
// of the header (nothing is armed); the process-ID case arms in isolation.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "trace.h"
#include "xtr_internal.h"

namespace {

// A slot index, a 7-byte component pattern and one criteria byte per letter, in the order T, F, D,
// L. A pid or tid of 0 means any.
struct Tpl {
    int idx;
    const char *tc;        // 7 bytes
    const char *criteria;  // 4 bytes
    uint64_t pid = 0, tid = 0;
};

// A trace line and the result pre_screen must give for it.
struct Line {
    const char *text;
    int selected;
};

// Blanks every template, which marks it unused, then writes the given ones and rebuilds the
// derived control data from them. Each case therefore starts from templates no earlier case
// touched.
void set_templates(PTRACE_HDR h, const std::vector<Tpl> &tpls) {
    for (TEMPLATE &t : h->template_) {
        t.pid = t.tid = 0;
        memset(t.tc, ' ', 7);
        memset(t.criteria, ' ', 4);
    }
    for (const Tpl &t : tpls) {
        h->template_[t.idx].pid = t.pid;
        h->template_[t.idx].tid = t.tid;
        memcpy(h->template_[t.idx].tc, t.tc, 7);
        memcpy(h->template_[t.idx].criteria, t.criteria, 4);
    }
    xtr_build_control_information();
}

// Turns each byte into a digit, so flags {1,1,0,0} read as "1100".
std::string bytes(const volatile unsigned char *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + p[i]);
    return s;
}

// type[c][0] counts the entries and the indexes of the templates to consult follow it, in order.
// "01" means template 0, then template 1.
std::string row(PTRACE_HDR h, int c) {
    std::string s;
    for (int i = 1; i <= h->type[c][0]; ++i) s += static_cast<char>('0' + h->type[c][i]);
    return s;
}

// Each test gets a zeroed header of its own and points pxtr_hdr at it, so nothing is armed.
// TearDown clears the pointer before the unique_ptr frees the header.
class Criteria : public ::testing::Test {
protected:
    void SetUp() override {
        hdr_.reset(static_cast<TRACE_HDR *>(calloc(1, sizeof(TRACE_HDR))));
        pxtr_hdr = hdr_.get();
    }
    void TearDown() override { pxtr_hdr = nullptr; }
    struct Free {
        void operator()(TRACE_HDR *p) const { free(p); }
    };
    std::unique_ptr<TRACE_HDR, Free> hdr_;
};

}  // namespace

TEST_F(Criteria, TemplatesDecideWhichLinesAreSelected) {
    // Thread restrictions are compared with the kernel thread ID, which is why it comes from the
    // system call.
    const pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
    struct Case {
        const char *name;
        std::vector<Tpl> tpls;
        const char *trace_all, *trace_none, *row_t;
        std::vector<Line> lines;
    } cases[] = {
        {"as created", {{0, "*      ", "++  "}}, "1100", "0011", "0",
         {{"VADMEL T: x", 1}, {"XTR    F:x", 1}, {"VADMEL D: x", 0}, {"HEAPI__L:", 0}}},
        {"one component", {{0, "VADMEL ", "+   "}}, "0000", "0111", "0",
         {{"VADMEL T: x", 1}, {"XTR    T: x", 0}, {"VADMEL F: x", 0}}},
        {"lower-case pattern", {{0, "vadmel ", "+   "}}, "0000", "0111", "0",
         {{"VADMEL T: x", 1}, {"vadmel T: x", 0}}},
        {"prefix pattern", {{0, "XTR    ", "+   "}}, "0000", "0111", "0",
         {{"XTR    T:", 1}, {"XTRACE T:", 1}, {"XTP    T:", 0}}},
        {"underscores end a pattern", {{0, "HEAPI__", "+   "}}, "0000", "0111", "0",
         {{"HEAPI__T:", 1}, {"HEAPIXYT:", 1}, {"HEAP___T:", 0}}},
        {"star ends a pattern", {{0, "ABC*XYZ", "+   "}}, "0000", "0111", "0",
         {{"ABCDEF T:", 1}, {"ABC    T:", 1}, {"ABD    T:", 0}}},
        {"exclusion first", {{0, "VADMEL ", "-   "}, {1, "*      ", "+   "}}, "0000", "0111", "01",
         {{"VADMEL T: x", 0}, {"XTR    T: x", 1}}},
        {"inclusion first", {{0, "*      ", "+   "}, {1, "VADMEL ", "-   "}}, "0000", "0111", "01",
         {{"VADMEL T: x", 1}, {"XTR    T: x", 1}}},
        {"other process skipped", {{0, "*      ", "+   ", 0x7ffffff0}, {1, "VADMEL ", "-   "}},
         "0000", "0111", "01", {{"VADMEL T: x", 0}, {"XTR    T: x", 0}}},
        {"own thread, high bits ignored", {{0, "*      ", "+   ", 0, (7ull << 32) | uint32_t(me)}},
         "0000", "0111", "0", {{"XTR    T: x", 1}}},
        {"all blank", {}, "0000", "1111", "",
         {{"VADMEL T: x", 0}, {"VADMEL F: x", 0}, {"VADMEL D: x", 0}, {"VADMEL L: x", 0}}},
        {"templates in use but not listed", {{3, "*      ", "x?  "}}, "0000", "1111", "",
         {{"VADMEL T: x", 0}}},
        {"skipped slots", {{2, "VADMEL ", "+ +-"}, {7, "*      ", " + +"}}, "0100", "0000", "2",
         {{"VADMEL T:", 1}, {"XTR    T:", 0}, {"XTR    F:", 1}, {"VADMEL L:", 0}, {"XTR    L:", 1}}},
    };
    // trace_all and trace_none are per-letter shortcuts for "every line" and "no line". row_t
    // lists the templates consulted for T; the first matching template decides, so order settles
    // inclusion against exclusion.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_templates(hdr_.get(), c.tpls);
        EXPECT_EQ(bytes(hdr_->trace_all, 4), c.trace_all);
        EXPECT_EQ(bytes(hdr_->trace_none, 4), c.trace_none);
        EXPECT_EQ(row(hdr_.get(), 0), c.row_t);
        // active is 1 whenever any template is in use, even one whose criteria select nothing.
        EXPECT_EQ(hdr_->active, c.tpls.empty() ? 0 : 1);
        for (const Line &l : c.lines) EXPECT_EQ(pre_screen(l.text), l.selected) << l.text;
    }
    // A line of another thread is not the restricted thread's.
    set_templates(hdr_.get(), {{0, "*      ", "+   ", 0, uint32_t(me)}});
    int other = -1;
    // The new thread has a different thread ID, so the template restricted to this thread does not
    // select its line.
    std::thread([&] { other = pre_screen("XTR    T: x"); }).join();
    EXPECT_EQ(other, 0);
}

// Letters before the first "*" are upper-cased. y, Y and 1 become "+"; n, N and ! become "-";
// other criteria bytes become blank. The stored length stops at trailing blanks, underscores or
// "*": "vadmel " gives 6 and "HEAPI__" gives 5.
TEST_F(Criteria, TemplatesAreNormalisedInPlace) {
    struct Case {
        const char *tc, *criteria;
        const char *stored_tc, *stored_criteria;
        int length;
    } cases[] = {
        {"vadmel ", "y1Yx", "VADMEL ", "+++ ", 6},
        {"HEAPI__", "n!Nn", "HEAPI__", "----", 5},
        {"ab*cdef", "+-  ", "AB*cdef", "+-  ", 2},
        {"*      ", "?+- ", "*      ", " +- ", 0},
        {"xtr0:@Z", "    ", "XTR0:@Z", "    ", 7},
        {" vadmel", "y   ", " vadmel", "y   ", 0},  // not in use: untouched
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tc);
        set_templates(hdr_.get(), {{5, c.tc, c.criteria}});
        EXPECT_EQ(std::string(hdr_->template_[5].tc, 7), c.stored_tc);
        EXPECT_EQ(std::string(hdr_->template_[5].criteria, 4), c.stored_criteria);
        EXPECT_EQ(hdr_->template_length[5], c.length);
        EXPECT_EQ(hdr_->active, c.tc[0] == ' ' ? 0 : 1);
    }
}

// Two templates select T, so neither shortcut applies; the line goes through the list 0, 1
// instead.
TEST_F(Criteria, TwoTemplatesForOneLetterClearTheShortcuts) {
    set_templates(hdr_.get(), {{0, "*      ", "+   "}, {1, "XTR    ", "+   "}});
    EXPECT_EQ(hdr_->trace_all[0], 0);
    EXPECT_EQ(hdr_->trace_none[0], 0);
    EXPECT_EQ(row(hdr_.get(), 0), "01");
    EXPECT_EQ(pre_screen("VADMEL T:"), 1);  // decided by the list instead
}

// The list is filled with 0xff and template 0 is made to exclude, yet the line is still selected.
TEST_F(Criteria, TraceAllDecidesWithoutTheTemplates) {
    set_templates(hdr_.get(), {{0, "*      ", "++  "}});
    // The shortcut alone decides: the list and the template are not read.
    memset(hdr_->type, 0xff, sizeof hdr_->type);
    hdr_->template_[0].criteria[0] = '-';
    EXPECT_EQ(pre_screen("VADMEL T: x"), 1);
}

// Lengths, counts and indexes are bounded when read, so damaged data cannot send pre_screen
// outside the templates.
TEST_F(Criteria, DamagedControlDataIsReadWithinBounds) {
    set_templates(hdr_.get(), {{0, "VADMEL ", "+   "}});
    hdr_->template_length[0] = 200;  // clamped to the seven pattern bytes
    EXPECT_EQ(pre_screen("VADMEL T: x"), 1);
    hdr_->type[0][0] = 250;  // more entries than templates
    memset(&hdr_->type[0][1], 99, XTR_NUM_TEMPLATES);  // no such templates
    EXPECT_EQ(pre_screen("VADMEL T: x"), 0);
    EXPECT_EQ(pre_screen("VADMEL X: x"), 0);  // not a criteria letter
    EXPECT_EQ(pre_screen(nullptr), 0);
    pxtr_hdr = nullptr;
    EXPECT_EQ(pre_screen("VADMEL T: x"), 0);
    xtr_build_control_information();  // nothing attached: nothing to do
}

// Only the low 32 bits of the pid are compared, so the 1 << 40 is ignored. The selection then
// holds in this process but not in a forked child.
TEST(CriteriaArmed, ProcessRestrictionFollowsFork) {
    RUN_ISOLATED({
        EXPECT_EQ(arm_trace(), 0);
        PTRACE_HDR h = xtr_get_hdr();
        if (h == nullptr) return 1;
        EXPECT_EQ(pre_screen("VADMEL D: x"), 0);  // as created: "D" not selected
        h->template_[0].pid = (1ull << 40) | uint32_t(getpid());
        h->template_[0].criteria[2] = '+';
        xtr_build_control_information();
        EXPECT_EQ(pre_screen("VADMEL D: x"), 1);
        fflush(stdout);
        pid_t p = fork();
        if (p == 0) _exit(pre_screen("VADMEL D: x") == 0 ? 0 : 1);
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a child is another process";
    });
}
