/*
 * schema_check.cpp - the store trusts a schema only when it is its own.
 *
 * Anyone who may write the store's file may change its schema: add a
 * trigger that deletes every record as it is stored, a view or a trigger
 * that never ends, an index over an expression, a changed column.  So
 * before every read and every write, in the same transaction, the objects
 * of sqlite_schema are compared with the exact set this program creates for
 * the store's version (by type, name and SQL text, as SQLite keeps the
 * text of each CREATE statement): the statements of kCreateV1, kCreateV2 or
 * kCreateV2 and kCreateV3, the sqlite_sequence table that AUTOINCREMENT
 * makes, and from version 2 on the four tables that FTS5 keeps its index in.  Anything extra, missing or
 * different refuses the store, which is left as it is.
 *
 * The check reads a few dozen short rows; the expected sets are built once
 * per process.
 */
#include <algorithm>
#include <vector>

#include "store_internal.h"
#include "terminal_text.h"

namespace vstore {

namespace {

struct Object {
    std::string type, name, sql;
};

/* The tables SQLite makes on its own for the schema of a version. */
constexpr const char *kSequence = "CREATE TABLE sqlite_sequence(name,seq)";
constexpr const char *kFtsShadows[][2] = {
    {"records_text_config",
     "CREATE TABLE 'records_text_config'(k PRIMARY KEY, v) WITHOUT ROWID"},
    {"records_text_data", "CREATE TABLE 'records_text_data'(id INTEGER PRIMARY KEY, block BLOB)"},
    {"records_text_docsize",
     "CREATE TABLE 'records_text_docsize'(id INTEGER PRIMARY KEY, sz BLOB)"},
    {"records_text_idx", "CREATE TABLE 'records_text_idx'(segid, term, pgno, PRIMARY KEY(segid, "
                         "term)) WITHOUT ROWID"},
};

std::string trimmed(std::string_view s) {
    const size_t b = s.find_first_not_of(" \n\t");
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(" \n\t") - b + 1));
}

/* The objects of a creation script: one per statement, named after the
 * word that follows CREATE TABLE, CREATE INDEX or CREATE VIRTUAL TABLE. */
std::vector<Object> objects_of(std::string_view script) {
    std::vector<Object> out;
    while (!script.empty()) {
        const size_t end = std::min(script.find(';'), script.size());
        std::string sql = trimmed(script.substr(0, end));
        script.remove_prefix(std::min(end + 1, script.size()));
        if (sql.empty()) continue;
        Object o;
        std::string_view rest = sql;
        for (const char *prefix : {"CREATE VIRTUAL TABLE ", "CREATE TABLE ", "CREATE INDEX "}) {
            const std::string_view p(prefix);
            if (rest.substr(0, p.size()) == p) {
                o.type = p == "CREATE INDEX " ? "index" : "table";
                rest.remove_prefix(p.size());
                break;
            }
        }
        o.name = std::string(rest.substr(0, rest.find_first_of(" (")));
        o.sql = std::move(sql);
        out.push_back(std::move(o));
    }
    return out;
}

const std::vector<Object> &expected(int64_t version) {
    static const std::vector<Object> none;
    static const std::vector<Object> v1 = [] {
        std::vector<Object> o = objects_of(kCreateV1);
        o.push_back({"table", "sqlite_sequence", kSequence});
        return o;
    }();
    static const std::vector<Object> v2 = [] {
        std::vector<Object> o = objects_of(kCreateV2);
        o.push_back({"table", "sqlite_sequence", kSequence});
        for (const auto &[name, sql] : kFtsShadows) o.push_back({"table", name, sql});
        return o;
    }();
    static const std::vector<Object> v3 = [] {
        std::vector<Object> o = v2;
        for (Object &x : objects_of(kCreateV3)) o.push_back(std::move(x));
        return o;
    }();
    return version == 1 ? v1 : version == 2 ? v2 : version == 3 ? v3 : none;
}

std::string named(const Object &o) { return app::shown(o.type) + " '" + app::shown(o.name) + "'"; }

/* The first difference between what a store has and what it should have,
 * or "". */
std::string difference(const std::vector<Object> &have, const std::vector<Object> &want) {
    auto find = [](const std::vector<Object> &in, const Object &o) {
        return std::find_if(in.begin(), in.end(), [&](const Object &x) { return x.name == o.name; });
    };
    for (const Object &o : have)
        if (find(want, o) == want.end()) return "an extra " + named(o);
    for (const Object &o : want) {
        auto it = find(have, o);
        if (it == have.end()) return "the " + named(o) + " is missing";
        if (it->type != o.type || it->sql != o.sql) return "the " + named(o) + " has been changed";
    }
    return have.size() == want.size() ? "" : "an object is there twice";
}

}  // namespace

Status verify_schema(Db &db, const std::string &path, int64_t version) {
    Stmt s;
    int rc = db.prepare("SELECT type, name, sql FROM sqlite_schema", &s);
    std::vector<Object> have;
    if (rc == SQLITE_OK)
        while ((rc = s.step()) == SQLITE_ROW)
            have.push_back({std::string(s.bytes(0)), std::string(s.bytes(1)), std::string(s.bytes(2))});
    if (rc != SQLITE_DONE) return sqlite_status(db, rc, "cannot read the store", path);
    const std::string diff = difference(have, expected(version));
    if (diff.empty()) return {};
    return {kExitIoErr, "cannot use the store " + path +
                            ": the store's schema has been altered: " + diff + "; left as it is"};
}

}  // namespace vstore
