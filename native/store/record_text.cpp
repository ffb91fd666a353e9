/*
 * record_text.cpp - the forms of a stored record meant for a person: one
 * line per record (list) and the whole record field by field (show).
 *
 * Texts are bytes from any submitter, so every text is shown by the rule of
 * terminal_text.h (control characters and bytes outside UTF-8 as \xNN), and
 * no record can move the cursor, change the terminal's state or break the
 * one-line-per-record form.  The exact bytes are at hand with show -o raw
 * (into a file or a pipe) and in JSON.
 */
#include <string.h>

#include "store_internal.h"
#include "terminal_text.h"
#include "time_arg.h"
#include "vadmelp_fields.h"

namespace vstore {

using vadmelp::at;
using vadmelp::Field;
using vadmelp::Kind;

namespace {

std::string when(int64_t us, bool utc) {
    int64_t sec = us / 1000000, usec = us % 1000000;
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    return app::iso_time(sec, usec, utc);
}

/* "name" padded to a column, then the value. */
void line(std::string &out, int indent, std::string_view name, std::string_view value) {
    out.append(static_cast<size_t>(indent), ' ');
    out += name;
    size_t width = name.size() + static_cast<size_t>(indent);
    out.append(width < 24 ? 24 - width : 1, ' ');
    out += value;
    out += '\n';
}

template <size_t N>
void fields_text(std::string &out, int indent, const void *rec, const Field (&fields)[N]) {
    for (const Field &f : fields) {
        switch (f.kind) {
        case Kind::Text: {
            const char *t = at<char *>(rec, f.off);
            line(out, indent, f.name, t ? app::shown(t) : "null");
            break;
        }
        case Kind::Unsigned: line(out, indent, f.name, std::to_string(at<uint32_t>(rec, f.off))); break;
        case Kind::Count: line(out, indent, f.name, std::to_string(at<int32_t>(rec, f.off))); break;
        case Kind::List: {
            const char *l = at<char *>(rec, f.off);
            const int32_t n = at<int32_t>(rec, f.countOff);
            if (!l) {
                line(out, indent, f.name, "null");
                break;
            }
            line(out, indent, f.name, std::to_string(n > 0 ? n : 0) + " items");
            for (int32_t i = 0; i < n; ++i) {
                size_t len = strlen(l);
                line(out, indent + 2, std::to_string(i), app::shown(std::string_view(l, len)));
                l += len + 1;
            }
            break;
        }
        case Kind::FruArray:
        case Kind::NodeArray: {
            const int32_t n = at<int32_t>(rec, f.countOff);
            const bool fru = f.kind == Kind::FruArray;
            const void *a = fru ? static_cast<const void *>(at<FRUListData *>(rec, f.off))
                                : static_cast<const void *>(at<NodeData *>(rec, f.off));
            if (!a) {
                line(out, indent, f.name, "null");
                break;
            }
            line(out, indent, f.name, std::to_string(n > 0 ? n : 0) + (fru ? " FRU lists" : " nodes"));
            for (int32_t i = 0; i < n; ++i) {
                out.append(static_cast<size_t>(indent + 2), ' ');
                out += (fru ? "FRU list " : "node ") + std::to_string(i) + "\n";
                if (fru) fields_text(out, indent + 4, &static_cast<const FRUListData *>(a)[i], vadmelp::kFru);
                else fields_text(out, indent + 4, &static_cast<const NodeData *>(a)[i], vadmelp::kNode);
            }
            break;
        }
        }
    }
}

void field_or_dash(std::string &out, const std::optional<std::string> &v) {
    out += ' ';
    if (!v) out += '-';
    else if (v->empty()) out += "''";
    else app::append_shown(out, *v);
}

}  // namespace

std::string row_text(const Row &row, bool utc) {
    std::string out;
    line(out, 0, "id", std::to_string(row.id));
    line(out, 0, "received", when(row.received_us, utc));
    line(out, 0, "pid", std::to_string(row.pid));
    line(out, 0, "uid", std::to_string(row.uid));
    line(out, 0, "host", app::shown(row.host));
    Parsed parsed(row.text);
    if (!parsed.get()) {
        line(out, 0, "record", "null (the text could not be parsed; see show -o raw)");
        return out;
    }
    fields_text(out, 0, parsed.get(), vadmelp::kTop);
    return out;
}

std::string row_line(const Row &row, bool utc) {
    std::string out = std::to_string(row.id);
    out += ' ';
    out += when(row.received_us, utc);
    out += ' ';
    out += row.severity ? std::to_string(*row.severity) : "-";
    field_or_dash(out, row.creator);
    field_or_dash(out, row.refcode);
    field_or_dash(out, row.candidate);
    field_or_dash(out, row.symptom);
    return out;
}

}  // namespace vstore
