#pragma once
// Sids: the short base36 names of stored objects, and the errors of parsing
// and allocating them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarn {

// An object's name: a number and the length of its text. Identity is the
// text, so {1, 4} ("0001") and {1, 5} ("00001") are different sids. The
// default value {0, 4} ("0000") marks an object that has no sid yet.
struct Sid {
  std::uint64_t value = 0;
  std::size_t length = 4;
  bool operator==(const Sid&) const = default;
};

// Fewest and most characters of a sid text.
inline constexpr std::size_t kMinSidLength = 4;
inline constexpr std::size_t kMaxSidLength = 6;
// The first value that no sid text can hold (36^6).
inline constexpr std::uint64_t kSidCapacity = 2176782336ULL;
// The highest contributor id that may allocate sids.
inline constexpr std::uint16_t kMaxContributorId = 998;

// A failure of the base36 decoder, which accepts 0-9, a-z and A-Z.
struct Base36Error {
  enum class Kind {
    // never raised: kept because decode_base36 is public; the service decodes
    // only in parse_sid, and only text it has checked
    InvalidCharacter,
    EmptyString,
    Overflow,
  };
  Kind kind;
  std::string detail;  // the offending character for InvalidCharacter, else empty

  // "invalid character: 'c'", "empty string" or "numeric overflow".
  std::string message() const;
};

// A failure of sid parsing or allocation.
struct SidError {
  enum class Kind {
    ContributorIdTooLarge,  // detail: the id
    GlobalIdOverflow,       // detail: the value that did not fit
    InvalidFormat,          // detail: the text given
    InvalidCounterFile,     // detail: the contributor id
    InvalidConfigFile,      // detail: what is wrong with .meta/config, read again before an allocation
    IoError,                // detail: the system's description; passed on as the store's IoError
    // never raised: kept because their texts are among this type's fixed texts
    DecodeError,               // detail: the Base36Error's message (parse_sid decodes only checked text)
    MaxContributorsReached,    // no detail (only contributor 0 allocates)
    ContributorNotRegistered,  // detail: the contributor id
    InvalidName,
    SerializationError,
    NotFound,
    StorageError,
  };
  Kind kind;
  std::string detail;

  // A DecodeError carrying the decoder's message.
  static SidError decode(const Base36Error& error) { return {Kind::DecodeError, error.message()}; }

  // The fixed text of the kind with the detail inserted, for instance
  // "invalid sid format: ABCD".
  std::string message() const;
};

// Parses a sid text: 4 to 6 characters of 0-9 and a-z, nothing else.
std::expected<Sid, SidError> parse_sid(std::string_view text);

// The sid's base36 digits, left-padded with '0' to its length; a value whose
// digits are longer than the length is written in full.
std::string to_text(Sid sid);

// The length of the shortest text of a value: 4, 5 or 6 (6 also for values
// beyond the capacity).
std::size_t natural_length(std::uint64_t value);

// Decodes base36 digits of either case into a number.
std::expected<std::uint64_t, Base36Error> decode_base36(std::string_view text);

}  // namespace quarn
