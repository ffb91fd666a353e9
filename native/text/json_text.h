/*
 * json_text.h - JSON string escaping shared by the record store and the
 * operator commands.
 *
 * Trace texts and record fields are bytes, not necessarily UTF-8, yet the JSON
 * Lines the commands write must be valid UTF-8 for any consumer, and safe
 * on the terminal of whoever reads them.  The rule, the same in every
 * command:
 *
 *   - well-formed UTF-8 (shortest form, no surrogates, at most U+10FFFF)
 *     passes through unchanged, except the control characters;
 *   - '"' and '\' are escaped, and so is every control character
 *     (U+0000..U+001F as \b \f \n \r \t or \u00XX, DEL as \u007f, and the
 *     C1 controls U+0080..U+009F as \u0080..\u009f), so that no control
 *     byte reaches a terminal in any JSON line;
 *   - each byte that is not part of well-formed UTF-8 is written as \u00XX
 *     with its own value, so 0xFF becomes \u00ff.  A reader decodes such a
 *     byte as the character U+00XX; the original bytes are recoverable from
 *     the command's raw forms (the line format, or `vadmel-log show -o raw`).
 */
#ifndef VADMEL_TEXT_JSON_TEXT_H
#define VADMEL_TEXT_JSON_TEXT_H

#include <string>
#include <string_view>

namespace app {

/* Append bytes to out as a JSON string, quotes included. */
void json_append_string(std::string &out, std::string_view bytes);

/* The same, returned. */
std::string json_string(std::string_view bytes);

/* Length of the well-formed UTF-8 sequence that starts s (1..4), or 0 when
 * the bytes at s do not start one. */
size_t utf8_sequence_length(std::string_view s);

}  // namespace app

#endif
