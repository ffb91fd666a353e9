/*
 * sqlite.h - a thin owner for SQLite's C handles: a connection (Db) and a
 * prepared statement (Stmt), each closed or finalised exactly once by its
 * destructor.  Nothing is hidden: the raw handle is always at hand, result
 * codes are returned as SQLite gives them (extended codes on), and nothing
 * throws.
 *
 * Texts of the record are bytes, not necessarily UTF-8; they are bound and
 * read with explicit lengths, so an embedded byte of any value survives.
 */
#ifndef VADMEL_STORE_SQLITE_H
#define VADMEL_STORE_SQLITE_H

#include <sqlite3.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

namespace vstore {

class Stmt {
public:
    Stmt() = default;
    explicit Stmt(sqlite3_stmt *s) : s_(s) {}
    Stmt(Stmt &&o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Stmt &operator=(Stmt &&o) noexcept {
        if (this != &o) {
            sqlite3_finalize(s_);
            s_ = o.s_;
            o.s_ = nullptr;
        }
        return *this;
    }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    ~Stmt() { sqlite3_finalize(s_); }

    explicit operator bool() const { return s_ != nullptr; }
    sqlite3_stmt *get() const { return s_; }

    /* Parameters are numbered from 1, as in SQLite.  Absent binds NULL. */
    int bind(int i, int64_t v) { return sqlite3_bind_int64(s_, i, v); }
    int bind_text(int i, std::string_view v) {
        return sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int bind_text(int i, const char *v) {
        return v ? bind_text(i, std::string_view(v)) : sqlite3_bind_null(s_, i);
    }
    int bind_blob(int i, std::string_view v) {
        return sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT);
    }
    int bind_null(int i) { return sqlite3_bind_null(s_, i); }

    /* SQLITE_ROW, SQLITE_DONE or an error code. */
    int step() { return sqlite3_step(s_); }
    int reset() { return sqlite3_reset(s_); }

    /* Columns are numbered from 0. */
    bool is_null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    int64_t int64(int c) const { return sqlite3_column_int64(s_, c); }
    std::string_view bytes(int c) const {
        const void *p = sqlite3_column_blob(s_, c);
        int n = sqlite3_column_bytes(s_, c);
        return p ? std::string_view(static_cast<const char *>(p), static_cast<size_t>(n))
                 : std::string_view();
    }
    std::optional<std::string> text(int c) const {
        if (is_null(c)) return std::nullopt;
        return std::string(bytes(c));
    }

private:
    sqlite3_stmt *s_ = nullptr;
};

class Db {
public:
    Db() = default;
    Db(Db &&o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Db &operator=(Db &&o) noexcept {
        if (this != &o) {
            close();
            db_ = o.db_;
            o.db_ = nullptr;
        }
        return *this;
    }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    ~Db() { close(); }

    /* sqlite3_open_v2 with extended result codes; on failure the handle is
     * kept (when SQLite made one) so that errmsg() and sys_errno() explain. */
    int open(const std::string &path, int flags) {
        close();
        return sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_EXRESCODE, nullptr);
    }
    void close() {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    sqlite3 *get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    /* Runs SQL without results (several statements allowed). */
    int exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    int prepare(std::string_view sql, Stmt *out) {
        sqlite3_stmt *s = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
        *out = Stmt(s);
        return rc;
    }
    /* The first column of the first row of a query as an integer. */
    int query_int(const char *sql, int64_t *out) {
        Stmt s;
        int rc = prepare(sql, &s);
        if (rc != SQLITE_OK) return rc;
        rc = s.step();
        if (rc == SQLITE_ROW) {
            *out = s.int64(0);
            return SQLITE_OK;
        }
        return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    }

    const char *errmsg() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }
    int sys_errno() const { return db_ ? sqlite3_system_errno(db_) : 0; }

private:
    sqlite3 *db_ = nullptr;
};

}  // namespace vstore

#endif
