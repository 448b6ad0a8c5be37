#pragma once
// Where the service's socket lives: the one rule the service and its
// clients share.

#include <filesystem>
#include <optional>
#include <string>

namespace core {

// {base}/zorv_voice/rpc.sock, where {base} is socket_dir when given (empty
// included: the socket is then relative to the working directory), else
// home followed by "/zorv/var/sockets", else "/root/zorv/var/sockets".
std::filesystem::path socket_path(const std::optional<std::string>& socket_dir, const std::optional<std::string>& home);

// socket_path from ZORV_SOCKET_DIR and HOME (each taken as unset when it is
// not valid UTF-8).
std::filesystem::path default_socket_path();

}  // namespace core
