/*
 * query.cpp - reading the store: the filters as SQL, rows in ascending id.
 *
 * Every filter is a condition on an indexed column (received, EventSeverity,
 * pCreatorID, pSystemRefCode), a lookup in the node host names' index, or a
 * full-text match, all bound as parameters, never pasted into the SQL.  The
 * last N rows are found newest first (a backward walk that stops after N)
 * and then handed out oldest first.
 *
 * Every query runs in one read transaction that begins by checking the
 * schema, so the rows come from a schema known to be ours.  A row's values
 * are still whatever its writer put there: numbers are read as numbers, and
 * the stored JSON is used only when SQLite's json() reads it as one valid
 * JSON object with no control character in it; otherwise the record is made
 * again from the row's text, as insert made it.
 */
#include <ctype.h>

#include "store_internal.h"
#include "terminal_text.h"

namespace vstore {

namespace {

constexpr const char *kLineColumns =
    "id, received, pid, uid, host, EventSeverity, pCreatorID, pSystemRefCode,"
    " pCallHomeCandidate, pSymptomString";

/* A bound parameter: a number, or a text when is_text. */
struct Value {
    Value(int64_t v) : n(v) {}
    Value(std::string v) : is_text(true), s(std::move(v)) {}
    bool is_text = false;
    int64_t n = 0;
    std::string s;
};

/* The words as an FTS5 query: each word a quoted string (quotes doubled),
 * so no word can be read as an operator; a word ending in '*' is a prefix;
 * all must occur. */
std::string fts_query(const std::string &words) {
    std::string q;
    size_t i = 0;
    while (i < words.size()) {
        while (i < words.size() && isspace(static_cast<unsigned char>(words[i]))) ++i;
        size_t j = i;
        while (j < words.size() && !isspace(static_cast<unsigned char>(words[j]))) ++j;
        if (j == i) break;
        std::string w = words.substr(i, j - i);
        bool prefix = w.size() > 1 && w.back() == '*';
        if (prefix) w.pop_back();
        if (!q.empty()) q += ' ';
        q += '"';
        for (char c : w) {
            if (c == '"') q += '"';
            q += c;
        }
        q += '"';
        if (prefix) q += '*';
        i = j;
    }
    return q;
}

void where(const Filter &f, const Range &r, std::string *sql, std::vector<Value> *vals) {
    auto add = [&](const char *cond, Value v) {
        *sql += " AND ";
        *sql += cond;
        vals->push_back(std::move(v));
    };
    *sql += " WHERE id > ?";
    vals->push_back(r.after_id);
    if (r.upto_id) add("id <= ?", *r.upto_id);
    if (f.since_us) add("received >= ?", *f.since_us);
    if (f.until_us) add("received <= ?", *f.until_us);
    if (f.min_severity) add("EventSeverity >= ?", int64_t{*f.min_severity});
    if (f.creator) add("pCreatorID = ?", *f.creator);
    if (f.refcode) add("pSystemRefCode = ?", *f.refcode);
    if (f.host) add("id IN (SELECT record_id FROM record_hosts WHERE pHostName = ?)", *f.host);
    if (f.words)
        add("id IN (SELECT rowid FROM records_text WHERE records_text MATCH ?)",
            fts_query(*f.words));
}

void bind_all(Stmt &s, const std::vector<Value> &vals) {
    int i = 1;
    for (const Value &v : vals) {
        if (v.is_text) s.bind_text(i++, v.s);
        else s.bind(i++, v.n);
    }
}

Row read_row(const Stmt &s, bool bodies) {
    Row row;
    row.id = s.int64(0);
    row.received_us = s.int64(1);
    row.pid = s.int64(2);
    row.uid = s.int64(3);
    row.host = std::string(s.bytes(4));
    if (!s.is_null(5)) row.severity = s.int64(5);
    row.creator = s.text(6);
    row.refcode = s.text(7);
    row.candidate = s.text(8);
    row.symptom = s.text(9);
    if (bodies) {
        row.text = std::string(s.bytes(10));
        row.record = s.text(11);
        if (!row.record || row.record->empty() || row.record->front() != '{' ||
            !app::terminal_safe(*row.record)) {
            Parsed parsed(row.text);
            row.record = parsed.get() ? std::optional(record_json(*parsed.get())) : std::nullopt;
        }
    }
    return row;
}

/* The stored JSON only where SQLite reads it as valid JSON (then minified). */
std::string columns(bool bodies) {
    std::string c = kLineColumns;
    if (bodies) c += ", text, CASE WHEN json_valid(record) THEN json(record) END";
    return c;
}

/* Calls gap for every run of ids in (after, upto] the store does not hold;
 * the last step's result. */
int walk_gaps(Db &db, int64_t after, int64_t upto, const std::function<void(int64_t, int64_t)> &gap) {
    Stmt s;
    int rc = db.prepare("SELECT id FROM records WHERE id > ?1 AND id <= ?2 ORDER BY id", &s);
    int64_t next = after + 1; /* the id expected next */
    if (rc == SQLITE_OK) {
        s.bind(1, after);
        s.bind(2, upto);
        while ((rc = s.step()) == SQLITE_ROW) {
            const int64_t id = s.int64(0);
            if (id > next) gap(next, id - 1);
            next = id + 1;
        }
    }
    if (rc == SQLITE_DONE && upto >= next) gap(next, upto);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/* Ends the read transaction of a query whose last step gave rc. */
Status end_read(Db &db, Timed &t, Stmt &query, int rc, const std::string &path) {
    t.stop();
    Status s = rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW
                   ? Status{}
                   : sqlite_status(db, rc, "cannot read the store", path);
    query = Stmt();
    db.exec("COMMIT");
    return s;
}

}  // namespace

/* Every public query begins here: inside a read transaction, the schema is
 * checked first. */
Status Store::begin_read() {
    if (!db_) return {kExitIoErr, "the store " + path_ + " is not open"};
    int rc = db_.exec("BEGIN");
    if (rc != SQLITE_OK) return sqlite_status(db_, rc, "cannot read the store", path_);
    Status s = verify_schema(db_, path_, kSchemaVersion);
    if (!s.ok()) db_.exec("COMMIT");
    return s;
}

Status Store::last(Cursor *out, int64_t *issued) {
    Timed t(watch_.get());
    if (Status s = begin_read(); !s.ok()) return s;
    Stmt s;
    *out = {};
    int rc = db_.prepare("SELECT id, received FROM records ORDER BY id DESC LIMIT 1", &s);
    if (rc == SQLITE_OK && (rc = s.step()) == SQLITE_ROW) *out = {s.int64(0), s.int64(1)};
    if (issued && (rc == SQLITE_ROW || rc == SQLITE_DONE)) {
        *issued = 0;
        rc = db_.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'records'", &s);
        if (rc == SQLITE_OK && (rc = s.step()) == SQLITE_ROW) *issued = s.int64(0);
        if (*issued < out->id) *issued = out->id;
    }
    return end_read(db_, t, s, rc, path_);
}

Status Store::holds(const Cursor &c, bool *out) {
    Timed t(watch_.get());
    if (Status s = begin_read(); !s.ok()) return s;
    Stmt s;
    int rc = db_.prepare("SELECT received FROM records WHERE id = ?", &s);
    if (rc == SQLITE_OK) {
        s.bind(1, c.id);
        rc = s.step();
    }
    *out = rc == SQLITE_ROW && s.int64(0) == c.received_us;
    return end_read(db_, t, s, rc, path_);
}

Status Store::get(int64_t id, Row *out, bool *found) {
    Timed t(watch_.get());
    if (Status s = begin_read(); !s.ok()) return s;
    Stmt s;
    int rc = db_.prepare("SELECT " + columns(true) + " FROM records WHERE id = ?", &s);
    if (rc == SQLITE_OK) {
        s.bind(1, id);
        rc = s.step();
    }
    *found = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW) *out = read_row(s, true);
    return end_read(db_, t, s, rc, path_);
}

Status Store::select(const Filter &f, const Range &r, bool bodies,
                     const std::function<bool(const Row &)> &each,
                     const std::function<void(int64_t, int64_t)> &gap) {
    Timed t(watch_.get());
    if (Status s = begin_read(); !s.ok()) return s;
    if (gap && r.gaps_upto > r.after_id) {
        if (int rc = walk_gaps(db_, r.after_id, r.gaps_upto, gap); rc != SQLITE_OK) {
            Stmt none;
            return end_read(db_, t, none, rc, path_);
        }
    }
    std::string cond;
    std::vector<Value> vals;
    where(f, r, &cond, &vals);
    std::string sql = "SELECT " + columns(bodies) + " FROM records" + cond;
    if (r.last) {
        sql = "SELECT * FROM (" + sql + " ORDER BY id DESC LIMIT ?) ORDER BY id";
        vals.push_back(*r.last);
    } else {
        sql += " ORDER BY id";
    }
    Stmt s;
    int rc = db_.prepare(sql, &s);
    if (rc == SQLITE_OK) {
        bind_all(s, vals);
        while ((rc = s.step()) == SQLITE_ROW) {
            const Row row = read_row(s, bodies);
            const int64_t since = monotonic_us();
            const bool more = each(row);
            t.exclude(monotonic_us() - since);
            if (!more) break;
        }
    }
    return end_read(db_, t, s, rc, path_);
}

}  // namespace vstore
