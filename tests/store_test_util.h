/*
 * store_test_util.h - helpers for the record store's tests: temporary
 * directories, running vadmel-log, reading JSON back with SQLite's own JSON
 * functions (an independent reader), comparing a record's JSON with the
 * parsed record, and random records made with the codec.
 *
 * Every store lives in a temporary directory or inside a sandbox's tmpfs;
 * the machine's own store is never named.
 */
#ifndef VADMEL_TESTS_STORE_TEST_UTIL_H
#define VADMEL_TESTS_STORE_TEST_UTIL_H

#include <ftw.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec_support.h"
#include "json_text.h"
#include "vadmelp.h"
#include "vadmelp_fields.h"

namespace st {

/* A fresh directory under /tmp, removed with everything in it. */
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vadmel-store-test.XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        if (!path_.empty())
            nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
                return remove(p);
            }, 16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* The property string of the command's sample record. */
inline std::string sample_text() {
    SAELLogData *r = codec_test::sample_record();
    std::string t = codec_test::take(vadmelp_makestr(r));
    codec_test::free_sample(r);
    return t;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

/* Lines of a text, without their line ends. */
inline std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

/* JSON read back by SQLite (json_valid, json_extract, json_type). */
class Json {
public:
    Json() { sqlite3_open(":memory:", &db_); }
    ~Json() { sqlite3_close(db_); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;

    bool valid(const std::string &doc) { return query("SELECT json_valid(?1)", doc, "") == "1"; }
    /* json_type at path: "null", "text", "integer", "array", "object", ...;
     * "<missing>" when nothing is there. */
    std::string type(const std::string &doc, const std::string &path) {
        auto t = query("SELECT json_type(?1, ?2)", doc, path);
        return t ? *t : "<missing>";
    }
    /* The value at path (strings decoded, containers as JSON); absent for
     * JSON null or nothing. */
    std::optional<std::string> get(const std::string &doc, const std::string &path) {
        return query("SELECT json_extract(?1, ?2)", doc, path);
    }
    /* The keys of the object at path, in document order. */
    std::vector<std::string> keys(const std::string &doc, const std::string &path) {
        std::vector<std::string> out;
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db_, "SELECT key FROM json_each(?1, ?2)", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, doc.data(), (int)doc.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, path.data(), (int)path.size(), SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        return out;
    }

private:
    std::optional<std::string> query(const char *sql, const std::string &a, const std::string &b) {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        sqlite3_bind_text(s, 1, a.data(), (int)a.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, b.data(), (int)b.size(), SQLITE_TRANSIENT);
        std::optional<std::string> out;
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
            out = std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)),
                              (size_t)sqlite3_column_bytes(s, 0));
        sqlite3_finalize(s);
        return out;
    }
    sqlite3 *db_ = nullptr;
};

/* What a JSON reader gets back for bytes written by the commands' rule:
 * UTF-8 unchanged, every other byte as the character U+00XX. */
inline std::string decoded(const std::string &bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = app::utf8_sequence_length(std::string_view(bytes).substr(i));
        if (n > 0) {
            out.append(bytes, i, n);
            i += n;
        } else {
            unsigned char c = (unsigned char)bytes[i++];
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

/* Compares the JSON object at path with a parsed record, field by field;
 * "" when equal, else the first difference. */
template <size_t N>
std::string compare_record(Json &j, const std::string &doc, const std::string &path,
                           const void *rec, const vadmelp::Field (&fields)[N]) {
    using vadmelp::at;
    using vadmelp::Kind;
    std::vector<std::string> want_keys;
    for (const auto &f : fields) want_keys.emplace_back(f.name);
    if (j.keys(doc, path) != want_keys) return path + ": keys differ";
    for (const auto &f : fields) {
        const std::string p = path + "." + f.name;
        const std::string type = j.type(doc, p);
        switch (f.kind) {
        case Kind::Text: {
            const char *t = at<char *>(rec, f.off);
            if (!t) {
                if (type != "null") return p + ": " + type + " instead of null";
            } else if (type != "text" || j.get(doc, p) != decoded(t)) {
                return p + ": text differs";
            }
            break;
        }
        case Kind::Unsigned:
        case Kind::Count: {
            long long want = f.kind == Kind::Unsigned ? (long long)at<uint32_t>(rec, f.off)
                                                      : (long long)at<int32_t>(rec, f.off);
            if (type != "integer" || j.get(doc, p) != std::to_string(want))
                return p + ": number differs";
            break;
        }
        case Kind::List: {
            const char *l = at<char *>(rec, f.off);
            int32_t n = at<int32_t>(rec, f.countOff);
            if (!l) {
                if (type != "null") return p + ": " + type + " instead of null";
                break;
            }
            if (type != "array" || j.keys(doc, p).size() != (size_t)(n > 0 ? n : 0))
                return p + ": not an array of " + std::to_string(n);
            for (int32_t i = 0; i < n; ++i) {
                if (j.get(doc, p + "[" + std::to_string(i) + "]") != decoded(l))
                    return p + ": item " + std::to_string(i) + " differs";
                l += strlen(l) + 1;
            }
            break;
        }
        case Kind::FruArray:
        case Kind::NodeArray: {
            bool fru = f.kind == Kind::FruArray;
            const void *a = fru ? (const void *)at<FRUListData *>(rec, f.off)
                                : (const void *)at<NodeData *>(rec, f.off);
            int32_t n = at<int32_t>(rec, f.countOff);
            if (!a) {
                if (type != "null") return p + ": " + type + " instead of null";
                break;
            }
            if (type != "array" || j.keys(doc, p).size() != (size_t)(n > 0 ? n : 0))
                return p + ": not an array of " + std::to_string(n);
            for (int32_t i = 0; i < n; ++i) {
                std::string e = p + "[" + std::to_string(i) + "]";
                std::string d = fru ? compare_record(j, doc, e, &((const FRUListData *)a)[i], vadmelp::kFru)
                                    : compare_record(j, doc, e, &((const NodeData *)a)[i], vadmelp::kNode);
                if (!d.empty()) return d;
            }
            break;
        }
        }
    }
    return "";
}

/* The record parsed from text compared with the JSON of "record" in doc. */
inline std::string record_matches(Json &j, const std::string &doc, const std::string &text) {
    SAELLogData *r = vadmelp_makeSAELLogData(text.c_str());
    if (!r) return j.type(doc, "$.record") == "null" ? "" : "unparsable text, record not null";
    return compare_record(j, doc, "$.record", r, vadmelp::kTop);
}

/* Random property strings made by the codec from random records: texts of
 * any byte but NUL and the three the property string cannot carry in a
 * value (';' ends it, '|' splits list items, '=' could make a key), never
 * starting with "null"; absent texts and arrays, empty and long lists,
 * negative counts. */
class RandomRecords {
public:
    explicit RandomRecords(unsigned seed) : rng_(seed) {}

    std::string next() {
        pool_.clear();
        SAELLogData r{};
        fill(&r, vadmelp::kTop);
        char *t = vadmelp_makestr(&r);
        std::string out = t ? t : "";
        free(t);
        return out;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    char *text() {
        if (pick(8) == 0) return nullptr;
        std::string s;
        int len = pick(4) == 0 ? pick(60) : pick(12);
        for (int i = 0; i < len; ++i) {
            char c;
            do c = (char)(1 + pick(255));
            while (c == ';' || c == '|' || c == '=');
            s += c;
        }
        if (s.rfind("null", 0) == 0) s[0] = 'N';
        pool_.push_back(s + '\0');
        return pool_.back().data();
    }
    char *list(int32_t n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            char *t = text();
            s += t ? t : "";
            s += '\0';
        }
        s += '\0';
        pool_.push_back(s);
        return pool_.back().data();
    }
    template <size_t N>
    void fill(void *rec, const vadmelp::Field (&fields)[N]) {
        using vadmelp::at;
        using vadmelp::Kind;
        for (const auto &f : fields) {
            switch (f.kind) {
            case Kind::Text: at<char *>(rec, f.off) = text(); break;
            case Kind::Unsigned: at<uint32_t>(rec, f.off) = (uint32_t)rng_(); break;
            case Kind::Count: at<int32_t>(rec, f.off) = pick(10) == 0 ? -pick(3) - 1 : pick(4); break;
            case Kind::List: {
                int32_t n = at<int32_t>(rec, f.countOff);
                at<char *>(rec, f.off) = pick(10) == 0 ? nullptr : list(n > 0 ? n : 0);
                break;
            }
            case Kind::FruArray:
            case Kind::NodeArray: {
                int32_t &n = at<int32_t>(rec, f.countOff);
                n = pick(3);
                bool fru = f.kind == Kind::FruArray;
                size_t size = fru ? sizeof(FRUListData) : sizeof(NodeData);
                pool_.push_back(std::string(size * (size_t)n + 1, '\0'));
                void *a = pool_.back().data();
                for (int32_t i = 0; i < n; ++i) {
                    if (fru) fill(&((FRUListData *)a)[i], vadmelp::kFru);
                    else fill(&((NodeData *)a)[i], vadmelp::kNode);
                }
                if (fru) at<FRUListData *>(rec, f.off) = pick(8) ? (FRUListData *)a : nullptr;
                else at<NodeData *>(rec, f.off) = pick(8) ? (NodeData *)a : nullptr;
                break;
            }
            }
        }
    }

    std::mt19937 rng_;
    std::deque<std::string> pool_;
};

}  // namespace st

#endif

#ifdef VADMEL_LOG_BIN
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "vadmel_test_util.h"

namespace st {

/* vadmel-log at the log command's path (inside a sandbox's tmpfs on /opt). */
inline bool install_vadmel_log() {
    mkdir("/opt/omvu", 0755);
    return vt::copy_file(VADMEL_LOG_BIN, vt::kLogCommand, 0755);
}

/* vadmel-log with args, its store at db and its limits in db.conf (the
 * defaults unless a test writes one), times in UTC. */
inline vt::Run log_cmd(const std::vector<std::string> &args, const std::string &db) {
    std::vector<std::string> argv{"vadmel-log"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::run(VADMEL_LOG_BIN, argv, {"VADMEL_LOG_DB=" + db, "VADMEL_LOG_CONF=" + db + ".conf", "TZ=UTC"});
}

/* vadmel-log started in the background, its standard output on a pipe (for
 * --follow) or thrown away, standard error into err_file or thrown away
 * (kept when ST_STDERR is set, for debugging a test). */
class Spawned {
public:
    Spawned(const std::vector<std::string> &args, const std::vector<std::string> &env,
            bool capture, const std::string &err_file = "") {
        std::vector<std::string> argv{"vadmel-log"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> full = env;
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *v = getenv(name)) full.push_back(std::string(name) + "=" + v);
        int p[2] = {-1, -1};
        if (capture && pipe2(p, O_CLOEXEC) != 0) return;
        std::vector<char *> av, ev;
        for (auto &a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        for (auto &e : full) ev.push_back(e.data());
        ev.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(capture ? p[1] : null, 1);
            if (!err_file.empty()) dup2(open(err_file.c_str(), O_WRONLY | O_CREAT, 0600), 2);
            else if (!getenv("ST_STDERR")) dup2(null, 2);
            execve(VADMEL_LOG_BIN, av.data(), ev.data());
            _exit(126);
        }
        if (capture) {
            close(p[1]);
            out_ = p[0];
        }
    }
    ~Spawned() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) close(out_);
    }
    pid_t pid() const { return pid_; }
    /* The next line of output, or absent after timeout_ms. */
    std::optional<std::string> line(int timeout_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now()).count();
            struct pollfd pfd = {out_, POLLIN, 0};
            if (left <= 0 || poll(&pfd, 1, left) <= 0) return std::nullopt;
            char b[4096];
            ssize_t n = read(out_, b, sizeof b);
            if (n <= 0) return std::nullopt;
            buf_.append(b, (size_t)n);
        }
    }
    /* Waits for the end; the raw wait status. */
    int wait() {
        if (status_ < 0)
            while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buf_;
};

}  // namespace st
#endif
