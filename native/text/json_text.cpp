/*
 * json_text.cpp - JSON string escaping (the rule is in json_text.h).
 */
#include "json_text.h"

namespace app {

// Each multi-byte form checks its lead byte and continuation bytes, then its second byte's range.
// E0 must be followed by A0 or above, so E0 80 80, an overlong NUL, gives 0. ED must be followed
// by less than A0, so ED A0 80 (U+D800) gives 0. F4 must be followed by less than 90, so F4 90 80
// 80 gives 0.
size_t utf8_sequence_length(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bound check makes a sequence cut short by the end of s give 0 rather than reading past
    // it.
    const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong two-byte forms, so the valid two-byte leads begin at C2.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0; // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0; // above U+10FFFF
        return 4;
    }
    return 0;  // a continuation byte, C0, C1 or F5..FF
}

void json_append_string(std::string &out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto escape_byte = [&](unsigned char c) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            // Runs of plain ASCII, the common case, are copied in one go.
            size_t j = i + 1;
            while (j < s.size()) {
                const unsigned char d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            // A byte below 0x80 that reaches here is a control other than the named ones, or DEL,
            // so it is never looked up as UTF-8.
            const size_t n = c < 0x80 ? 0 : utf8_sequence_length(s.substr(i));
            if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
                escape_byte(static_cast<unsigned char>(s[i + 1]));  // C1, U+0080..U+009F
                i += 2;
            } else if (n > 0) {
                out.append(s.data() + i, n);
                i += n;
            } else {  // the other C0 controls, DEL, and bytes outside UTF-8
                escape_byte(c);
                ++i;
            }
            continue;
        }
        }
        // Only the named escapes of the switch reach this line, and each of them consumes one
        // byte.
        ++i;
    }
    out += '"';
}

std::string json_string(std::string_view bytes) {
    std::string out;
    // The extra two bytes are for the quotes; escapes can still make the string grow past this.
    out.reserve(bytes.size() + 2);
    json_append_string(out, bytes);
    return out;
}

}  // namespace app
