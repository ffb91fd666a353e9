/*
 * status.cpp - `xtrctl status`: the block's state as stored, read without
 * taking the trace lock, and what is wrong with it.  The JSON form's keys are
 * an interface (see xtrctl(1)); the problems it finds go to standard error
 * as warnings there, and into the report in the text form.
 */
#include <fmt/core.h>

#include "commands.h"
#include "common.h"
#include "json_text.h"
#include "term.h"
#include "time_arg.h"

namespace xtrctl {

namespace {

// Letter for criteria index i, shared by the text and JSON forms; every loop below reads it only
// at indexes under XTR_NUM_CRITERIA.
constexpr char kLetters[] = "TFDL";

// Concatenates, in index order, the letters whose flag byte is nonzero. Flags {1,0,1,0} give "TD".
// All zeros give "-", so the text column is never blank.
std::string letters(const unsigned char *flags) {
    std::string s;
    for (int i = 0; i < XTR_NUM_CRITERIA; ++i)
        if (flags[i]) s += kLetters[i];
    return s.empty() ? "-" : s;
}

// Only '+' and '-' become JSON strings; any other byte, including zero for an unset letter,
// becomes null.
std::string criterion_json(char c) {
    return c == '+' ? "\"+\"" : c == '-' ? "\"-\"" : "null";
}

// Unlike letters(), every letter appears as a key with its byte as a number, e.g.
// {"T":1,"F":0,...}. The comma is written before every key but the first.
std::string flags_json(const unsigned char *flags) {
    std::string s = "{";
    for (int i = 0; i < XTR_NUM_CRITERIA; ++i)
        s += fmt::format("{}\"{}\":{}", i ? "," : "", kLetters[i], (unsigned)flags[i]);
    return s + "}";
}

// Takes an explicit length, so the bytes need not be NUL-terminated; escaping follows
// app::json_string.
std::string quoted(const char *bytes, size_t n) { return app::json_string(std::string_view(bytes, n)); }

// Yields object members without braces, so the caller can put "id" in front of them inside the
// same object.
std::string ring_json(const xtr_ring_status &r) {
    return fmt::format("\"begin\":{},\"end\":{},\"entries\":{},\"bytes\":{},\"capacity\":{}",
                       r.begin, r.end, r.entries, r.bytes, r.capacity);
}

// Builds the whole report as one JSON object ending in a newline. In these fmt strings, doubled
// braces are literal braces.
std::string status_json(const xtr_status &s) {
    std::string j = fmt::format(
        "{{\"present\":true,\"key\":{},\"shmid\":{},\"size\":{},\"attached\":{},\"initialized\":{},",
        (unsigned)XTR_SHM_KEY, s.shmid, s.size, s.attached, s.initialized);
    // Only the main ring has oldest, count and lost, so it is written out here rather than through
    // ring_json.
    j += fmt::format("\"main\":{{\"begin\":{},\"end\":{},\"oldest\":{},\"count\":{},\"lost\":{},"
                     "\"entries\":{},\"bytes\":{},\"capacity\":{}}},",
                     s.main.begin, s.main.end, s.oldest, s.count, s.lost, s.main.entries,
                     s.main.bytes, s.main.capacity);
    j += "\"components\":[";
    for (int i = 0; i < XTR_NUM_COMPONENT_BUFFERS; ++i)
        j += fmt::format("{}{{\"id\":{},{}}}", i ? "," : "", s.components[i].ring,
                         ring_json(s.components[i]));
    j += fmt::format("],\"lock\":{{\"word\":{},\"state\":\"{}\",\"owner_pid\":{},\"owner_tid\":{},"
                     "\"owner_state\":\"{}\",\"recovery_claimed\":{}}},",
                     s.lock_word, xtr_lock_state_name(s.lock_state), (int64_t)s.owner_pid,
                     (int64_t)s.owner_tid, xtr_process_state_name(s.owner_state), s.recovery_claim);
    j += fmt::format("\"consumer\":{{\"pid\":{},\"state\":\"{}\",\"cont\":{},\"cont_running\":{},"
                     "\"priority\":{}}},",
                     s.consumer_pid, xtr_process_state_name(s.consumer_state), s.cont,
                     s.cont_running, s.priority);
    // A negative semaphore value stands for "unknown" and is written as null, not as a number.
    j += fmt::format("\"memory_trace\":{},\"event_semaphore\":{{\"id\":{},\"value\":{}}},",
                     s.memory_trace, s.event_sem_id,
                     s.event_sem_value < 0 ? std::string("null") : std::to_string(s.event_sem_value));
    j += "\"criteria\":{\"templates\":[";
    bool first = true;
    // Slots not in use are skipped, so `first`, not the loop position, decides whether a comma is
    // needed.
    for (const auto &t : s.criteria.templates) {
        if (!t.in_use) continue;
        j += fmt::format("{}{{\"index\":{},\"pattern\":{},\"pid\":{},\"tid\":{}", first ? "" : ",",
                         t.index, quoted(t.pattern, 7), (int64_t)t.pid, (int64_t)t.tid);
        for (int i = 0; i < XTR_NUM_CRITERIA; ++i)
            j += fmt::format(",\"{}\":{}", kLetters[i], criterion_json(t.criteria[i]));
        j += "}";
        first = false;
    }
    // Closes the templates array, the criteria object and the outer object: "}}}}" in the format
    // string yields "}}".
    j += fmt::format("],\"trace_all\":{},\"trace_none\":{},\"active\":{}}}}}\n",
                     flags_json(s.criteria.trace_all), flags_json(s.criteria.trace_none),
                     s.criteria.active);
    return j;
}

std::string ring_text(const char *name, const xtr_ring_status &r) {
    return fmt::format("{:<16}begin {}, end {}; {} entries, {} of {} bytes\n", name, r.begin, r.end,
                       r.entries, r.bytes, r.capacity);
}

// When colour is off, the escape strings are empty, so the same format strings serve both terminal
// and plain output.
std::string status_text(const xtr_status &s, bool colour) {
    const char *bold = colour ? "\x1b[1m" : "", *red = colour ? "\x1b[1;31m" : "",
               *plain = colour ? "\x1b[0m" : "";
    // s.attached arrives with xtrctl already subtracted. Exactly 1 gives "process", any other
    // count "processes".
    std::string t = fmt::format("{}Trace block{}     key {:#x}, id {}, {} bytes, {} other process{} "
                                "attached, created {}\n",
                                bold, plain, (unsigned)XTR_SHM_KEY, s.shmid, s.size, s.attached,
                                s.attached == 1 ? "" : "es", app::iso_time(s.changed, 0, false));
    t += fmt::format("{:<16}{}\n", "Initialized", s.initialized);
    t += fmt::format("{:<16}begin {}, end {}, oldest {}, count {}, lost {}; {} entries, {} of {} "
                     "bytes\n",
                     "Main ring", s.main.begin, s.main.end, s.oldest, s.count, s.lost,
                     s.main.entries, s.main.bytes, s.main.capacity);
    // The two component rings get fixed labels by array position; the ring id stored in each entry
    // is not used here.
    t += ring_text("Ring 98", s.components[0]);
    t += ring_text("Ring 99", s.components[1]);
    t += fmt::format("{:<16}{} (word {}), last owner process {} thread {} ({}), recovery claim {}\n",
                     "Lock", xtr_lock_state_name(s.lock_state), s.lock_word, (int64_t)s.owner_pid,
                     (int64_t)s.owner_tid, xtr_process_state_name(s.owner_state), s.recovery_claim);
    // A consumer pid of 0 prints "none". In either case the line is finished by the shared tail
    // that follows.
    if (s.consumer_pid == 0)
        t += fmt::format("{:<16}none", "Consumer");
    else
        t += fmt::format("{:<16}process {} ({})", "Consumer", s.consumer_pid,
                         xtr_process_state_name(s.consumer_state));
    t += fmt::format(", cont {}, cont_running {}, priority {}\n", s.cont, s.cont_running, s.priority);
    t += fmt::format("{:<16}{} ({})\n", "Memory trace", s.memory_trace ? "on" : "off", s.memory_trace);
    t += fmt::format("{:<16}id {}, value {}\n", "Event semaphore", s.event_sem_id,
                     s.event_sem_value < 0 ? std::string("unknown") : std::to_string(s.event_sem_value));
    t += fmt::format("{:<16}active {}, trace_all {}, trace_none {}\n", "Criteria", s.criteria.active,
                     letters(s.criteria.trace_all), letters(s.criteria.trace_none));
    for (const auto &tp : s.criteria.templates) {
        if (!tp.in_use) continue;
        std::string crit;
        // Only letters set to '+' or '-' are listed. With none, " no letters" follows the comma
        // instead.
        for (int i = 0; i < XTR_NUM_CRITERIA; ++i)
            if (tp.criteria[i] == '+' || tp.criteria[i] == '-')
                crit += fmt::format(" {}{}", kLetters[i], tp.criteria[i]);
        t += fmt::format("  template {}: pattern {}, pid {}, tid {},{}\n", tp.index,
                         quoted(tp.pattern, 7), (int64_t)tp.pid, (int64_t)tp.tid,
                         crit.empty() ? " no letters" : crit);
    }
    // With no problems the line reads "none". Otherwise a red heading is followed by one indented
    // line per problem.
    if (s.nproblems == 0) {
        t += fmt::format("{:<16}none\n", "Problems");
    } else {
        t += fmt::format("{}Problems{}\n", red, plain);
        for (int i = 0; i < s.nproblems; ++i) t += fmt::format("  {}\n", s.problems[i]);
    }
    return t;
}

}  // namespace

// When attaching fails, attach's code is returned. With JSON and no block, {"present":false,...}
// is still printed first, so a reader of standard output always gets an object.
int run_status(bool json) {
    xtr_attachment a;
    if (int rc = attach(a, XTR_ATTACH_READ)) {
        if (rc == kNoBlock && json) {
            Out out;
            out.buf = fmt::format("{{\"present\":false,\"key\":{}}}\n", (unsigned)XTR_SHM_KEY);
            out.flush();
        }
        return rc;
    }
    xtr_status st;
    const int rc = xtr_status_read(&a, &st);
    if (rc != XTR_READ_OK) return failed(rc, "status");
    // xtrctl itself is attached while it looks; it is not counted.
    if (st.attached > 0) st.attached--;
    Out out;
    if (json) {
        out.buf = status_json(st);
        // In JSON form the problems go to standard error as warnings, keeping standard output a
        // single object.
        for (int i = 0; i < st.nproblems; ++i) error(std::string("warning: ") + st.problems[i]);
    } else {
        out.buf = status_text(st, app::colour_wanted(1));
    }
    out.flush();
    // Detaching comes after the flush, once nothing more is read from the block.
    xtr_detach(&a);
    return kDone;
}

}  // namespace xtrctl
