#pragma once
// The error of every voice operation: a kind and a detail. Its message,
// which clients receive as the JSON-RPC error message, is the kind's prefix
// followed by the detail.

#include <string>
#include <utility>

namespace zorv_voice {

struct HandlerError {
  enum class Kind {
    NotFound,
    InvalidInput,
    Internal,
    // never raised: kept because their texts are among this type's fixed texts
    PermissionDenied,
  };
  Kind kind;
  std::string detail;

  static HandlerError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static HandlerError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static HandlerError permission_denied(std::string text) { return {Kind::PermissionDenied, std::move(text)}; }
  static HandlerError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  // "Not found: …", "Invalid input: …", "Permission denied: …", "Internal error: …".
  std::string message() const {
    switch (kind) {
      case Kind::NotFound: return "Not found: " + detail;
      case Kind::InvalidInput: return "Invalid input: " + detail;
      case Kind::PermissionDenied: return "Permission denied: " + detail;
      case Kind::Internal: break;
    }
    return "Internal error: " + detail;
  }
};

}  // namespace zorv_voice
