/*
 * terminal_text.h - bytes made safe to show to a person.
 *
 * Texts of records and trace lines come from any local user.  Before one
 * reaches a terminal, every byte that could move the cursor, change the
 * terminal's state or break a one-line form is shown as \xNN: the C0
 * controls, DEL, the C1 controls (U+0080..U+009F, which some terminals obey
 * as ESC sequences) and every byte that is not part of well-formed UTF-8.  A
 * backslash is shown as \\, so the form can be read back unambiguously.
 */
#ifndef VADMEL_TEXT_TERMINAL_TEXT_H
#define VADMEL_TEXT_TERMINAL_TEXT_H

#include <string>
#include <string_view>

namespace app {

/* Append bytes to out in their shown form. */
void append_shown(std::string &out, std::string_view bytes);

/* The same, returned. */
std::string shown(std::string_view bytes);

/* Length of the character at the start of s when it may reach a terminal
 * as it is (printable ASCII, or well-formed UTF-8 from U+00A0 up), else 0. */
size_t safe_char_length(std::string_view s);

/* Whether every character of s may reach a terminal as it is. */
bool terminal_safe(std::string_view s);

}  // namespace app

#endif
