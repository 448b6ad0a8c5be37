/*
 * Builds the quoted text in one pass over the bytes, giving the common escapes their short forms
 * and handing other control characters to append_code.
 */
#include "core/quote.hpp"

namespace core {
namespace {

void append_code(std::string& out, unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u{";
  if (value >= 0x10) out += kDigits[value >> 4];
  out += kDigits[value & 0xf];
  out += '}';
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          append_code(out, byte);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) < 0xa0) {
          // U+0080..U+009F: two bytes in UTF-8, the second the code point.
          append_code(out, static_cast<unsigned char>(text[++i]));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace core
