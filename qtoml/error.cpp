/*
 * Turns an error into one readable line: the kind selects a fixed prefix and the detail follows
 * it.
 */
#include "qtoml/error.hpp"

namespace qtoml {

std::string QtomlError::message() const {
  // There is no default case, so compilers that check switches over enums can point out a kind
  // added without a text.
  switch (kind_) {
    case Kind::ParseError: return "TOML parse error: " + detail_;
    case Kind::SerializeError: return "TOML serialization error: " + detail_;
    case Kind::InvalidFormat: return "Invalid QTOML format: " + detail_;
    case Kind::InvalidDatetime:
      // Here the detail is the rejected text itself and is quoted: "soon" ends the message with
      // got 'soon'.
      return "Invalid datetime format: expected 'YYYY-MM-DD HH:MM:SS', got '" + detail_ + "'";
    case Kind::InvalidTime: return "Invalid time: " + detail_;
    case Kind::InvalidCurrency: return "Invalid currency: " + detail_;
    case Kind::InvalidLocation: return "Invalid location: " + detail_;
    case Kind::InvalidAddress: return "Invalid address: " + detail_;
    case Kind::BinarySerialize: return "Binary serialization error: " + detail_;
    case Kind::BinaryDeserialize: return "Binary deserialization error: " + detail_;
    case Kind::JsonSerialize: return "JSON serialization error: " + detail_;
    case Kind::JsonDeserialize: return "JSON deserialization error: " + detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return detail_;
}

}  // namespace qtoml
