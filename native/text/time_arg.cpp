/*
 * time_arg.cpp - reading TIME arguments and printing ISO 8601 times (the
 * forms are listed in time_arg.h).
 *
 * Every number read is bounded before it is scaled, so no input can make the
 * arithmetic overflow; dates are checked field by field (2026-02-30 is an
 * error, not March 2nd).
 */
#include "time_arg.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <cctype>

namespace app {

namespace {

// Microseconds per second; every time value in this file is a usec_t count of microseconds since
// the Epoch.
constexpr usec_t kSec = 1000000;

struct Cursor {
    std::string_view s;
    size_t i = 0;
    bool done() const { return i >= s.size(); }
    // Returning '\0' at the end lets eat() and the digit tests fail cleanly without indexing past
    // the view.
    char peek() const { return done() ? '\0' : s[i]; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i;
        return true;
    }
    void blanks() {
        while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    /* Exactly n digits. */
    bool digits(int n, int *out) {
        // Exactly n digits or failure: digits(2) on "7-" fails after consuming the 7, and every
        // caller then rejects the whole input.
        int v = 0;
        for (int k = 0; k < n; ++k) {
            if (done() || !isdigit((unsigned char)s[i])) return false;
            v = v * 10 + (s[i++] - '0');
        }
        *out = v;
        return true;
    }
    /* One to max_digits digits. */
    bool number(int max_digits, int64_t *out) {
        int64_t v = 0;
        int n = 0;
        while (!done() && isdigit((unsigned char)s[i])) {
            // The digit cap bounds the value before it is scaled: with 12 digits for @SECONDS, v <
            // 10^12, so v * kSec < 10^18 fits in int64_t.
            if (++n > max_digits) return false;
            v = v * 10 + (s[i++] - '0');
        }
        *out = v;
        return n > 0;
    }
    /* ".ddd": the fraction of a second in microseconds (digits past the
     * sixth are read and dropped). */
    bool fraction(usec_t *out) {
        *out = 0;
        // A missing '.' is not an error: the fraction is simply 0.
        if (!eat('.')) return true;
        int n = 0;
        usec_t v = 0;
        while (!done() && isdigit((unsigned char)s[i])) {
            // Only the first six digits are kept, then padded: ".5" gives 5 * 10^5 = 500000 µs,
            // and ".1234567" gives 123456.
            if (n < 6) v = v * 10 + (s[i] - '0');
            ++n;
            ++i;
        }
        // A bare "." or more than nine digits is rejected.
        if (n == 0 || n > 9) return false;
        for (; n < 6; ++n) v *= 10;
        *out = v;
        return true;
    }
};

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in(int y, int m) {
    static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12; parse_iso checks the month range before calling.
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

/* Local midnight of today plus `days`. */
usec_t local_midnight(usec_t now, int days) {
    time_t t = (time_t)(now / kSec);
    struct tm tm;
    localtime_r(&t, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // mktime normalises an out-of-range day, so the 31st plus 1 becomes the 1st of the next month.
    tm.tm_mday += days;
    // -1 lets mktime decide whether DST applies on the target day rather than copying today's
    // flag.
    tm.tm_isdst = -1;
    return (usec_t)mktime(&tm) * kSec;
}

// Matching is exact and case-sensitive, so "M" or "Min" fails.
bool unit_scale(std::string_view u, usec_t *scale) {
    struct Unit {
        const char *name;
        usec_t scale;
    };
    static constexpr Unit units[] = {
        {"us", 1},           {"usec", 1},         {"ms", 1000},         {"msec", 1000},
        {"s", kSec},         {"sec", kSec},       {"second", kSec},     {"seconds", kSec},
        {"m", 60 * kSec},    {"min", 60 * kSec},  {"minute", 60 * kSec}, {"minutes", 60 * kSec},
        {"h", 3600 * kSec},  {"hr", 3600 * kSec}, {"hour", 3600 * kSec}, {"hours", 3600 * kSec},
        {"d", 86400 * kSec}, {"day", 86400 * kSec}, {"days", 86400 * kSec},
        {"w", 604800 * kSec}, {"week", 604800 * kSec}, {"weeks", 604800 * kSec},
    };
    for (const Unit &x : units)
        if (u == x.name) {
            *scale = x.scale;
            return true;
        }
    return false;
}

/* SPAN: NUMBER [UNIT] groups, blanks allowed between them; a number without
 * a unit counts seconds. */
bool parse_span(std::string_view s, usec_t *out) {
    Cursor c{s};
    usec_t total = 0;
    c.blanks();
    // An empty or all-blank span is rejected.
    if (c.done()) return false;
    while (!c.done()) {
        int64_t n;
        if (!c.number(9, &n)) return false;
        c.blanks();
        size_t u0 = c.i;
        while (!c.done() && isalpha((unsigned char)c.peek())) ++c.i;
        usec_t scale = kSec;
        if (c.i > u0 && !unit_scale(s.substr(u0, c.i - u0), &scale)) return false;
        // The bound is checked before multiplying. After adding, total stays at most 2^62, and two
        // such values summed remain below 2^63.
        if (n > (INT64_C(1) << 62) / scale) return false;
        total += n * scale;
        if (total > (INT64_C(1) << 62)) return false;
        c.blanks();
    }
    *out = total;
    return true;
}

bool parse_iso(std::string_view s, usec_t *out) {
    Cursor c{s};
    int y, mo, d, h = 0, mi = 0, se = 0;
    usec_t frac = 0;
    if (!c.digits(4, &y) || !c.eat('-') || !c.digits(2, &mo) || !c.eat('-') || !c.digits(2, &d))
        return false;
    // Each field is checked, so 2026-02-30 is rejected instead of rolling into March; year 0000 is
    // rejected too.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo)) return false;
    if (c.eat('T') || c.eat('t') || c.eat(' ')) {
        if (!c.digits(2, &h) || !c.eat(':') || !c.digits(2, &mi)) return false;
        if (c.eat(':')) {
            if (!c.digits(2, &se) || !c.fraction(&frac)) return false;
        }
        // A seconds value of 60 is accepted and left for mktime/timegm to normalise into the next
        // minute.
        if (h > 23 || mi > 59 || se > 60) return false;
    }
    bool zoned = false;
    int64_t offset = 0;
    if (c.eat('Z') || c.eat('z')) {
        zoned = true;
    } else if (c.peek() == '+' || c.peek() == '-') {
        const int sign = c.peek() == '-' ? -1 : 1;
        ++c.i;
        int oh, om = 0;
        if (!c.digits(2, &oh)) return false;
        if (c.eat(':')) {
            if (!c.digits(2, &om)) return false;
        } else if (!c.done()) {
            if (!c.digits(2, &om)) return false;
        }
        if (oh > 23 || om > 59) return false;
        zoned = true;
        // The offset is in seconds, subtracted below: 10:00+01:00 reads as 10:00 UTC through
        // timegm, minus 3600, giving 09:00 UTC.
        offset = sign * (oh * 3600 + om * 60);
    }
    if (!c.done()) return false;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    tm.tm_isdst = -1;
    time_t t = zoned ? timegm(&tm) : mktime(&tm);
    // -1 is both the error result and a real instant, 1969-12-31T23:59:59 UTC, so zoned 1969 dates
    // pass this test.
    if (t == (time_t)-1 && !(zoned && y == 1969)) return false;
    *out = ((usec_t)t - offset) * kSec + frac;
    return true;
}

}  // namespace

usec_t now_usec() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (usec_t)tv.tv_sec * kSec + tv.tv_usec;
}

bool parse_time(std::string_view text, usec_t now, usec_t *out, std::string *err) {
    std::string_view s = text;
    while (!s.empty() && isspace((unsigned char)s.front())) s.remove_prefix(1);
    while (!s.empty() && isspace((unsigned char)s.back())) s.remove_suffix(1);
    bool ok = false;
    usec_t v = 0;
    if (s.empty()) {
        ok = false;
    } else if (s == "now") {
        v = now, ok = true;
    } else if (s == "today") {
        v = local_midnight(now, 0), ok = true;
    } else if (s == "yesterday") {
        v = local_midnight(now, -1), ok = true;
    } else if (s == "tomorrow") {
        v = local_midnight(now, 1), ok = true;
    } else if (s[0] == '@') {
        Cursor c{s.substr(1)};
        int64_t secs = 0;
        usec_t frac = 0;
        // No sign is allowed after '@', and nothing may follow the fraction.
        ok = c.number(12, &secs) && c.fraction(&frac) && c.done();
        v = secs * kSec + frac;
    } else if (s[0] == '-' || s[0] == '+') {
        usec_t span = 0;
        ok = parse_span(s.substr(1), &span);
        // "-10min" gives now - 600000000.
        v = s[0] == '-' ? now - span : now + span;
    } else if (s.size() > 4 && s.substr(s.size() - 4) == " ago") {
        usec_t span = 0;
        ok = parse_span(s.substr(0, s.size() - 4), &span);
        v = now - span;
    } else {
        ok = parse_iso(s, &v);
    }
    if (!ok) {
        if (err)
            *err = "not a time: '" + std::string(text) +
                   "' (use @SECONDS, YYYY-MM-DDTHH:MM:SS, or a span such as -10min)";
        return false;
    }
    *out = v;
    return true;
}

std::string iso_time(int64_t sec, int64_t usec, bool utc) {
    // Out-of-range usec carries into sec. Example: sec=10, usec=-1 gives usec/kSec = 0 and
    // usec%kSec = -1, which becomes 999999 and sec 9.
    if (usec < 0 || usec >= kSec) {
        sec += usec / kSec;
        usec %= kSec;
        if (usec < 0) usec += kSec, sec -= 1;
    }
    time_t t = (time_t)sec;
    struct tm tm;
    // If the conversion fails, the Epoch is printed in UTC instead.
    if (!(utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm))) {
        utc = true;
        t = 0;
        gmtime_r(&t, &tm);
    }
    char buf[80];
    int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (long)usec);
    if (utc) {
        snprintf(buf + n, sizeof buf - n, "Z");
    } else {
        // tm_gmtoff counts seconds east of UTC. An offset of -19800 prints "-05:30": 19800/3600 =
        // 5 and 19800/60%60 = 30.
        long off = tm.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
    }
    return buf;
}

}  // namespace app
