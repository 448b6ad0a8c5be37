#pragma once
// The error of object-text conversion: a kind and its detail.

#include <string>
#include <utility>

namespace qtoml {

class QtomlError {
 public:
  enum class Kind {
    ParseError,         // the body is not valid TOML or does not fit the record
    SerializeError,     // the record cannot be written
    InvalidFormat,      // the "Q:\n" header is missing or wrong
    InvalidDatetime,    // the kinds below are never raised by the conversions here
    InvalidTime,
    InvalidCurrency,
    InvalidLocation,
    InvalidAddress,
    BinarySerialize,
    BinaryDeserialize,
    JsonSerialize,
    JsonDeserialize,
  };

  QtomlError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static QtomlError parse(std::string detail) { return {Kind::ParseError, std::move(detail)}; }
  static QtomlError serialize(std::string detail) { return {Kind::SerializeError, std::move(detail)}; }
  static QtomlError invalid_format(std::string detail) { return {Kind::InvalidFormat, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The kind's fixed prefix followed by the detail, for instance
  // "TOML parse error: missing field `content`".
  std::string message() const;

  bool operator==(const QtomlError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace qtoml
