/*
 * default_socket_path reads the environment and passes both values to socket_path, which builds
 * the path from its arguments alone, without checking that anything exists there.
 */
#include "zorvctl/socket_path.hpp"

#include "core/utf8.hpp"

namespace zorvctl {

std::filesystem::path socket_path(const std::optional<std::string>& socket_dir,
                                  const std::optional<std::string>& home) {
  std::filesystem::path base = socket_dir ? *socket_dir : home ? *home + "/zorv/var/sockets" : "/root/zorv/var/sockets";
  return base / "zorv_voice" / "rpc.sock";
}

std::filesystem::path default_socket_path() {
  return socket_path(core::utf8_env("ZORV_SOCKET_DIR"), core::utf8_env("HOME"));
}

}  // namespace zorvctl
