#pragma once
// Texts from outside (a name, a provider's answer, a log field) shown in a
// message or a log line, where a control character would move a terminal's
// cursor, fake a line or hide what follows.

#include <string>
#include <string_view>

namespace core {

// `text` in double quotes: the quote and the backslash escaped with a
// backslash, line feed, carriage return, tab and NUL as \n, \r, \t and \0,
// and every other control character (C0, DEL, and the C1 range U+0080 to
// U+009F, which terminals also obey) as \u{hex}. Everything else, invalid
// UTF-8 included, is copied as it is.
std::string quoted(std::string_view text);

}  // namespace core
