/*
 * terminal_text.cpp - the shown form of bytes (the rule is in
 * terminal_text.h).
 */
#include "terminal_text.h"

#include "json_text.h"

namespace app {

size_t safe_char_length(std::string_view s) {
    if (s.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(s[0]);
    // Controls and DEL give 0 here, so append_shown writes them as \xNN.
    if (c < 0x80) return c >= 0x20 && c < 0x7F ? 1 : 0;
    /* U+0080..U+009F are C2 80..C2 9F in UTF-8. */
    if (c == 0xC2 && s.size() > 1 && static_cast<unsigned char>(s[1]) < 0xA0) return 0;
    return utf8_sequence_length(s);
}

bool terminal_safe(std::string_view s) {
    // The loop stops at the first character that is not safe, and an empty s counts as safe.
    for (size_t i = 0; i < s.size();) {
        const size_t n = safe_char_length(s.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_shown(std::string &out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // A backslash is printable, yet it is doubled, so that a literal "\x41" in the input reads
        // back as "\\x41" and not as an escape.
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (size_t n = safe_char_length(s.substr(i)); n > 0) {
            out.append(s.data() + i, n);
            i += n;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        }
    }
}

std::string shown(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_shown(out, s);
    return out;
}

}  // namespace app
