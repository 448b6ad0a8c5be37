/*
 * Builds the texts of store errors, turns sid allocation errors into store errors, and lets
 * OperationError answer for whichever error it holds.
 */
#include "quarn/store_error.hpp"

namespace quarn {

std::string StoreError::message() const {
  switch (kind) {
    case Kind::IoError: return "io error: " + detail;
    case Kind::SerializationError: return "serialization error: " + detail;
    case Kind::DeserializationError: return "deserialization error: " + detail;
    case Kind::NotFound: return "object not found: " + detail;
    case Kind::InvalidName: return "invalid name: " + detail;
    case Kind::HomeDirNotFound: return "home directory not found";
    case Kind::IndexError: return "index error: " + detail;
  }
  return "index error: " + detail;
}

StoreError store_error_from_allocation(const SidError& error) {
  // Passes the bare detail, since message() would put "io error: " in front twice.
  if (error.kind == SidError::Kind::IoError) return StoreError(StoreError::Kind::IoError, error.detail);
  return StoreError(StoreError::Kind::InvalidName, error.message());
}

bool OperationError::is_not_found() const {
  const auto* store = store_error();
  return store != nullptr && store->kind == StoreError::Kind::NotFound;
}

std::string OperationError::message() const {
  // The generic lambda compiles only if every alternative of error_ has a message() of its own.
  return std::visit([](const auto& error) { return error.message(); }, error_);
}

}  // namespace quarn
