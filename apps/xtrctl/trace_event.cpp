/*
 * trace_event.cpp - a selection of trace entries as one Trace Event Format
 * document (see trace_event.h), so that an engineer can look at a
 * submission across its processes, nested by function, instead of reading
 * lines.
 *
 * Trace lines already carry what a timeline needs: a stamp to the
 * microsecond, the process and thread, and by the system's convention the
 * entry and exit of a function, "-> NAME(...)" and "<- NAME ..." right after
 * the component code, criteria letter and colon.  So each entry becomes one
 * event on its thread (pid, tid):
 *
 *   - an entry line opens a slice ("ph":"B"), an exit line closes one
 *     ("ph":"E"); the slice's name is the word after the arrow, cut at the
 *     first '(', blank or colon;
 *   - every other line is an instant event ("ph":"i", "s":"t") named by its
 *     text;
 *   - each carries its component code as "cat" ("HEAPI__,F" for lines of
 *     level F, so a viewer can filter failures) and, in "args", the level
 *     letter and the whole text as -o json gives them.
 *
 * The ring keeps only its newest lines, and the filters may drop some, so a
 * selection seldom pairs up by itself.  The document holds these invariants
 * whatever the ring holds:
 *
 *   - after the metadata events (process and thread names), events are in
 *     time order, ring order for equal stamps: the records are sorted before
 *     they are paired, so pairing and output agree even where a thread's
 *     stamps step back;
 *   - on each thread every "E" closes the innermost open "B" (viewers pair
 *     them that way): an exit closes the innermost open slice of its name,
 *     after closing the slices opened inside it, whose own exits are missing
 *     ("args":{"unfinished":true}); an exit with no open slice of its name
 *     becomes the instant event "<- NAME (entry not in the ring)";
 *   - slices still open at the end close at their thread's last stamp,
 *     marked unfinished;
 *   - all text passes the commands' one JSON rule (json_text.h), so the
 *     document is valid UTF-8 whatever bytes the ring holds.
 */
#include "trace_event.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "json_text.h"
#include "time_arg.h"

namespace xtrctl {

namespace {

// Times past the year 9999 come only from damaged entries (as in render.cpp).
constexpr uint64_t kLastSecond = 253402300799ULL;
constexpr size_t kNameMax = 80;        // event names are cut to about this many bytes
constexpr uint64_t kStartSlack = 2000000;  // boot time and trace stamps disagree by up to this

enum Kind : uint8_t { kLine, kUnfinished, kOrphanExit };

struct Event {
    const xtr_record *r;  // the line; for an unfinished close, the slice's entry line
    uint64_t ts;
    std::string_view name;
    char ph;  // 'B', 'E' or 'i'
    Kind kind;
};

struct Thread {
    uint32_t pid, tid;
    uint64_t first_ts = 0, last_ts = 0;
    size_t last = 0;             // index of its last event
    std::vector<size_t> open;    // its open slices' B events, outermost first
    // How many open slices bear each name: an exit without one is known at
    // once, and one with one pops what it scans, so pairing stays linear
    // however a hostile ring nests.
    std::unordered_map<std::string_view, uint32_t> open_names;
};

uint64_t stamp(const xtr_record &r) {
    return std::min<uint64_t>(r.time, kLastSecond) * 1000000 + r.usecs % 1000000;
}

/* s cut to at most max bytes, never inside a UTF-8 sequence. */
std::string_view cut(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t at = 0;
    while (at < max) {
        const size_t n = std::max<size_t>(1, app::utf8_sequence_length(s.substr(at)));
        if (at + n > max) break;
        at += n;
    }
    return s.substr(0, at);
}

/* 'B' for a function's entry line, 'E' for its exit, 0 for any other line;
 * *name is the function's name. */
char mark_of(std::string_view text, std::string_view *name) {
    if (text.size() < 9 || text[8] != ':') return 0;
    size_t at = 9;
    while (at < text.size() && text[at] == ' ') ++at;
    const std::string_view arrow = text.substr(at, 3);
    const char ph = arrow == "-> " ? 'B' : arrow == "<- " ? 'E' : 0;
    if (!ph) return 0;
    const std::string_view rest = text.substr(at + 3);
    *name = cut(rest.substr(0, rest.find_first_of("( :")), kNameMax);
    return name->empty() ? 0 : ph;
}

/* Up to cap bytes of a small file; 0 when it cannot be read. */
size_t read_small(const std::string &path, char *buf, size_t cap) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return 0;
    const size_t n = fread(buf, 1, cap, f);
    fclose(f);
    return n;
}

/* When the machine booted, in microseconds since the Epoch; 0 if unknown. */
uint64_t boot_usec() {
    FILE *f = fopen("/proc/stat", "re");
    if (!f) return 0;
    char line[256];
    unsigned long long btime = 0;
    while (fgets(line, sizeof line, f) && sscanf(line, "btime %llu", &btime) != 1) {
    }
    fclose(f);
    return (uint64_t)btime * 1000000;
}

/* The command name of the process or thread at dir (/proc/PID or
 * /proc/PID/task/TID) while it runs.  A process that started after the first
 * line it is said to have written did not write it (its ID has been reused
 * since), so it gives no name either. */
bool live_name(const std::string &dir, uint64_t first_ts, uint64_t boot, std::string *name) {
    char buf[1024];
    size_t n = read_small(dir + "/stat", buf, sizeof buf - 1);
    buf[n] = '\0';
    // The command name stands in parentheses and may hold anything; the
    // start time is the 20th field after it (the 22nd of the line).
    const char *p = n ? (const char *)memrchr(buf, ')', n) : nullptr;
    if (!p) return false;
    unsigned long long ticks = 0;
    for (int field = 2; field < 22 && p; ++field) p = strchr(p + 1, ' ');
    if (!p || sscanf(p, " %llu", &ticks) != 1) return false;
    const long hz = sysconf(_SC_CLK_TCK);
    if (boot && hz > 0 && boot + (uint64_t)ticks / (uint64_t)hz * 1000000 > first_ts + kStartSlack)
        return false;
    n = read_small(dir + "/comm", buf, sizeof buf);
    while (n && buf[n - 1] == '\n') --n;
    if (!n) return false;
    name->assign(buf, n);
    return true;
}

void put_metadata(std::string &out, const char *what, uint32_t pid, uint32_t tid,
                  const std::string &name) {
    out += "{\"name\":\"";
    out += what;
    out += "\",\"ph\":\"M\",\"pid\":";
    put_decimal(out, pid);
    out += ",\"tid\":";
    put_decimal(out, tid);
    out += ",\"args\":{\"name\":";
    app::json_append_string(out, name);
    out += "}},\n";
}

void put_names(std::string &out, const std::vector<Thread> &threads) {
    const uint64_t boot = boot_usec();
    std::string name;
    std::unordered_map<uint32_t, bool> live;  // per process: whether it still runs
    // Threads are in the order of their first line, so a process's first
    // thread carries its first stamp.
    for (const Thread &t : threads) {
        const std::string proc = "/proc/" + std::to_string(t.pid);
        auto [known, added] = live.try_emplace(t.pid, false);
        if (added) {
            known->second = live_name(proc, t.first_ts, boot, &name);
            if (!known->second) name = "pid " + std::to_string(t.pid);
            put_metadata(out, "process_name", t.pid, t.pid, name);
        }
        if (!known->second ||
            !live_name(proc + "/task/" + std::to_string(t.tid), t.first_ts, boot, &name))
            name = "tid " + std::to_string(t.tid);
        put_metadata(out, "thread_name", t.pid, t.tid, name);
    }
}

void put_event(std::string &out, const Event &e, std::string &scratch) {
    const std::string_view text(e.r->text, e.r->text_length);
    out += "{\"name\":";
    if (e.kind == kOrphanExit) {
        scratch.assign("<- ").append(e.name).append(" (entry not in the ring)");
        app::json_append_string(out, scratch);
    } else {
        app::json_append_string(out, e.name);
    }
    // The component code without its trailing blanks, and ",F" for failures.
    std::string_view code = text.substr(0, 7);
    while (!code.empty() && code.back() == ' ') code.remove_suffix(1);
    const bool failure = text.size() > 7 && text[7] == 'F';
    scratch.assign(code);
    if (failure) scratch += scratch.empty() ? "F" : ",F";
    out += ",\"cat\":";
    app::json_append_string(out, scratch);
    out += ",\"ph\":\"";
    out += e.ph;
    out += e.ph == 'i' ? "\",\"s\":\"t\",\"ts\":" : "\",\"ts\":";
    put_decimal(out, e.ts);
    out += ",\"pid\":";
    put_decimal(out, (uint32_t)e.r->pid);
    out += ",\"tid\":";
    put_decimal(out, (uint32_t)e.r->tid);
    if (e.kind == kUnfinished) {
        out += ",\"args\":{\"unfinished\":true}}";
        return;
    }
    out += ",\"args\":{";
    put_level_and_message(out, text);
    out += "}}";
}

void put_time(std::string &out, app::usec_t t) {
    const int64_t sec = t >= 0 ? t / 1000000 : -((-t + 999999) / 1000000);
    app::json_append_string(out, app::iso_time(sec, t - sec * 1000000, true));
}

/* The filters of the command line that chose the entries, as an object. */
void put_filters(std::string &out, const Filters &f) {
    bool first = true;
    auto key = [&](const char *k) {
        out += first ? "{\"" : ",\"";
        out += k;
        out += "\":";
        first = false;
    };
    for (const auto &[k, ids] : {std::pair{"pid", &f.pids}, std::pair{"tid", &f.tids}}) {
        if (ids->empty()) continue;
        key(k);
        for (size_t i = 0; i < ids->size(); ++i) {
            out += i ? ',' : '[';
            put_decimal(out, (*ids)[i]);
        }
        out += ']';
    }
    for (size_t i = 0; i < f.components.size(); ++i) {
        if (i == 0) key("component");
        out += i ? ',' : '[';
        app::json_append_string(out, f.components[i]);
        if (i + 1 == f.components.size()) out += ']';
    }
    if (!f.levels.empty()) {
        key("level");
        app::json_append_string(out, f.levels);
    }
    if (f.has_since) {
        key("since");
        put_time(out, f.since);
    }
    if (f.has_until) {
        key("until");
        put_time(out, f.until);
    }
    if (f.grep) {
        key("grep");
        app::json_append_string(out, f.grep_pattern);
    }
    out += first ? "{}" : "}";
}

}  // namespace

bool write_trace_events(Out &out, std::vector<const xtr_record *> records,
                        const DocumentInfo &info) {
    std::stable_sort(records.begin(), records.end(),
                     [](const xtr_record *a, const xtr_record *b) { return stamp(*a) < stamp(*b); });

    std::vector<Event> events;
    events.reserve(records.size());
    std::vector<Thread> threads;
    std::unordered_map<uint64_t, size_t> thread_at;
    for (const xtr_record *r : records) {
        const uint64_t ts = stamp(*r);
        const uint64_t key = (uint64_t)(uint32_t)r->pid << 32 | (uint32_t)r->tid;
        auto [slot, added] = thread_at.try_emplace(key, threads.size());
        if (added) threads.push_back(Thread{(uint32_t)r->pid, (uint32_t)r->tid, ts, ts, 0, {}, {}});
        Thread &t = threads[slot->second];
        const std::string_view text(r->text, r->text_length);
        std::string_view name;
        const char ph = mark_of(text, &name);
        if (ph == 'B') {
            t.open.push_back(events.size());
            t.open_names[name]++;
            events.push_back(Event{r, ts, name, 'B', kLine});
        } else if (ph == 'E' && t.open_names[name] == 0) {
            events.push_back(Event{r, ts, name, 'i', kOrphanExit});
        } else if (ph == 'E') {
            for (;;) {
                const Event b = events[t.open.back()];
                t.open.pop_back();
                t.open_names[b.name]--;
                if (b.name == name) break;
                events.push_back(Event{b.r, ts, b.name, 'E', kUnfinished});
            }
            events.push_back(Event{r, ts, name, 'E', kLine});
        } else {
            events.push_back(Event{r, ts, cut(text, kNameMax), 'i', kLine});
        }
        t.last = events.size() - 1;
        t.last_ts = ts;
    }

    // Slices left open close after their thread's last event, innermost
    // first; that keeps time order, since later events have later stamps.
    std::vector<std::pair<size_t, Event>> closes;
    for (const Thread &t : threads)
        for (size_t j = t.open.size(); j > 0; --j) {
            const Event &b = events[t.open[j - 1]];
            closes.push_back({t.last, Event{b.r, t.last_ts, b.name, 'E', kUnfinished}});
        }
    std::stable_sort(closes.begin(), closes.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });

    out.buf += "{\"traceEvents\":[\n";
    put_names(out.buf, threads);
    std::string scratch;
    size_t c = 0;
    bool first = true;
    auto emit = [&](const Event &e) {
        if (!first) out.buf += ",\n";
        first = false;
        put_event(out.buf, e, scratch);
    };
    for (size_t i = 0; i < events.size(); ++i) {
        emit(events[i]);
        for (; c < closes.size() && closes[c].first == i; ++c) emit(closes[c].second);
        if (out.buf.size() >= (1u << 16) && !out.flush()) return false;
    }
    out.buf += "\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"host\":";
    app::json_append_string(out.buf, info.host);
    out.buf += ",\"ring\":";
    app::json_append_string(out.buf, info.ring);
    out.buf += ",\"filters\":";
    put_filters(out.buf, info.filters ? *info.filters : Filters{});
    out.buf += ",\"lines\":";
    if (info.lines < 0)
        out.buf += "\"all\"";
    else
        put_decimal(out.buf, (uint64_t)info.lines);
    out.buf += ",\"entries\":";
    put_decimal(out.buf, records.size());
    out.buf += "}}\n";
    return out.flush();
}

}  // namespace xtrctl
