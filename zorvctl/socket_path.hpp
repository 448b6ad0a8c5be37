#pragma once
// Where the service listens when no --socket is given.

#include <filesystem>
#include <optional>
#include <string>

namespace zorvctl {

// {base}/zorv_voice/rpc.sock, where {base} is socket_dir when given (empty
// included: relative to the working directory), else home followed by
// "/zorv/var/sockets", else "/root/zorv/var/sockets" — the service's own rule.
std::filesystem::path socket_path(const std::optional<std::string>& socket_dir,
                                  const std::optional<std::string>& home);

// socket_path from ZORV_SOCKET_DIR and HOME (each unset when not valid UTF-8).
std::filesystem::path default_socket_path();

}  // namespace zorvctl
