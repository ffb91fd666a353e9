/*
 * vadmelp.cpp - property-string primitives and the record serialiser.
 *
 * The serialiser writes straight into its one 8192-byte buffer and keeps the
 * text's length as it goes, so each pair costs its own length, not the length
 * of the text before it.  The fit rule is setProperty's, applied to the length
 * in hand: a pair is taken only if the text stays at most 8190 characters
 * long, which always leaves room for the closing quote and the terminator.
 * List values are measured and written in place instead of being built as a
 * separate text first; the bytes written are those of nulllisttoa.
 *
 * Once a pair does not fit, the result can only be absent, so the serialiser
 * stops there instead of walking the rest of the record.
 */
#include "vadmelp.h"

#include <stdlib.h>
#include <string.h>

#include "vadmelp_fields.h"

using namespace vadmelp;

namespace {

constexpr char kNull[] = "null";

// Digits of v in decimal, written backwards ending at end; returns the start.
inline char *dec_backwards(uint32_t v, char *end) {
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

// Writes value in signed decimal with its terminator; returns the length.
inline size_t put_int(int value, char *out) {
    char tmp[12];
    char *e = tmp + sizeof tmp;
    uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char *s = dec_backwards(mag, e);
    if (value < 0) *--s = '-';
    size_t n = static_cast<size_t>(e - s);
    memcpy(out, s, n);
    out[n] = '\0';
    return n;
}

// The list text form's length for the first n items (0 for none).
inline size_t list_text_len(const char *list, int n) {
    size_t total = 0;
    const char *q = list;
    for (int i = 0; i < n; ++i) {
        size_t l = strlen(q);
        total += l + 1;
        q += l + 1;
    }
    return total;
}

inline void write_list_text(const char *list, int n, char *out) {
    const char *q = list;
    for (int i = 0; i < n; ++i) {
        size_t l = strlen(q);
        memcpy(out, q, l);
        out[l] = '|';
        out += l + 1;
        q += l + 1;
    }
}

// The text under construction.  failed becomes true at the first pair that
// does not fit; nothing is appended after that.
struct Writer {
    char *buf;
    size_t len;
    bool failed;

    bool room(size_t klen, size_t vlen) {
        if (failed || len + klen + vlen + 3 >= VADMELP_MAXLEN) {
            failed = true;
            return false;
        }
        return true;
    }
    // Appends key (klen bytes) and "=", leaving the value to the caller.
    char *open(const char *key, size_t klen) {
        memcpy(buf + len, key, klen);
        buf[len + klen] = '=';
        len += klen + 1;
        return buf + len;
    }
    void close(size_t vlen) {
        len += vlen;
        buf[len++] = ';';
        buf[len] = '\0';
    }
    void pair(const char *key, size_t klen, const char *value, size_t vlen) {
        if (!room(klen, vlen)) return;
        memcpy(open(key, klen), value, vlen);
        close(vlen);
    }
    void text(const char *key, size_t klen, const char *value) {
        if (!value) value = kNull;
        pair(key, klen, value, strlen(value));
    }
    void list(const char *key, size_t klen, const char *list, int n) {
        if (!list && n > 0) {  // nothing to walk: written as absent
            pair(key, klen, kNull, 4);
            return;
        }
        size_t vlen = list ? list_text_len(list, n) : 0;
        if (!room(klen, vlen)) return;
        if (vlen) write_list_text(list, n, open(key, klen));
        else open(key, klen);
        close(vlen);
    }
};

// Writes the pairs of one record (or array element) by its field table.  The
// key of an element field is its name with ".index" appended.
void write_fields(Writer &w, const Field *fields, size_t nfields, const void *rec,
                  const char *suffix, size_t slen);

void write_array(Writer &w, const Field *fields, size_t nfields, size_t elemSize,
                 const void *array, int count) {
    char suffix[12];
    for (int i = 0; i < count && !w.failed; ++i) {
        suffix[0] = '.';
        size_t slen = 1 + put_int(i, suffix + 1);
        write_fields(w, fields, nfields, static_cast<const char *>(array) + elemSize * i, suffix,
                     slen);
    }
}

void write_fields(Writer &w, const Field *fields, size_t nfields, const void *rec,
                  const char *suffix, size_t slen) {
    char key[64];
    for (size_t f = 0; f < nfields && !w.failed; ++f) {
        const Field &fd = fields[f];
        memcpy(key, fd.name, fd.len);
        memcpy(key + fd.len, suffix, slen);
        size_t klen = fd.len + slen;
        char num[20];
        switch (fd.kind) {
            case Kind::Text:
                w.text(key, klen, at<char *>(rec, fd.off));
                break;
            case Kind::Unsigned: {
                char *e = num + sizeof num;
                char *s = dec_backwards(at<uint32_t>(rec, fd.off), e);
                w.pair(key, klen, s, static_cast<size_t>(e - s));
                break;
            }
            case Kind::Count:
                w.pair(key, klen, num, put_int(at<int32_t>(rec, fd.off), num));
                break;
            case Kind::List:
                w.list(key, klen, at<char *>(rec, fd.off), at<int32_t>(rec, fd.countOff));
                break;
            case Kind::FruArray:
            case Kind::NodeArray: {
                const void *arr = at<void *>(rec, fd.off);
                if (!arr) {
                    w.pair(key, klen, kNull, 4);
                    break;
                }
                w.pair(key, klen, "*", 1);
                int count = at<int32_t>(rec, fd.countOff);
                if (fd.kind == Kind::FruArray)
                    write_array(w, kFru, kFruCount, sizeof(FRUListData), arr, count);
                else
                    write_array(w, kNode, kNodeCount, sizeof(NodeData), arr, count);
                break;
            }
        }
    }
}

}  // namespace

extern "C" {

int setProperty(char *p, int maxLen, const char *key, const char *value) {
    if (!p || !key || maxLen <= 0) return 1;
    if (!value) value = kNull;
    size_t l = strlen(p), kl = strlen(key), vl = strlen(value);
    if (l + kl + vl + 3 >= static_cast<size_t>(maxLen)) return 1;
    char *q = p + l;
    memcpy(q, key, kl);
    q[kl] = '=';
    memcpy(q + kl + 1, value, vl);
    q[kl + 1 + vl] = ';';
    q[kl + 2 + vl] = '\0';
    return 0;
}

char *getProperty(const char *p, const char *key) {
    if (!p || !key) return nullptr;
    // key and "=" must fit a 1000-character search text with its terminator.
    size_t kl = strnlen(key, 999);
    if (kl > 998) return nullptr;
    char search[1000];
    memcpy(search, key, kl);
    search[kl] = '=';
    search[kl + 1] = '\0';
    const char *v = strstr(p, search);
    if (!v) return nullptr;
    v += kl + 1;
    if (strncmp(v, kNull, 4) == 0) return nullptr;
    const char *e = strchr(v, ';');
    size_t n = e ? static_cast<size_t>(e - v) : strlen(v);
    char *out = static_cast<char *>(malloc(n + 1));
    if (!out) return nullptr;
    memcpy(out, v, n);
    out[n] = '\0';
    return out;
}

// Without a buffer there is nowhere to write; an absent name is taken as
// the empty one.  Either way nothing is read or written through a null.
char *buildKey(const char *name, int index, char *tmp) {
    if (!tmp) return nullptr;
    if (!name) name = "";
    size_t l = strlen(name);
    memmove(tmp, name, l);
    tmp[l] = '.';
    put_int(index, tmp + l + 1);
    return tmp;
}

char *itoa(int value, char *string, int /*radix: always decimal*/) {
    if (!string) return nullptr;
    put_int(value, string);
    return string;
}

char *uitoa(unsigned int value, char *string, int radix) {
    if (!string) return nullptr;
    string[0] = '\0';
    if (radix < 2 || radix > 36) return string;
    // Positions 0..15 are the scratch space; more digits would not fit.
    char *end = string + 16;
    char *s = end;
    unsigned r = static_cast<unsigned>(radix);
    do {
        if (s == string) {
            string[0] = '\0';
            return string;
        }
        unsigned d = value % r;
        *--s = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= r;
    } while (value);
    size_t n = static_cast<size_t>(end - s);
    memmove(string, s, n);
    string[n] = '\0';
    return string;
}

int atoin(const char *s) {
    if (!s) return 0;
    return static_cast<int>(strtol(s, nullptr, 10));
}

unsigned int atouin(const char *s) {
    if (!s) return 0;
    uint32_t total = 0;
    for (; *s; ++s) total = total * 10u + static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(*s)) - 48);
    return total;
}

int sizeof_nulllist(const char *inputString, int numOfNulls) {
    if (!inputString) return -1;
    return static_cast<int>(list_text_len(inputString, numOfNulls)) - 1;
}

char *nulllisttoa(const char *inputstring, int numOfNulls) {
    if (!inputstring && numOfNulls > 0) return nullptr;
    size_t n = inputstring ? list_text_len(inputstring, numOfNulls) : 0;
    char *out = static_cast<char *>(malloc(n + 1));
    if (!out) return nullptr;
    if (n) write_list_text(inputstring, numOfNulls, out);
    out[n] = '\0';
    return out;
}

char *atonulllist(const char *txt) {
    if (!txt) return nullptr;
    size_t n = strlen(txt);
    char *out = static_cast<char *>(malloc(n + 1));
    if (!out) return nullptr;
    for (size_t i = 0; i <= n; ++i) out[i] = txt[i] == '|' ? '\0' : txt[i];
    return out;
}

char *vadmelp_makestr(const SAELLogData *saelLog) {
    if (!saelLog) return nullptr;
    char *buf = static_cast<char *>(malloc(VADMELP_MAXLEN));
    if (!buf) return nullptr;
    buf[0] = '"';
    buf[1] = '\0';
    Writer w{buf, 1, false};
    write_fields(w, kTop, kTopCount, saelLog, "", 0);
    if (w.failed) {
        free(buf);
        return nullptr;
    }
    buf[w.len] = '"';
    buf[w.len + 1] = '\0';
    return buf;
}

}  // extern "C"
