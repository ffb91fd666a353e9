/*
 * criteria.cpp - `xtrctl criteria` (list, set, clear, reset) and
 * `xtrctl clear`: steering which lines reach the main ring, and emptying a
 * component ring.  Every change of the templates is followed by the rebuild
 * of the control data the writers consult, and the resulting list is
 * printed.
 */
#include <fmt/core.h>

#include "commands.h"
#include "common.h"
#include "json_text.h"

namespace xtrctl {

namespace {

// Letter i names criteria slot i in what flagged prints, in the same order as the T F D L columns
// of listing.
constexpr char kLetters[] = "TFDL";
// Milliseconds that each template change waits for the trace lock; if the lock is not had in time,
// the library still makes the change and reports that through the locked flag.
constexpr int kEditLockMs = 1000;
// run_clear reports this wait as kClearLockMs / 1000 seconds, so the message is exact only while
// it is a whole number of seconds.
constexpr int kClearLockMs = 3000;

// Collects the letters of the set flags in slot order, or "-" when none is set; flags {1,0,1,0}
// give "TD".
std::string flagged(const unsigned char *flags) {
    std::string s;
    for (int i = 0; i < XTR_NUM_CRITERIA; ++i)
        if (flags[i]) s += kLetters[i];
    return s.empty() ? "-" : s;
}

// Skips templates not in use and shows each criteria byte as '+' or '-', or as '.' for any other
// value; the pattern is taken as exactly 7 bytes (not cut at a NUL) and quoted with
// app::json_string.
std::string listing(const xtr_criteria_info &c) {
    std::string t = "INDEX  PATTERN    PID        TID        T F D L\n";
    for (const auto &tp : c.templates) {
        if (!tp.in_use) continue;
        std::string crit;
        for (int i = 0; i < XTR_NUM_CRITERIA; ++i) {
            const char b = tp.criteria[i];
            crit += b == '+' || b == '-' ? b : '.';
            if (i + 1 < XTR_NUM_CRITERIA) crit += ' ';
        }
        t += fmt::format("{:<6} {:<10} {:<10} {:<10} {}\n", tp.index,
                         app::json_string(std::string_view(tp.pattern, 7)), (int64_t)tp.pid,
                         (int64_t)tp.tid, crit);
    }
    t += fmt::format("trace_all {}, trace_none {}, active {}\n", flagged(c.trace_all),
                     flagged(c.trace_none), c.active);
    return t;
}

// The listing is built whole and written with one flush; this always returns kDone.
int print_list(const xtr_attachment &a) {
    xtr_criteria_info c;
    xtr_criteria_read(&a, &c);
    Out out;
    out.buf = listing(c);
    out.flush();
    return kDone;
}

/* Attach for writing, make the change, rebuild (inside the library), list. */
template <class Change>
int edit(Change change) {
    xtr_attachment a;
    // An attach failure has already been printed, and its exit value is passed on.
    if (int rc = attach(a, XTR_ATTACH_WRITE)) return rc;
    int locked = 0;
    const int rc = change(a, &locked);
    if (rc != XTR_READ_OK) return failed(rc, "criteria");
    // A change made without the lock still counts as done: it only draws a warning naming the
    // lock's owner, and the exit value comes from the listing.
    if (!locked)
        error(fmt::format("the trace lock could not be had ({}); the criteria were changed "
                          "without it",
                          lock_owner(a)));
    // The list printed after the change shows the state the rebuild left.
    const int shown = print_list(a);
    xtr_detach(&a);
    return shown;
}

}  // namespace

int run_criteria_list() {
    xtr_attachment a;
    if (int rc = attach(a, XTR_ATTACH_READ)) return rc;
    const int rc = print_list(a);
    xtr_detach(&a);
    return rc;
}

int run_criteria_set(const TemplateOptions &t) {
    return edit([&](xtr_attachment &a, int *locked) {
        return xtr_criteria_set(&a, t.index, t.pattern.c_str(), t.include.c_str(),
                                t.exclude.c_str(), t.pid, t.tid, kEditLockMs, locked);
    });
}

int run_criteria_clear(int index) {
    return edit([&](xtr_attachment &a, int *locked) {
        return xtr_criteria_clear(&a, index, kEditLockMs, locked);
    });
}

int run_criteria_reset() {
    return edit([&](xtr_attachment &a, int *locked) {
        return xtr_criteria_reset(&a, kEditLockMs, locked);
    });
}

int run_clear(int ring) {
    xtr_attachment a;
    if (int rc = attach(a, XTR_ATTACH_WRITE)) return rc;
    char why[XTR_PROBLEM_LEN];
    // The ring is checked before anything is changed, so a ring refused here is left as it was and
    // the exit value is kNotTrace.
    if (xtr_ring_check(&a, ring, why) != XTR_READ_OK) {
        error(fmt::format("clear {}: {}; nothing was cleared", ring, why));
        return kNotTrace;
    }
    const int rc = xtr_ring_clear(&a, ring, kClearLockMs);
    // A lock not had within kClearLockMs is reported with its owner and also gives kNotTrace,
    // unlike other library failures, which go through failed.
    if (rc == XTR_READ_BUSY) {
        error(fmt::format("the trace lock, held by {}, was not released within {} s; ring {} was "
                          "not cleared",
                          lock_owner(a), kClearLockMs / 1000, ring));
        return kNotTrace;
    }
    if (rc != XTR_READ_OK) return failed(rc, fmt::format("clear {}", ring));
    xtr_detach(&a);
    return kDone;
}

}  // namespace xtrctl
