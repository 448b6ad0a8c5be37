#pragma once
// Where the service's socket lives.

#include <filesystem>
#include <optional>
#include <string>

namespace zorv_voice_server {

// {base}/zorv_voice/rpc.sock, where {base} is socket_dir when given (empty
// included: the socket is then relative to the working directory), else
// home followed by "/zorv/var/sockets", else "/root/zorv/var/sockets".
std::filesystem::path socket_path(const std::optional<std::string>& socket_dir,
                                  const std::optional<std::string>& home);

}  // namespace zorv_voice_server
