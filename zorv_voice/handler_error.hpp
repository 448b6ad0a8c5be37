#pragma once
// The error of every voice operation: a kind and a message. Its display
// text, which clients receive as the JSON-RPC error message, is the kind's
// prefix followed by the message.

#include <string>
#include <utility>

namespace zorv_voice {

enum class HandlerErrorKind { NotFound, InvalidInput, PermissionDenied, Internal };

struct HandlerError {
  HandlerErrorKind kind;
  std::string message;

  static HandlerError not_found(std::string text) { return {HandlerErrorKind::NotFound, std::move(text)}; }
  static HandlerError invalid_input(std::string text) { return {HandlerErrorKind::InvalidInput, std::move(text)}; }
  static HandlerError permission_denied(std::string text) {
    return {HandlerErrorKind::PermissionDenied, std::move(text)};
  }
  static HandlerError internal(std::string text) { return {HandlerErrorKind::Internal, std::move(text)}; }

  // "Not found: …", "Invalid input: …", "Permission denied: …", "Internal error: …".
  std::string display() const {
    switch (kind) {
      case HandlerErrorKind::NotFound: return "Not found: " + message;
      case HandlerErrorKind::InvalidInput: return "Invalid input: " + message;
      case HandlerErrorKind::PermissionDenied: return "Permission denied: " + message;
      case HandlerErrorKind::Internal: break;
    }
    return "Internal error: " + message;
  }
};

}  // namespace zorv_voice
