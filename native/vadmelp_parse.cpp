/*
 * vadmelp_parse.cpp - the record parser: property string -> SAELLogData.
 *
 * Every field is read as getProperty reads it: the value of the first place
 * anywhere in the text where its key is followed by "=", running to the next
 * ";" (or the end), absent when it begins with null.  Searching the text once
 * per key would cost keys x text, which a long hostile argument turns into
 * seconds, so the parser first indexes the text in one pass:
 *
 *  - Every key is a field name, or a field name, "." and an index written
 *    without leading zeros.  At each "=" at most a few characters before it
 *    decide which key, if any, ends there: the run of digits right before it
 *    (the index, preceded by "."), then a field name ending just before that
 *    (compared from its last character).  No key is the tail of another, so
 *    at most one key ends at any "="; a key found later in the text than its
 *    first place is ignored.  Each "=" thus costs a bounded amount of work.
 *  - The end of each indexed value is the first ";" after it; the values
 *    still waiting for their ";" are the last ones found, so each ";" closes
 *    them in one sweep.
 *  - Lookups then go through a hash table keyed by (field, index).
 *
 * atouin's total is taken modulo 2^32 and 10^32 is a multiple of 2^32, so only
 * the last 32 characters of a value can change it: an unsigned field costs at
 * most 32 steps however long its value.  Counts stop at the first character
 * that is not part of a number, and no number can run across a "=", so the
 * counts' scans never overlap.
 *
 * What the parser builds is bounded as well.  A list is padded with empty
 * items so that walking its count stays inside it, and a count above 8191
 * (more than any property string can describe) makes the record one that
 * cannot be stored.  Values that overlap one another are copied once per key,
 * so a long text can ask for storage in proportion to its length squared: a
 * text longer than any property string (8191 characters) may take at most
 * kLongTextStorage bytes, and a record that needs more cannot be stored.  A
 * text of property-string size is never refused: it cannot ask for more than
 * about 7 MB (both arrays at 8191 elements are 2.5 MB; the rest are copies of
 * values that run to the text's end, and padding).  When a record cannot be
 * stored, as when storage runs out, everything built so far is released and
 * the result is absent.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "vadmelp.h"
#include "vadmelp_fields.h"

using namespace vadmelp;

namespace {

// Storage that a text longer than a property string may ask for.
constexpr size_t kLongTextStorage = size_t{8} << 20;

// Field ids: the top-level fields, then FRUListData's, then NodeData's.  A key
// is coded as id * kSpan + index; indices from kSpan on are never asked for.
constexpr uint32_t kFruBase = kTopCount;
constexpr uint32_t kNodeBase = kTopCount + kFruCount;
constexpr uint32_t kNames = kTopCount + kFruCount + kNodeCount;
constexpr uint32_t kSpan = VADMELP_MAXCOUNT;

constexpr const Field &field_of(uint32_t id) {
    return id < kFruBase ? kTop[id] : id < kNodeBase ? kFru[id - kFruBase] : kNode[id - kNodeBase];
}

// Field names chained by their last character: [0] the top-level names,
// [1] the element names (which are followed by ".index" in a key).
struct Buckets {
    uint8_t first[2][128];
    uint8_t next[kNames];
};
constexpr uint8_t kEnd = 0xFF;

constexpr Buckets make_buckets() {
    Buckets b{};
    for (auto &set : b.first)
        for (auto &f : set) f = kEnd;
    for (uint32_t id = kNames; id-- > 0;) {
        const Field &f = field_of(id);
        uint8_t last = static_cast<uint8_t>(f.name[f.len - 1]);
        int set = id < kFruBase ? 0 : 1;
        b.next[id] = b.first[set][last];
        b.first[set][last] = static_cast<uint8_t>(id);
    }
    return b;
}
constexpr Buckets kBuckets = make_buckets();

struct Hit {
    uint32_t code;
    uint32_t pos;  // first character of the value
    uint32_t end;  // the ";" after it, or the text's end
};

// The first place of every key in one text.
class Index {
public:
    ~Index() {
        if (hits_ != stackHits_) free(hits_);
        if (slots_ != stackSlots_) free(slots_);
    }
    bool build(const char *p, size_t n);
    const Hit *find(uint32_t code) const {
        for (uint32_t s = hash(code);; s = (s + 1) & mask_) {
            uint32_t h = slots_[s];
            if (!h) return nullptr;
            if (hits_[h - 1].code == code) return &hits_[h - 1];
        }
    }

private:
    // Fibonacci hashing: the top bits of the product spread consecutive codes.
    uint32_t hash(uint32_t code) const { return (code * 0x9E3779B1u) >> shift_; }
    bool push(uint32_t code, uint32_t pos, uint32_t end);
    template <typename Emit>
    static void keys_ending_at(const char *p, size_t e, Emit &&emit);

    Hit stackHits_[128];
    uint32_t stackSlots_[512];
    Hit *hits_ = stackHits_;
    size_t nhits_ = 0, cap_ = 128;
    uint32_t *slots_ = stackSlots_;  // hit number + 1, 0 for a free slot
    uint32_t mask_ = 0;
    uint32_t shift_ = 32;
};

bool Index::push(uint32_t code, uint32_t pos, uint32_t end) {
    if (nhits_ == cap_) {
        size_t cap = cap_ * 2;
        Hit *h = static_cast<Hit *>(malloc(cap * sizeof(Hit)));
        if (!h) return false;
        memcpy(h, hits_, nhits_ * sizeof(Hit));
        if (hits_ != stackHits_) free(hits_);
        hits_ = h;
        cap_ = cap;
    }
    hits_[nhits_++] = Hit{code, pos, end};
    return true;
}

// Calls emit(code) for each key (of those a record has) whose "key=" ends
// with the "=" at position e.
template <typename Emit>
void Index::keys_ending_at(const char *p, size_t e, Emit &&emit) {
    size_t j = e;
    while (j > 0 && e - j < 5 && p[j - 1] >= '0' && p[j - 1] <= '9') --j;
    size_t digits = e - j;
    size_t nameEnd = e;
    int set = 0;
    uint32_t index = 0;
    if (digits) {
        // An index: at most 4 digits (below 8191), no leading zero, after ".".
        if (digits > 4 || j < 2 || p[j - 1] != '.' || (digits > 1 && p[j] == '0')) return;
        for (size_t k = j; k < e; ++k) index = index * 10 + static_cast<uint32_t>(p[k] - '0');
        if (index >= kSpan) return;
        nameEnd = j - 1;
        set = 1;
    }
    if (nameEnd == 0) return;
    uint8_t last = static_cast<uint8_t>(p[nameEnd - 1]);
    if (last >= 128) return;
    for (uint8_t id = kBuckets.first[set][last]; id != kEnd; id = kBuckets.next[id]) {
        const Field &f = field_of(id);
        if (f.len <= nameEnd && memcmp(p + nameEnd - f.len, f.name, f.len) == 0)
            emit(id * kSpan + index);
    }
}

bool Index::build(const char *p, size_t n) {
    size_t open = 0;  // hits from here on still wait for their ";"
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) {
        char c = p[i];
        if (c == ';') {
            for (size_t k = open; k < nhits_; ++k) hits_[k].end = static_cast<uint32_t>(i);
            open = nhits_;
        } else if (c == '=') {
            keys_ending_at(p, i, [&](uint32_t code) {
                ok = ok && push(code, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(n));
            });
        }
    }
    if (!ok) return false;

    size_t slots = 16;
    shift_ = 28;
    while (slots < 2 * nhits_) {
        slots *= 2;
        --shift_;
    }
    if (slots > sizeof stackSlots_ / sizeof stackSlots_[0]) {
        slots_ = static_cast<uint32_t *>(malloc(slots * sizeof(uint32_t)));
        if (!slots_) {
            slots_ = stackSlots_;
            return false;
        }
    }
    memset(slots_, 0, slots * sizeof(uint32_t));
    mask_ = static_cast<uint32_t>(slots - 1);
    for (size_t k = 0; k < nhits_; ++k) {
        uint32_t s = hash(hits_[k].code);
        while (slots_[s] && hits_[slots_[s] - 1].code != hits_[k].code) s = (s + 1) & mask_;
        if (!slots_[s]) slots_[s] = static_cast<uint32_t>(k + 1);  // the first place wins
    }
    return true;
}

struct Value {
    const char *s;
    size_t len;
};

class Parser {
public:
    Parser(const char *p, size_t n)
        : p_(p), budget_(n < VADMELP_MAXLEN ? SIZE_MAX : kLongTextStorage) {}
    bool index(size_t n) { return idx_.build(p_, n); }
    // The value of a key as getProperty would give it; false for absent.
    bool value(uint32_t code, Value &v) const {
        const Hit *h = idx_.find(code);
        if (!h || strncmp(p_ + h->pos, "null", 4) == 0) return false;
        v = Value{p_ + h->pos, h->end - h->pos};
        return true;
    }
    // Storage within the record's budget, zeroed or not.
    void *take(size_t n, bool zero) {
        if (n > budget_) return nullptr;
        budget_ -= n;
        return zero ? calloc(1, n) : malloc(n);
    }
    bool fill(const Field *fields, size_t nfields, uint32_t base, void *rec, uint32_t index);

private:
    char *list(const Value &v, int32_t count);
    template <typename T>
    bool array(const Field *fields, size_t nfields, uint32_t base, T *&out, int32_t count);

    const char *p_;
    Index idx_;
    size_t budget_;
};

unsigned fold_digits(const Value &v) {
    // Earlier characters are multiplied by 10^32 or more, which is 0 mod 2^32.
    size_t from = v.len > 32 ? v.len - 32 : 0;
    uint32_t total = 0;
    for (size_t k = from; k < v.len; ++k)
        total = total * 10u + static_cast<uint32_t>(static_cast<signed char>(v.s[k]) - 48);
    return total;
}

// atonulllist of the value, with empty items added where the count asks for
// more items than the value holds.
char *Parser::list(const Value &v, int32_t count) {
    size_t bars = 0;
    for (size_t k = 0; k < v.len; ++k) bars += v.s[k] == '|';
    // The value's bars and its terminator give bars + 1 items; one more NUL
    // ends the list as a list rebuilt from its text form always ends.
    size_t pad = count > 0 && static_cast<size_t>(count) > bars ? count - bars : 0;
    char *out = static_cast<char *>(take(v.len + 1 + pad, false));
    if (!out) return nullptr;
    for (size_t k = 0; k < v.len; ++k) out[k] = v.s[k] == '|' ? '\0' : v.s[k];
    memset(out + v.len, 0, 1 + pad);
    return out;
}

template <typename T>
bool Parser::array(const Field *fields, size_t nfields, uint32_t base, T *&out, int32_t count) {
    if (count < 0) return true;  // the count stays, the array is absent
    if (count > VADMELP_MAXCOUNT) return false;
    out = static_cast<T *>(take(sizeof(T) * (count ? static_cast<size_t>(count) : 1), true));
    if (!out) return false;
    for (int32_t i = 0; i < count; ++i)
        if (!fill(fields, nfields, base, &out[i], static_cast<uint32_t>(i))) return false;
    return true;
}

bool Parser::fill(const Field *fields, size_t nfields, uint32_t base, void *rec, uint32_t index) {
    for (size_t f = 0; f < nfields; ++f) {
        const Field &fd = fields[f];
        Value v;
        if (!value((base + static_cast<uint32_t>(f)) * kSpan + index, v)) continue;  // default
        switch (fd.kind) {
            case Kind::Text: {
                char *t = static_cast<char *>(take(v.len + 1, false));
                if (!t) return false;
                memcpy(t, v.s, v.len);
                t[v.len] = '\0';
                at<char *>(rec, fd.off) = t;
                break;
            }
            case Kind::Unsigned:
                at<uint32_t>(rec, fd.off) = fold_digits(v);
                break;
            case Kind::Count:
                // Stops at the ";" (or the end) like the conversion of a copy.
                at<int32_t>(rec, fd.off) = static_cast<int32_t>(strtol(v.s, nullptr, 10));
                break;
            case Kind::List: {
                int32_t count = at<int32_t>(rec, fd.countOff);
                if (count > VADMELP_MAXCOUNT) return false;
                char *l = list(v, count);
                if (!l) return false;
                at<char *>(rec, fd.off) = l;
                break;
            }
            case Kind::FruArray:
                if (!array(kFru, kFruCount, kFruBase, at<FRUListData *>(rec, fd.off),
                           at<int32_t>(rec, fd.countOff)))
                    return false;
                break;
            case Kind::NodeArray:
                if (!array(kNode, kNodeCount, kNodeBase, at<NodeData *>(rec, fd.off),
                           at<int32_t>(rec, fd.countOff)))
                    return false;
                break;
        }
    }
    return true;
}

// Releases what the parser built into a record (only it knows that every
// pointer is an allocation of its own and every array has its count).
void release(const Field *fields, size_t nfields, void *rec) {
    for (size_t f = 0; f < nfields; ++f) {
        const Field &fd = fields[f];
        switch (fd.kind) {
            case Kind::Text:
            case Kind::List:
                free(at<char *>(rec, fd.off));
                break;
            case Kind::FruArray:
            case Kind::NodeArray: {
                char *arr = at<char *>(rec, fd.off);
                if (!arr) break;
                int32_t count = at<int32_t>(rec, fd.countOff);
                bool fru = fd.kind == Kind::FruArray;
                size_t size = fru ? sizeof(FRUListData) : sizeof(NodeData);
                for (int32_t i = 0; i < count; ++i)
                    release(fru ? kFru : kNode, fru ? kFruCount : kNodeCount, arr + size * i);
                free(arr);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

extern "C" SAELLogData *vadmelp_makeSAELLogData(const char *p) {
    if (!p) return nullptr;
    size_t n = strlen(p);
    if (n >= UINT32_MAX) return nullptr;
    Parser ps(p, n);
    auto *rec = static_cast<SAELLogData *>(ps.take(sizeof(SAELLogData), true));
    if (!rec) return nullptr;
    if (!ps.index(n) || !ps.fill(kTop, kTopCount, 0, rec, 0)) {
        release(kTop, kTopCount, rec);
        free(rec);
        return nullptr;
    }
    return rec;
}
