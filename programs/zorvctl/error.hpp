#pragma once
// The one error value of the client: what to print and the exit status.

#include <expected>
#include <string>

namespace zorvctl {

// The process exit status; every failure maps to one of these.
enum class Exit {
  Ok = 0,
  Service = 1,        // the service answered with an error
  Usage = 2,          // bad arguments, a refused confirmation
  NotFound = 3,       // a path or sid that names nothing
  Unreachable = 4,    // the socket cannot be reached
  Interrupted = 130,  // stopped by SIGINT or SIGTERM (128 + SIGINT, as shells report it)
};

// Its kind is the exit status, which the program returns as it is.
struct Error {
  Exit exit = Exit::Service;
  std::string detail;

  // The whole text, printed as "zorvctl: <message>".
  std::string message() const { return detail; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Exit exit, std::string message) {
  return std::unexpected(Error{exit, std::move(message)});
}

}  // namespace zorvctl
