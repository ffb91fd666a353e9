/*
 * show.cpp - `xtrctl show`: one ring's entries, oldest first, the last N
 * that pass the filters.  The ring is copied under the trace lock (waited for
 * at most a second: a command that only looks must not hang behind a stuck
 * lock) and printed from the copy; without the lock it is read as it stands,
 * and standard error says so.  Damage is reported, never repaired.  With
 * -o trace-event the selection is written as one document (trace_event.h).
 */
#include <fmt/core.h>

#include "commands.h"
#include "common.h"
#include "term.h"
#include "trace_event.h"

namespace xtrctl {

namespace {

constexpr int kLookLockMs = 1000;

void say_unlocked(const xtr_attachment &a, const xtr_snapshot &s) {
    switch (s.lock_result) {
        case XTR_READ_BUSY:
            error(fmt::format("the trace lock has been held by {} for over a second; reading "
                              "without it (lines may be torn)",
                              lock_owner(a)));
            break;
        case XTR_READ_NOT_TRACE:
            error(fmt::format("the trace lock word is corrupt ({}); reading without the lock",
                              a.hdr->semXtr.iSem));
            break;
        case XTR_READ_DENIED:
            error("no write access to the trace block; reading without the lock");
            break;
        default:
            error("reading without the trace lock (interrupted)");
            break;
    }
}

}  // namespace

std::string ring_name(int ring) { return ring == XTR_RING_MAIN ? "main" : std::to_string(ring); }

std::string lock_owner(const xtr_attachment &a) {
    const uint64_t pid = a.hdr->semXtr.ulOwningPID, tid = a.hdr->semXtr.ulOwningTID;
    return fmt::format("process {} thread {} ({})", (int64_t)pid, (int64_t)tid,
                       xtr_process_state_name(xtr_process_state(pid, tid)));
}

void warn_damage(const xtr_snapshot &s) {
    char problems[8][XTR_PROBLEM_LEN];
    const int n = xtr_snapshot_problems(&s, problems, 8);
    for (int i = 0; i < n; ++i) error(std::string("warning: ") + problems[i]);
}

std::vector<const xtr_record *> select_last(const xtr_snapshot &s, const Filters &f,
                                            int64_t lines) {
    std::vector<const xtr_record *> out;
    if (lines == 0) return out;
    const bool filtered = f.any();
    for (uint32_t i = 0; i < s.n; ++i)
        if (!filtered || f.wants(s.records[i])) out.push_back(&s.records[i]);
    if (lines > 0 && out.size() > (uint64_t)lines) out.erase(out.begin(), out.end() - lines);
    return out;
}

int run_show(const ViewOptions &o) {
    xtr_attachment a;
    if (int rc = attach(a, XTR_ATTACH_PREFER_WRITE)) return rc;
    xtr_snapshot s;
    const int rc = xtr_snapshot_take(&a, o.ring, kLookLockMs, &s);
    if (rc != XTR_READ_OK) {
        if (rc == XTR_READ_NOT_TRACE) {
            warn_damage(s);
            error(fmt::format("ring {} cannot be read", ring_name(o.ring)));
            return kNotTrace;
        }
        return failed(rc, "show");
    }
    if (!s.locked) say_unlocked(a, s);
    warn_damage(s);

    Out out;
    if (o.format == Format::TraceEvent) {
        write_trace_events(out, select_last(s, o.filters, o.lines),
                           DocumentInfo{host_name(), ring_name(o.ring), &o.filters, o.lines});
    } else {
        Renderer render(o.format, o.utc, app::colour_wanted(1), ring_name(o.ring),
                        o.format == Format::Json ? host_name() : "");
        for (const xtr_record *r : select_last(s, o.filters, o.lines)) {
            render.entry(out.buf, *r);
            if (out.buf.size() >= (1u << 16) && !out.flush()) break;
        }
        out.flush();
    }
    xtr_snapshot_free(&s);
    xtr_detach(&a);
    if (out.broken() && out.error_number() != EPIPE) {
        error(fmt::format("cannot write the output: {}", strerror(out.error_number())));
        return kNoBlock;
    }
    return kDone;
}

}  // namespace xtrctl
