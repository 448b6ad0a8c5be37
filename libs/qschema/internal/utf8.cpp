/*
 * Decodes and encodes single UTF-8 characters and trims Unicode white space on top of that.
 * Decoding reads the length from the lead byte, gathers the payload bits and then checks the
 * value. The trimming functions step through the text by the decoded size and treat malformed
 * bytes as content, so these are never trimmed away.
 */
#include "qschema/internal/utf8.hpp"

namespace qschema::internal {

namespace {

struct Lead {
  std::size_t size;
  char32_t bits;
  char32_t min;  // smallest value that needs this many bytes
};

// Length and payload bits of a lead byte; size 0 for a byte that cannot lead.
Lead classify_lead(unsigned char byte) {
  if (byte < 0x80) return {1, byte, 0};
  if ((byte & 0xE0) == 0xC0) return {2, byte & 0x1Fu, 0x80};
  if ((byte & 0xF0) == 0xE0) return {3, byte & 0x0Fu, 0x800};
  if ((byte & 0xF8) == 0xF0) return {4, byte & 0x07u, 0x10000};
  return {0, 0, 0};
}

// Consumes one byte, so a scan always moves on and retries at the very next byte.
constexpr Decoded kMalformed{kInvalidScalar, 1, false};

}  // namespace

Decoded decode_utf8(std::string_view text, std::size_t pos) {
  const Lead lead = classify_lead(static_cast<unsigned char>(text[pos]));
  // Checked before the loop, which would otherwise read past the end of a cut-off sequence.
  if (lead.size == 0 || pos + lead.size > text.size()) return kMalformed;
  char32_t value = lead.bits;
  for (std::size_t i = 1; i < lead.size; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if ((byte & 0xC0) != 0x80) return kMalformed;
    // For E2 80 94 the value goes from 2 to 0x80 and then to 0x2014.
    value = (value << 6) | (byte & 0x3Fu);
  }
  // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, and so counts as overlong.
  if (value < lead.min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kMalformed;
  return {value, lead.size, true};
}

// The size of the value alone picks the length: 0xE9 takes two bytes, C3 A9.
std::string encode_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Byte offset where the trailing white space of text begins.
std::size_t content_end(std::string_view text) {
  // Scans forward, as characters vary in length; in "a b  " it ends at 3, past the b.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    pos += d.size;
    if (!d.valid || !is_white_space(d.scalar)) end = pos;
  }
  return end;
}

}  // namespace

std::string_view trim_end(std::string_view text) { return text.substr(0, content_end(text)); }

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_utf8(text, start);
    if (!d.valid || !is_white_space(d.scalar)) break;
    start += d.size;
  }
  // The result is a view into the caller's text, and empty if that was all white space.
  return trim_end(text.substr(start));
}

}  // namespace qschema::internal
