/*
 * render.cpp - filters and output forms of xtrctl (see render.h).
 */
#include "render.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "json_text.h"
#include "terminal_text.h"

namespace xtrctl {

namespace {

// Times past the year 9999 come only from damaged entries; they are shown
// as that year's last second rather than overflowing the ISO form.
constexpr uint64_t kLastSecond = 253402300799ULL;
// time_prefix writes the six microsecond digits at this offset in the text app::iso_time returns,
// right after the date, the time and the dot.
constexpr size_t kUsecAt = 20;  // "YYYY-MM-DDTHH:MM:SS." precedes the digits

const char kHex[] = "0123456789ABCDEF";

// Writes exactly width digits, with leading zeros, and drops digits above them: 42 at width 6
// gives "000042", and width must not pass 24.
void put_fixed(std::string &out, uint64_t v, int width) {
    char d[24];
    for (int i = width - 1; i >= 0; --i) {
        d[i] = (char)('0' + v % 10);
        v /= 10;
    }
    out.append(d, (size_t)width);
}

// Writes eight upper-case hex digits, filled from the lowest nibble at the right.
void put_hex8(std::string &out, uint32_t v) {
    char d[8];
    for (int i = 7; i >= 0; --i) {
        d[i] = kHex[v & 15];
        v >>= 4;
    }
    out.append(d, 8);
}

std::string_view text_of(const xtr_record &r) { return {r.text, r.text_length}; }

}  // namespace

// The text of each two-digit value 00 to 99; value p starts at offset 2p.
const char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Fills from the end, two digits per step: 12345 gives "45", then "23", then a single "1", for
// "12345", while 0 gives "0"; 24 bytes hold the 20 digits of the largest uint64_t.
void put_decimal(std::string &out, uint64_t v) {
    char d[24];
    int i = 24;
    while (v >= 100) {
        const unsigned p = (unsigned)(v % 100) * 2;
        v /= 100;
        d[--i] = kPairs[p + 1];
        d[--i] = kPairs[p];
    }
    if (v >= 10) {
        d[--i] = kPairs[v * 2 + 1];
        d[--i] = kPairs[v * 2];
    } else {
        d[--i] = (char)('0' + v);
    }
    out.append(d + i, (size_t)(24 - i));
}

// The level is the eighth character, the one after the 7-character component code; text of 7
// characters or fewer gets a null level.
void put_level_and_message(std::string &out, std::string_view text) {
    out += "\"level\":";
    if (text.size() > 7)
        app::json_append_string(out, text.substr(7, 1));
    else
        out += "null";
    out += ",\"message\":";
    app::json_append_string(out, text);
}

bool Filters::any() const {
    return !pids.empty() || !tids.empty() || !components.empty() || !levels.empty() ||
           has_since || has_until || grep;
}

// A record must pass every filter that is set, while within a list any one entry is enough; text
// shorter than 8 characters fails any --level filter.
bool Filters::wants(const xtr_record &r) const {
    if (!pids.empty() && std::find(pids.begin(), pids.end(), (uint32_t)r.pid) == pids.end())
        return false;
    if (!tids.empty() && std::find(tids.begin(), tids.end(), (uint32_t)r.tid) == tids.end())
        return false;
    const std::string_view text = text_of(r);
    if (!components.empty()) {
        const std::string_view code = text.substr(0, 7);
        bool hit = false;
        for (const auto &c : components) hit = hit || code.substr(0, c.size()) == c;
        if (!hit) return false;
    }
    if (!levels.empty() && (text.size() < 8 || levels.find(text[7]) == std::string::npos))
        return false;
    if (has_since || has_until) {
        // In microseconds, saturating: damaged times must not wrap around.
        const uint64_t sec = std::min<uint64_t>(r.time, kLastSecond);
        const int64_t t = (int64_t)sec * 1000000 + (int64_t)(r.usecs % 1000000);
        if (has_since && t < since) return false;
        if (has_until && t > until) return false;
    }
    if (grep) {
        regmatch_t m;
        m.rm_so = 0;
        // REG_STARTEND bounds the match by rm_so and rm_eo instead of a terminating NUL, so the
        // record's text is matched in place at exactly text_length bytes.
        m.rm_eo = (regoff_t)r.text_length;
        if (regexec(grep.get(), r.text, 1, &m, REG_STARTEND) != 0) return false;
    }
    return true;
}

// Colour and the terminal check are both turned off for JSON; terminal_ depends only on whether
// descriptor 1 is a terminal.
Renderer::Renderer(Format f, bool utc, bool colour, std::string ring_name, std::string host)
    : format_(f),
      utc_(utc),
      colour_(colour && f != Format::Json),
      terminal_(f != Format::Json && isatty(1)),
      ring_(std::move(ring_name)) {
    host_json_ = app::json_string(host);
    ring_json_ = app::json_string(ring_);
}

// The ISO time of sec.usec; the text of each second is made once by
// app::iso_time and only its six microsecond digits are replaced.
void Renderer::time_prefix(std::string &out, uint64_t sec, uint64_t usec, bool utc) {
    // A separate cached prefix is kept for UTC (k = 1) and local time (k = 0), and each is rebuilt
    // only when the second changes.
    const int64_t s = (int64_t)std::min(sec, kLastSecond);
    const int k = utc ? 1 : 0;
    if (cached_sec_[k] != s) {
        cached_prefix_[k] = app::iso_time(s, 0, utc);
        cached_sec_[k] = s;
    }
    const size_t at = out.size();
    out += cached_prefix_[k];
    char *d = &out[at + kUsecAt];
    uint64_t u = usec % 1000000;
    for (int i = 5; i >= 0; --i) {
        d[i] = (char)('0' + u % 10);
        u /= 10;
    }
}

// JSON timestamps are always UTC; the "time" text and the pid, tid and component fragment are kept
// between calls and rebuilt only when they differ from the previous record's.
void Renderer::entry(std::string &out, const xtr_record &r) {
    const std::string_view text = text_of(r);
    if (format_ == Format::Json) {
        out += "{\"timestamp\":\"";
        time_prefix(out, r.time, r.usecs, true);
        out += "\",\"time\":";
        if (!time_valid_ || time_key_ != r.time) {
            time_text_.clear();
            put_decimal(time_text_, r.time);
            time_key_ = r.time;
            time_valid_ = true;
        }
        out += time_text_;
        out += ",\"usecs\":";
        put_decimal(out, r.usecs);
        const uint64_t ids = (uint64_t)(uint32_t)r.pid << 32 | (uint32_t)r.tid;
        if (!ids_valid_ || ids_key_ != ids) {
            ids_text_ = ",\"pid\":";
            put_decimal(ids_text_, (uint32_t)r.pid);
            ids_text_ += ",\"tid\":";
            put_decimal(ids_text_, (uint32_t)r.tid);
            ids_text_ += ",\"component\":";
            ids_key_ = ids;
            ids_valid_ = true;
        }
        out += ids_text_;
        app::json_append_string(out, text.substr(0, 7));
        out += ',';
        put_level_and_message(out, text);
        out += ",\"ring\":";
        out += ring_json_;
        out += ",\"host\":";
        out += host_json_;
        out += "}\n";
        return;
    }
    if (colour_) out += "\x1b[2m";
    if (format_ == Format::Iso) {
        time_prefix(out, r.time, r.usecs, utc_);
    } else {
        // The line form shows the seconds modulo 10^10 as ten zero-padded digits, then six
        // microsecond digits.
        put_fixed(out, r.time % 10000000000ULL, 10);
        out += '.';
        put_fixed(out, r.usecs % 1000000, 6);
    }
    const uint64_t ids = (uint64_t)(uint32_t)r.pid << 32 | (uint32_t)r.tid;
    if (!ids_valid_ || ids_key_ != ids) {
        ids_text_ = " ";
        put_hex8(ids_text_, (uint32_t)r.pid);
        ids_text_ += ':';
        put_hex8(ids_text_, (uint32_t)r.tid);
        ids_text_ += ' ';
        ids_key_ = ids;
        ids_valid_ = true;
    }
    out += ids_text_;
    // Only with colour is the text of a record whose level letter is 'F' shown in bold red; the
    // reset code after the text is added only in that case.
    const bool failure = colour_ && text.size() > 7 && text[7] == 'F';
    if (colour_) out += failure ? "\x1b[0m\x1b[1;31m" : "\x1b[0m";
    // Text that app::terminal_safe refuses goes through app::append_shown only when output is a
    // terminal; otherwise the bytes are copied as they are.
    if (terminal_ && !app::terminal_safe(text))
        app::append_shown(out, text);
    else
        out.append(text.data(), text.size());
    if (failure) out += "\x1b[0m";
    out += '\n';
}

// A JSON record of n lost lines, stamped with the current time in UTC.
void Renderer::lost(std::string &out, uint64_t n) {
    out += "{\"lost\":";
    put_decimal(out, n);
    out += ",\"timestamp\":\"";
    const app::usec_t now = app::now_usec();
    time_prefix(out, (uint64_t)(now / 1000000), (uint64_t)(now % 1000000), true);
    out += "\",\"ring\":";
    out += ring_json_;
    out += "}\n";
}

// The buffer is zeroed and gethostname is given one byte less than its size, so the name always
// ends in a NUL; the result is empty if the call fails.
std::string host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return std::string(buf, strnlen(buf, sizeof buf));
}

}  // namespace xtrctl
