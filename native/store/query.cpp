/*
 * query.cpp - reading the store: the filters as SQL, rows in ascending id.
 *
 * Every filter is a condition on an indexed column (received, EventSeverity,
 * pCreatorID, pSystemRefCode), a lookup in the node host names' index, or a
 * full-text match, all bound as parameters, never pasted into the SQL.  The
 * last N rows are found newest first (a backward walk that stops after N)
 * and then handed out oldest first.
 */
#include <ctype.h>

#include "store_internal.h"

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
    }
    return row;
}

std::string columns(bool bodies) {
    std::string c = kLineColumns;
    if (bodies) c += ", text, record";
    return c;
}

}  // namespace

Status Store::max_id(int64_t *out) {
    int rc = db_.query_int("SELECT coalesce(max(id), 0) FROM records", out);
    return rc == SQLITE_OK ? Status{} : sqlite_status(db_, rc, "cannot read the store", path_);
}

Status Store::get(int64_t id, Row *out, bool *found) {
    Stmt s;
    int rc = db_.prepare("SELECT " + columns(true) + " FROM records WHERE id = ?", &s);
    if (rc == SQLITE_OK) {
        s.bind(1, id);
        rc = s.step();
    }
    *found = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW) *out = read_row(s, true);
    else if (rc != SQLITE_DONE) return sqlite_status(db_, rc, "cannot read the store", path_);
    return {};
}

Status Store::select(const Filter &f, const Range &r, bool bodies,
                     const std::function<void(const Row &)> &each) {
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
        while ((rc = s.step()) == SQLITE_ROW) each(read_row(s, bodies));
    }
    if (rc != SQLITE_DONE) return sqlite_status(db_, rc, "cannot read the store", path_);
    return {};
}

}  // namespace vstore
