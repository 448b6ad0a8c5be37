#pragma once
// The companion's error value.

#include <expected>
#include <string>

namespace zorv_voice_web {

struct WebError {
  enum class Kind {
    Usage,    // a command-line argument: the detail names it
    Token,    // the token file: its path and what is wrong with it
    Listen,   // a listening socket: the address and the system's text
    Service,  // the service's socket or answer: what failed
    Storage,  // a file below the data directory: its path and the system's text
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

template <typename T>
using Result = std::expected<T, WebError>;

}  // namespace zorv_voice_web
