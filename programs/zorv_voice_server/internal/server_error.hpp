#pragma once
// Why the service could not start.

#include <string>

namespace zorv_voice_server::internal {

struct ServerError {
  enum class Kind {
    DataDir,      // detail: the data directory's own message
    Store,        // detail: the object store's message
    SocketDir,    // detail: "{path}: {system error}"
    Bind,         // detail: "{path}: {system error}"
    Permissions,  // detail: "{path}: {system error}"
    Activation,   // detail: what is wrong with the sockets systemd passed
    Lock,         // detail: "{lock file path}: {system error}"
    InUse,        // detail: the socket path another instance serves
    // never raised: kept because start-up still parses the built-in schema,
    // which its tests show always parses
    Schema,  // detail: the schema parser's message
  };
  Kind kind;
  std::string detail;

  // The text printed after "Error: ", e.g. "Failed to parse schema: …" or
  // "failed to bind socket: /run/x/zorv_voice/rpc.sock: Address already in use (os error 98)".
  std::string message() const;
};

}  // namespace zorv_voice_server::internal
