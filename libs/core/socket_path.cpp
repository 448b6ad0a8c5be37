/*
 * Chooses the base directory and appends the fixed service part, keeping the rule itself apart
 * from the environment lookup.
 */
#include "core/socket_path.hpp"

#include "core/utf8.hpp"

namespace core {

std::filesystem::path socket_path(const std::optional<std::string>& socket_dir,
                                  const std::optional<std::string>& home) {
  // Home is joined as a string, so an empty one still gives the absolute /zorv/var/sockets.
  std::filesystem::path base = socket_dir ? *socket_dir : home ? *home + "/zorv/var/sockets" : "/root/zorv/var/sockets";
  return base / "zorv_voice" / "rpc.sock";
}

std::filesystem::path default_socket_path() { return socket_path(utf8_env("ZORV_SOCKET_DIR"), utf8_env("HOME")); }

}  // namespace core
