/*
 * Builds the text for a start-up failure: the details of DataDir and Store stand as they are, the
 * other kinds get a prefix naming the step that failed.
 */
#include "zorv_voice_server/internal/server_error.hpp"

namespace zorv_voice_server::internal {

std::string ServerError::message() const {
  switch (kind) {
    case Kind::DataDir:
    case Kind::Store: return detail;
    case Kind::Schema: return "Failed to parse schema: " + detail;
    case Kind::SocketDir: return "failed to create socket directory: " + detail;
    case Kind::Bind: return "failed to bind socket: " + detail;
    case Kind::Permissions: return "failed to set socket permissions: " + detail;
    case Kind::Activation: return "failed to use the socket passed by systemd: " + detail;
    case Kind::Lock: return "failed to lock the socket directory: " + detail;
    case Kind::InUse: return "another instance of zorv_voice_server is already serving on " + detail;
  }
  // Reached only if kind holds a value outside the enumerators, as each case above returns.
  return detail;
}

}  // namespace zorv_voice_server::internal
