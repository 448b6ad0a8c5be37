#pragma once
// The errors of the object store: StoreError, the store's own failure, and
// OperationError, what an operation fails with (a StoreError, or the
// SidError of a malformed sid given by the caller).

#include <string>
#include <utility>
#include <variant>

#include "quarn/sid.hpp"

namespace quarn {

// A failure of a store operation; message() is the kind's fixed prefix
// followed by the detail.
struct StoreError {
  enum class Kind {
    IoError,               // "io error: " + the system's description
    SerializationError,    // "serialization error: " + the object-text error
    DeserializationError,  // "deserialization error: " + the object-text error
    NotFound,              // "object not found: " + the sid text
    InvalidName,           // "invalid name: " + allocation or configuration failure
    HomeDirNotFound,       // "home directory not found"
    // never raised: kept because their texts are among this type's fixed texts
    IndexError,  // "index error: " + detail (the store keeps no index)
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

// How an allocation failure reaches store callers: an I/O failure as
// IoError with its description, every other failure as InvalidName with the
// sid error's text.
StoreError store_error_from_allocation(const SidError& error);

// What a store operation fails with: the store's own error, or the SidError
// of a malformed sid given by the caller. Callers usually only pass
// message() on.
class OperationError {
 public:
  OperationError(StoreError error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  OperationError(SidError error) : error_(std::move(error)) {}    // NOLINT: implicit by design

  // The store's error, or nullptr when the sid was malformed.
  const StoreError* store_error() const { return std::get_if<StoreError>(&error_); }
  // The sid error, or nullptr when the store failed.
  const SidError* sid_error() const { return std::get_if<SidError>(&error_); }
  // Whether this is the store's NotFound.
  bool is_not_found() const;
  std::string message() const;

 private:
  std::variant<StoreError, SidError> error_;
};

}  // namespace quarn
