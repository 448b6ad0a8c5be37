/*
 * Converts between base36 text and numbers, and builds the texts of the errors met on the way.
 * parse_sid applies the strict rules on length and alphabet before it hands the text to the more
 * lenient decode_base36, and to_text reverses the result. Failures come back as values, and no
 * state is kept between calls.
 */
#include "quarn/sid.hpp"

#include <limits>

namespace quarn {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

// The value of one base36 digit of either case, or -1.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// The whole UTF-8 sequence that starts at text[at], so that an error names
// a character rather than one byte of it.
std::string character_at(std::string_view text, std::size_t at) {
  // Where char is signed, bytes from 0x80 up are negative and would fail each comparison below,
  // hence the cast.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  // substr stops at the end of text, so a sequence cut short gives the bytes that are left.
  return std::string(text.substr(at, length));
}

}  // namespace

std::string Base36Error::message() const {
  switch (kind) {
    case Kind::InvalidCharacter: return "invalid character: '" + detail + "'";
    case Kind::EmptyString: return "empty string";
    case Kind::Overflow: return "numeric overflow";
  }
  return "numeric overflow";
}

std::string SidError::message() const {
  switch (kind) {
    case Kind::ContributorIdTooLarge: return "contributor id " + detail + " exceeds maximum 998";
    case Kind::GlobalIdOverflow: return "global id overflow: value " + detail + " exceeds 6-char capacity";
    case Kind::InvalidFormat: return "invalid sid format: " + detail;
    case Kind::InvalidCounterFile: return "invalid counter file for contributor " + detail;
    case Kind::DecodeError: return "base36 decode error: " + detail;
    case Kind::MaxContributorsReached: return "space has reached maximum contributors (999)";
    case Kind::ContributorNotRegistered:
      return "contributor " + detail + " not registered - call register_contributor first";
    case Kind::InvalidConfigFile: return "invalid config file: " + detail;
    case Kind::InvalidName: return "invalid name format: " + detail;
    case Kind::IoError: return "io error: " + detail;
    case Kind::SerializationError: return "serialization error: " + detail;
    case Kind::NotFound: return "object not found: " + detail;
    case Kind::StorageError: return "storage error: " + detail;
  }
  return "storage error: " + detail;
}

std::expected<std::uint64_t, Base36Error> decode_base36(std::string_view text) {
  if (text.empty()) return std::unexpected(Base36Error(Base36Error::Kind::EmptyString));
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int digit = digit_value(text[i]);
    if (digit < 0) {
      return std::unexpected(Base36Error(Base36Error::Kind::InvalidCharacter, character_at(text, i)));
    }
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. At the
    // limit, value is 512409557603043100: a last digit of 15 ('f') gives exactly kMax, while 16
    // ('g') lowers the bound by one and is refused.
    if (value > (kMax - static_cast<std::uint64_t>(digit)) / 36) {
      return std::unexpected(Base36Error(Base36Error::Kind::Overflow));
    }
    value = value * 36 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::expected<Sid, SidError> parse_sid(std::string_view text) {
  // kDigits has no capitals, so "ABCD" is refused here although decode_base36 would take it.
  const bool well_formed = text.size() >= kMinSidLength && text.size() <= kMaxSidLength &&
                           text.find_first_not_of(kDigits) == std::string_view::npos;
  if (!well_formed) return std::unexpected(SidError(SidError::Kind::InvalidFormat, std::string(text)));
  auto value = decode_base36(text);
  if (!value) return std::unexpected(SidError::decode(value.error()));
  // The length is kept because the number alone loses leading zeros: "00ab" becomes {371, 4}, from
  // 10 * 36 + 11.
  return Sid{*value, text.size()};
}

std::string to_text(Sid sid) {
  std::string digits;
  std::uint64_t value = sid.value;
  // The body runs at least once, so that 0 still yields one digit.
  do {
    // Remainders come lowest digit first, so each goes in front: 371 gives 'b', then 'a'.
    digits.insert(digits.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  // The comparison also guards the unsigned subtraction, which would wrap for digits longer than
  // the length.
  if (digits.size() < sid.length) digits.insert(0, sid.length - digits.size(), '0');
  return digits;
}

std::size_t natural_length(std::uint64_t value) {
  // The bounds are 36^4 and 36^5, the first values that need five and six digits.
  if (value < 1679616ULL) return 4;
  if (value < 60466176ULL) return 5;
  return 6;
}

}  // namespace quarn
