/*
 * Builds the text of an error by putting the fixed prefix of its kind before the detail; the
 * datetime kind quotes the detail after the expected pattern instead.
 */
#include "qtoml/error.hpp"

namespace qtoml {

std::string QtomlError::message() const {
  // There is no default label, so compilers that warn about unhandled enumerators can point out a
  // new kind without a text.
  switch (kind) {
    case Kind::ParseError: return "TOML parse error: " + detail;
    case Kind::SerializeError: return "TOML serialization error: " + detail;
    case Kind::InvalidFormat: return "Invalid QTOML format: " + detail;
    case Kind::InvalidDatetime: return "Invalid datetime format: expected 'YYYY-MM-DD HH:MM:SS', got '" + detail + "'";
    case Kind::InvalidTime: return "Invalid time: " + detail;
    case Kind::InvalidCurrency: return "Invalid currency: " + detail;
    case Kind::InvalidLocation: return "Invalid location: " + detail;
    case Kind::InvalidAddress: return "Invalid address: " + detail;
    case Kind::BinarySerialize: return "Binary serialization error: " + detail;
    case Kind::BinaryDeserialize: return "Binary deserialization error: " + detail;
    case Kind::JsonSerialize: return "JSON serialization error: " + detail;
    case Kind::JsonDeserialize: return "JSON deserialization error: " + detail;
  }
  return detail;
}

}  // namespace qtoml
