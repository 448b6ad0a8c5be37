/*
 * Builds the socket's path by joining strings, touching no file: home "/srv/u" gives
 * "/srv/u/zorv/var/sockets/zorv_voice/rpc.sock".
 */
#include "zorv_voice_server/internal/socket_path.hpp"

namespace zorv_voice_server {

std::filesystem::path socket_path(const std::optional<std::string>& socket_dir,
                                  const std::optional<std::string>& home) {
  std::filesystem::path base = socket_dir ? *socket_dir : home ? *home + "/zorv/var/sockets" : "/root/zorv/var/sockets";
  return base / "zorv_voice" / "rpc.sock";
}

}  // namespace zorv_voice_server
