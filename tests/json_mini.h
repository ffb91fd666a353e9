/*
 * json_mini.h - a small, strict JSON reader for the tests of commands that
 * print JSON: it rejects what a real parser rejects (bad escapes, raw control
 * characters, invalid UTF-8, trailing garbage) and keeps object keys in the
 * order they were written, so tests can check key order too.
 */
#ifndef VADMEL_TESTS_JSON_MINI_H
#define VADMEL_TESTS_JSON_MINI_H

#include <stdint.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace json {

// One parsed JSON node, tagged by kind; only the fields of that kind are filled. Numbers keep
// their written text, so i() and u() convert only when asked.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    std::string text;  // String: decoded; Number: as written
    std::vector<Value> items;
    // Object members, in order: names[i] is the key of values[i].  (Two
    // vectors, not pairs: a pair needs Value complete where it is declared.)
    std::vector<std::string> names;
    std::vector<Value> values;

    // Linear search in written order, so with a duplicate key the first one wins. Returns null for
    // an absent key and for any non-object, whose names list is empty.
    const Value *get(const std::string &key) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == key) return &values[i];
        return nullptr;
    }
    // A missing key yields one shared static Null value, so chained lookups such as v["a"]["b"]
    // never fail; the caller checks is_null() at the end.
    const Value &operator[](const std::string &key) const {
        static const Value missing;
        const Value *v = get(key);
        return v ? *v : missing;
    }
    std::vector<std::string> keys() const { return names; }
    // strtoll reads only the leading integer, so "1.5" gives 1; for u(), strtoull negates a
    // leading minus, so "-1" gives the largest uint64_t.
    int64_t i() const { return strtoll(text.c_str(), nullptr, 10); }
    uint64_t u() const { return strtoull(text.c_str(), nullptr, 10); }
    bool is_null() const { return kind == Null; }
};

class Parser {
public:
    explicit Parser(const std::string &s) : s_(s) {}
    // Whitespace may surround the single value, but all input must be consumed: "1 2" fails. On
    // failure v may be partly filled.
    bool parse(Value &v) {
        ws();
        if (!value(v, 0)) return false;
        ws();
        return at_ == s_.size();
    }

private:
    // Held by reference: the text must outlive the Parser. The inline parse() below keeps a
    // temporary alive for the whole call.
    const std::string &s_;
    size_t at_ = 0;

    void ws() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            at_++;
    }
    // Advances only on an exact match; compare never reads past the end, and at_ never exceeds the
    // size.
    bool lit(const char *w) {
        size_t n = strlen(w);
        if (s_.compare(at_, n, w) != 0) return false;
        at_ += n;
        return true;
    }
    // Writes a code point of at most 0x10FFFF (the largest a surrogate pair can make) as UTF-8;
    // for example, 0xE9 becomes C3 A9.
    static void utf8(std::string &out, uint32_t cp) {
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 63));
        } else if (cp < 0x10000) {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 63));
            out += (char)(0x80 | (cp & 63));
        } else {
            out += (char)(0xF0 | (cp >> 18));
            out += (char)(0x80 | ((cp >> 12) & 63));
            out += (char)(0x80 | ((cp >> 6) & 63));
            out += (char)(0x80 | (cp & 63));
        }
    }
    // Needs exactly four hex digits. at_ moves even when a digit is bad, but false then aborts the
    // whole parse.
    bool hex4(uint32_t &v) {
        if (at_ + 4 > s_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= (uint32_t)(c - '0');
            else if (c >= 'a' && c <= 'f') v |= (uint32_t)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= (uint32_t)(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    bool string(std::string &out) {
        if (at_ >= s_.size() || s_[at_] != '"') return false;
        at_++;
        while (at_ < s_.size()) {
            unsigned char c = (unsigned char)s_[at_];
            if (c == '"') {
                at_++;
                return true;
            }
            // Control characters below 0x20 must appear escaped, never raw.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++at_ >= s_.size()) return false;
                char e = s_[at_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        uint32_t cp;
                        if (!hex4(cp)) return false;
                        if (cp >= 0xD800 && cp < 0xDC00) {
                            uint32_t lo;
                            if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else if (cp >= 0xDC00 && cp < 0xE000) {
                            return false;
                        }
                        utf8(out, cp);
                        break;
                    }
                    default: return false;
                }
                continue;
            }
            // Raw bytes must form valid UTF-8.
            size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            // n is the sequence length taken from the lead byte; a stray continuation byte or a
            // byte of 0xF8 and up gives 0. C0 and C1 are refused as overlong two-byte forms, and
            // each following byte must be of the form 10xxxxxx.
            if (n == 0 || (n == 2 && c < 0xC2) || at_ + n > s_.size()) return false;
            for (size_t k = 1; k < n; ++k)
                if (((unsigned char)s_[at_ + k] >> 6) != 2) return false;
            out.append(s_, at_, n);
            at_ += n;
        }
        // The input ended before the closing quote.
        return false;
    }
    // Reads an optional minus, an integer part and an optional fraction. An exponent is not read,
    // so the text after it is left for the caller.
    bool number(std::string &out) {
        size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-') at_++;
        size_t digits = at_;
        while (at_ < s_.size() && isdigit((unsigned char)s_[at_])) at_++;
        // Short-circuiting keeps s_[digits] from being read when no digit follows. "0" and "-0"
        // pass; "01" fails.
        if (at_ == digits || (s_[digits] == '0' && at_ - digits > 1)) return false;
        if (at_ < s_.size() && s_[at_] == '.') {
            at_++;
            size_t f = at_;
            while (at_ < s_.size() && isdigit((unsigned char)s_[at_])) at_++;
            if (at_ == f) return false;
        }
        // Kept as written: "-12.50" stays "-12.50".
        out = s_.substr(start, at_ - start);
        return true;
    }
    bool value(Value &v, int depth) {
        // Nesting deeper than 64 levels fails, which bounds the recursion.
        if (depth > 64 || at_ >= s_.size()) return false;
        char c = s_[at_];
        if (c == '{') {
            v.kind = Value::Object;
            at_++;
            ws();
            // The comma operator consumes the brace and returns true, so "{}" gives an object with
            // no members.
            if (at_ < s_.size() && s_[at_] == '}') return at_++, true;
            for (;;) {
                std::string key;
                ws();
                if (!string(key)) return false;
                ws();
                if (!lit(":")) return false;
                ws();
                Value m;
                if (!value(m, depth + 1)) return false;
                // Duplicate keys are all kept, in order.
                v.names.push_back(key);
                v.values.push_back(std::move(m));
                ws();
                if (lit("}")) return true;
                if (!lit(",")) return false;
            }
        }
        if (c == '[') {
            v.kind = Value::Array;
            at_++;
            ws();
            if (at_ < s_.size() && s_[at_] == ']') return at_++, true;
            for (;;) {
                Value m;
                ws();
                if (!value(m, depth + 1)) return false;
                v.items.push_back(std::move(m));
                ws();
                if (lit("]")) return true;
                if (!lit(",")) return false;
            }
        }
        // Sets the kind, then returns whether the string was read.
        if (c == '"') return v.kind = Value::String, string(v.text);
        if (lit("true")) return v.kind = Value::Bool, v.b = true, true;
        if (lit("false")) return v.kind = Value::Bool, true;
        if (lit("null")) return v.kind = Value::Null, true;
        // Anything else is tried as a number; if that fails, kind is still Number but the parse
        // returns false.
        return v.kind = Value::Number, number(v.text);
    }
};

/* Parse text as one JSON value; false (and v unspecified) if it is not. */
inline bool parse(const std::string &text, Value &v) { return Parser(text).parse(v); }

}  // namespace json

#endif
