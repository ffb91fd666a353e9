/*
 * record_json.cpp - what the store derives from a parsed record: its JSON,
 * its words for the full-text index and its node host names; and the JSON
 * line of a stored row.
 *
 * The record's JSON follows the codec's field tables, so key names and order
 * are those of the property string: texts as strings (absent: null), numbers
 * as numbers, lists as arrays of exactly their count's items (absent: null),
 * the FRU lists and nodes as arrays of objects (absent: null).  The parser
 * pads every list to its count and makes no array for a negative count, so
 * walking a count never leaves the storage it describes.  Strings follow the
 * one JSON rule of the commands and the store (json_text.h): control
 * characters escaped, bytes outside UTF-8 as \u00XX.
 */
#include <stdlib.h>
#include <string.h>

#include "json_text.h"
#include "store_internal.h"
#include "time_arg.h"
#include "vadmelp_fields.h"

namespace vstore {

using vadmelp::at;
using vadmelp::Field;
using vadmelp::Kind;

namespace {

template <size_t N>
using Table = const Field (&)[N];

/* Calls fn(item) for the first n items of a null list. */
template <typename Fn>
void each_item(const char *list, int32_t n, Fn fn) {
    for (int32_t i = 0; list && i < n; ++i) {
        size_t len = strlen(list);
        fn(std::string_view(list, len));
        list += len + 1;
    }
}

template <typename Fn>
void each_element(const void *rec, const Field &f, Fn fn) {
    const int32_t n = at<int32_t>(rec, f.countOff);
    if (f.kind == Kind::FruArray) {
        const FRUListData *a = at<FRUListData *>(rec, f.off);
        for (int32_t i = 0; a && i < n; ++i) fn(&a[i], vadmelp::kFru);
    } else {
        const NodeData *a = at<NodeData *>(rec, f.off);
        for (int32_t i = 0; a && i < n; ++i) fn(&a[i], vadmelp::kNode);
    }
}

bool array_present(const void *rec, const Field &f) {
    return f.kind == Kind::FruArray ? at<FRUListData *>(rec, f.off) != nullptr
                                    : at<NodeData *>(rec, f.off) != nullptr;
}

template <size_t N>
void append_object(std::string &out, const void *rec, Table<N> fields) {
    out += '{';
    bool first = true;
    for (const Field &f : fields) {
        if (!first) out += ',';
        first = false;
        app::json_append_string(out, f.name);
        out += ':';
        switch (f.kind) {
        case Kind::Text: {
            const char *t = at<char *>(rec, f.off);
            if (t) app::json_append_string(out, t);
            else out += "null";
            break;
        }
        case Kind::Unsigned: out += std::to_string(at<uint32_t>(rec, f.off)); break;
        case Kind::Count: out += std::to_string(at<int32_t>(rec, f.off)); break;
        case Kind::List: {
            const char *l = at<char *>(rec, f.off);
            if (!l) {
                out += "null";
                break;
            }
            out += '[';
            bool first_item = true;
            each_item(l, at<int32_t>(rec, f.countOff), [&](std::string_view item) {
                if (!first_item) out += ',';
                first_item = false;
                app::json_append_string(out, item);
            });
            out += ']';
            break;
        }
        case Kind::FruArray:
        case Kind::NodeArray: {
            if (!array_present(rec, f)) {
                out += "null";
                break;
            }
            out += '[';
            bool first_el = true;
            each_element(rec, f, [&](const void *el, auto &table) {
                if (!first_el) out += ',';
                first_el = false;
                append_object(out, el, table);
            });
            out += ']';
            break;
        }
        }
    }
    out += '}';
}

template <size_t N>
void append_words(std::string &out, const void *rec, Table<N> fields) {
    for (const Field &f : fields) {
        if (f.kind == Kind::Text) {
            if (const char *t = at<char *>(rec, f.off)) (out += t) += '\n';
        } else if (f.kind == Kind::List) {
            each_item(at<char *>(rec, f.off), at<int32_t>(rec, f.countOff),
                      [&](std::string_view item) { (out += item) += '\n'; });
        } else if (f.kind == Kind::FruArray || f.kind == Kind::NodeArray) {
            each_element(rec, f, [&](const void *el, auto &table) { append_words(out, el, table); });
        }
    }
}

template <size_t N>
void free_fields(void *rec, Table<N> fields) {
    for (const Field &f : fields) {
        if (f.kind == Kind::Text || f.kind == Kind::List) {
            free(at<char *>(rec, f.off));
        } else if (f.kind == Kind::FruArray || f.kind == Kind::NodeArray) {
            each_element(rec, f, [](const void *el, auto &table) {
                free_fields(const_cast<void *>(el), table);
            });
            if (f.kind == Kind::FruArray) free(at<FRUListData *>(rec, f.off));
            else free(at<NodeData *>(rec, f.off));
        }
    }
}

}  // namespace

Parsed::Parsed(std::string_view text) {
    std::string z(text); /* the parser reads a NUL-terminated text */
    rec_ = vadmelp_makeSAELLogData(z.c_str());
}

Parsed::~Parsed() { free_record(rec_); }

void free_record(SAELLogData *rec) {
    if (!rec) return;
    free_fields(rec, vadmelp::kTop);
    free(rec);
}

std::string record_json(const SAELLogData &rec) {
    std::string out;
    out.reserve(4096);
    append_object(out, &rec, vadmelp::kTop);
    return out;
}

std::string record_words(const SAELLogData &rec) {
    std::string out;
    append_words(out, &rec, vadmelp::kTop);
    return out;
}

std::vector<std::pair<int, std::string>> node_hosts(const SAELLogData &rec) {
    std::vector<std::pair<int, std::string>> out;
    for (int32_t i = 0; rec.pNodeData && i < rec.numOfNodes; ++i)
        if (const char *h = rec.pNodeData[i].pHostName) out.emplace_back(i, h);
    return out;
}

std::string row_json(const Row &row) {
    std::string out;
    out.reserve(row.text.size() + (row.record ? row.record->size() : 4) + 160);
    int64_t sec = row.received_us / 1000000, usec = row.received_us % 1000000;
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    out += "{\"id\":" + std::to_string(row.id);
    out += ",\"received\":";
    app::json_append_string(out, app::iso_time(sec, usec, true));
    out += ",\"pid\":" + std::to_string(row.pid);
    out += ",\"uid\":" + std::to_string(row.uid);
    out += ",\"host\":";
    app::json_append_string(out, row.host);
    out += ",\"text\":";
    app::json_append_string(out, row.text);
    out += ",\"record\":";
    out += row.record ? *row.record : std::string("null");
    out += '}';
    return out;
}

}  // namespace vstore
