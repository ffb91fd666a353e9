/*
 * render.h - how xtrctl selects and prints trace entries: the filters of show
 * and follow, and the three output forms.
 *
 *   line  exactly the line the library's fetch produces,
 *         "%010lu.%06lu %08lX:%08lX %s" (seconds and microseconds cut to 10
 *         and 6 digits, the low 32 bits of pid and tid);
 *   iso   the same with the time as ISO 8601 with microseconds, local offset
 *         (or UTC with --utc);
 *   json  JSON Lines, one object per entry: timestamp, time, usecs, pid, tid,
 *         component, level, message, ring, host, in that order.  Text is
 *         escaped by the commands' one rule (json_text.h): valid UTF-8 passes,
 *         control characters are escaped, any other byte becomes \u00XX.
 *
 * show also writes a whole selection as one document for timeline viewers
 * (-o trace-event, trace_event.h); that form is not a per-line renderer.
 *
 * The renderer appends to a std::string; digits and the per-second time
 * prefix are produced by hand and cached, because follow prints a million
 * lines a second.
 */
#ifndef XTRCTL_RENDER_H
#define XTRCTL_RENDER_H

#include <regex.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "reader.h"
#include "time_arg.h"

namespace xtrctl {

enum class Format { Line, Iso, Json, TraceEvent };

struct Filters {
    std::vector<uint32_t> pids, tids;
    std::vector<std::string> components;
    std::string levels;
    bool has_since = false, has_until = false;
    app::usec_t since = 0, until = 0;
    std::shared_ptr<regex_t> grep;  // compiled --grep, or null
    std::string grep_pattern;       // --grep as given, for documents that name their filters

    bool any() const;
    bool wants(const xtr_record &r) const;
};

class Renderer {
public:
    Renderer(Format f, bool utc, bool colour, std::string ring_name, std::string host);
    void entry(std::string &out, const xtr_record &r);
    /* JSON Lines' in-band report of lines lost before the next ones. */
    void lost(std::string &out, uint64_t n);
    Format format() const { return format_; }

private:
    void time_prefix(std::string &out, uint64_t sec, uint64_t usec, bool utc);
    Format format_;
    bool utc_, colour_;
    // Text read from the block goes to a terminal only in its shown form
    // (control bytes as \xNN): any local user may have written it.
    bool terminal_;
    std::string ring_, host_json_, ring_json_;
    int64_t cached_sec_[2] = {-1, -1};
    std::string cached_prefix_[2];
    // Consecutive lines mostly share their writer and second: the rendered
    // identities and seconds are kept for the next line.
    bool ids_valid_ = false, time_valid_ = false;
    uint64_t ids_key_ = 0, time_key_ = 0;
    std::string ids_text_, time_text_;
};

/* v in decimal, appended to out. */
void put_decimal(std::string &out, uint64_t v);

/* A line's "level" (its criteria letter, or null) and "message" members, as
 * every JSON form of a line carries them. */
void put_level_and_message(std::string &out, std::string_view text);

/* The host name, as JSON output names it. */
std::string host_name();

}  // namespace xtrctl

#endif
