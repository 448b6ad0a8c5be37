#pragma once
// The error of object-text conversion: a kind and its detail.

#include <string>
#include <utility>

namespace qtoml {

struct QtomlError {
  enum class Kind {
    ParseError,      // the body is not valid TOML or does not fit the record
    SerializeError,  // the record cannot be written
    InvalidFormat,   // the "Q:\n" header is missing or wrong
    // never raised: kept because their texts are among this type's fixed texts
    InvalidDatetime,
    InvalidTime,
    InvalidCurrency,
    InvalidLocation,
    InvalidAddress,
    BinarySerialize,
    BinaryDeserialize,
    JsonSerialize,
    JsonDeserialize,
  };
  Kind kind;
  std::string detail;

  static QtomlError parse(std::string detail) { return {Kind::ParseError, std::move(detail)}; }
  static QtomlError serialize(std::string detail) { return {Kind::SerializeError, std::move(detail)}; }
  static QtomlError invalid_format(std::string detail) { return {Kind::InvalidFormat, std::move(detail)}; }

  // The kind's fixed prefix followed by the detail, for instance
  // "TOML parse error: missing field `content`".
  std::string message() const;

  bool operator==(const QtomlError&) const = default;
};

}  // namespace qtoml
