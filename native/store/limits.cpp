/*
 * limits.cpp - the store's limits as the administrator writes them in
 * /etc/vadmel/vadmel-log.conf, and the rule that says how much must go.
 *
 * The file holds KEY=VALUE lines; blanks around either are ignored, and so
 * are empty lines and lines that begin with '#' or ';':
 *
 *   MaxUse=SIZE     the most the store may take (default 10%, at most 1G)
 *   KeepFree=SIZE   the free space it leaves on its file system (default
 *                   15%, at most 4G)
 *   MaxAge=AGE      the longest a record is kept (default 0: no limit)
 *
 * SIZE is bytes with an optional K, M, G or T (powers of 1024), or a share
 * of the file system's size, "10%".  AGE is 0, or one or more NUMBER UNIT
 * groups (s, min, h, d, w, month, year and their long forms), "90d".
 *
 * The store role reads the file for every record.  A file that cannot be
 * read or a line that cannot be used costs a warning and leaves the value
 * as it was: the record is stored all the same, within the safe defaults.
 * Only a regular file is read, and only its first kConfigMax bytes, so that
 * a FIFO or a device named by $VADMEL_LOG_CONF never holds a submission up.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "store_internal.h"

namespace vstore {

namespace {

constexpr int64_t kSecond = 1000000;

/* Units of an age, longest first (as age_text picks them). */
constexpr struct {
    const char *name;
    int64_t us;
} kAgeUnits[] = {
    {"year", 31557600 * kSecond}, {"years", 31557600 * kSecond}, {"y", 31557600 * kSecond},
    {"month", 2629800 * kSecond}, {"months", 2629800 * kSecond},
    {"w", 604800 * kSecond},      {"week", 604800 * kSecond},    {"weeks", 604800 * kSecond},
    {"d", 86400 * kSecond},       {"day", 86400 * kSecond},      {"days", 86400 * kSecond},
    {"h", 3600 * kSecond},        {"hour", 3600 * kSecond},      {"hours", 3600 * kSecond},
    {"min", 60 * kSecond},        {"m", 60 * kSecond},           {"minute", 60 * kSecond},
    {"minutes", 60 * kSecond},    {"s", kSecond},                {"sec", kSecond},
    {"second", kSecond},          {"seconds", kSecond},
};

std::string trimmed(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(" \t\r") - b + 1));
}

/* A whole decimal number at the start of s, moved past; false on none or
 * overflow. */
bool number(std::string_view &s, int64_t *out) {
    size_t i = 0;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (v > (INT64_MAX - (s[i] - '0')) / 10) return false;
        v = v * 10 + (s[i++] - '0');
    }
    s.remove_prefix(i);
    *out = v;
    return i > 0;
}

}  // namespace

bool parse_limit(std::string_view s, SizeLimit *out) {
    int64_t n = 0;
    if (!number(s, &n)) return false;
    if (s == "%") {
        if (n < 1 || n > 100) return false;
        *out = {0, static_cast<int>(n), INT64_MAX};
        return true;
    }
    int shift = 0;
    if (s.size() == 1) {
        const char *p = strchr("KMGT", s[0] & ~0x20);
        if (!p) return false;
        shift = 10 * static_cast<int>(p - "KMGT" + 1);
    } else if (!s.empty()) {
        return false;
    }
    if (n > (INT64_MAX >> shift)) return false;
    *out = {n << shift, 0, INT64_MAX};
    return true;
}

namespace {

bool parse_age(std::string_view s, int64_t *out) {
    int64_t total = 0;
    if (s == "0") return *out = 0, true;
    while (!s.empty()) {
        int64_t n = 0;
        if (!number(s, &n)) return false;
        while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
        size_t len = 0;
        while (len < s.size() && ((s[len] | 0x20) >= 'a' && (s[len] | 0x20) <= 'z')) ++len;
        const std::string_view unit = s.substr(0, len);
        int64_t scale = 0;
        for (const auto &u : kAgeUnits)
            if (unit == u.name) scale = u.us;
        if (scale == 0 || n > (INT64_MAX - total) / scale) return false;
        total += n * scale;
        s.remove_prefix(len);
        while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    }
    *out = total;
    return total > 0;
}

}  // namespace

int64_t SizeLimit::of(int64_t fs_size) const {
    const int64_t v = percent > 0 ? fs_size / 100 * percent + fs_size % 100 * percent / 100 : bytes;
    return v < cap ? v : cap;
}

std::string config_path() {
    const char *env = getenv(kConfigVariable);
    return env && *env ? std::string(env) : std::string(kDefaultConfig);
}

namespace {

constexpr size_t kConfigMax = 64 * 1024;

/* The file's text, or false with errno set (EINVAL: not a regular file,
 * EFBIG: longer than kConfigMax). */
bool read_config(const std::string &path, std::string *text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    int e = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    char buf[4096];
    for (ssize_t n = 1; !e && n > 0;) {
        n = read(fd, buf, sizeof buf);
        if (n < 0 && errno != EINTR) e = errno;
        if (n > 0) text->append(buf, static_cast<size_t>(n));
        if (text->size() > kConfigMax) e = EFBIG;
    }
    close(fd);
    errno = e;
    return e == 0;
}

}  // namespace

void load_limits(const std::string &path, Limits *out, std::vector<std::string> *warnings) {
    std::string text;
    if (!read_config(path, &text)) {
        if (errno != ENOENT)
            warnings->push_back("cannot read " + path + ": " +
                                (errno == EINVAL ? "not a regular file"
                                 : errno == EFBIG ? "larger than 64 KiB"
                                                  : strerror(errno)) +
                                "; the store keeps its default limits");
        return;
    }
    std::istringstream in(text);
    int line_no = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_no;
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        const size_t eq = t.find('=');
        const std::string key = trimmed(t.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : trimmed(t.substr(eq + 1));
        const std::string where = path + ":" + std::to_string(line_no) + ": ";
        bool good = eq != std::string::npos;
        if (!good) {
            warnings->push_back(where + "not KEY=VALUE; ignored");
            continue;
        }
        if (key == "MaxUse") good = parse_limit(value, &out->max_use);
        else if (key == "KeepFree") good = parse_limit(value, &out->keep_free);
        else if (key == "MaxAge") good = parse_age(value, &out->max_age_us);
        else {
            warnings->push_back(where + "unknown key " + key + "; ignored");
            continue;
        }
        if (!good)
            warnings->push_back(where + "not a " + (key == "MaxAge" ? "time span" : "size") +
                                " for " + key + ": " + value + "; ignored");
    }
}

std::string size_text(int64_t bytes) {
    for (const char *u = "TGMK"; *u; ++u) {
        const int shift = 10 * static_cast<int>(4 - (u - "TGMK"));
        const int64_t unit = int64_t{1} << shift;
        if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes >> shift) + *u;
    }
    return std::to_string(bytes);
}

std::string limit_text(const SizeLimit &l) {
    if (l.percent == 0) return size_text(l.cap < l.bytes ? l.cap : l.bytes);
    std::string t = std::to_string(l.percent) + "%";
    if (l.cap != INT64_MAX) t += " (at most " + size_text(l.cap) + ")";
    return t;
}

std::string age_text(int64_t us) {
    if (us <= 0) return "0";
    for (const char *name : {"year", "month", "w", "d", "h", "min", "s"})
        for (const auto &u : kAgeUnits)
            if (strcmp(u.name, name) == 0 && us % u.us == 0)
                return std::to_string(us / u.us) + name;
    return std::to_string(us / kSecond) + "s";
}

int64_t allowed_use(const Limits &l, const Usage &u) {
    const int64_t most = l.max_use.of(u.fs_size);
    /* What the store holds is room it may use again. */
    const int64_t room = u.used + u.spare + u.fs_free - l.keep_free.of(u.fs_size);
    const int64_t allowed = room < most ? room : most;
    return allowed > 0 ? allowed : 0;
}

int64_t excess(const Limits &l, const Usage &u, int64_t adding) {
    const int64_t over = u.used + adding - allowed_use(l, u);
    return over > 0 ? over : 0;
}

void Removed::add(int64_t id) {
    if (records == 0 || id < first_id) first_id = id;
    if (records == 0 || id > last_id) last_id = id;
    ++records;
}

void Removed::add(const Removed &o) {
    if (o.records == 0) return;
    if (records == 0 || o.first_id < first_id) first_id = o.first_id;
    if (records == 0 || o.last_id > last_id) last_id = o.last_id;
    records += o.records;
}

}  // namespace vstore
