#pragma once
// Where the service's socket lives.

#include <filesystem>
#include <optional>
#include <string>

namespace zorv_voice_server {

// The value of an environment variable; nothing when it is unset or not
// valid UTF-8.
std::optional<std::string> utf8_env(const char* name);

// {base}/zorv_voice/rpc.sock, where {base} is socket_dir when given (empty
// included: the socket is then relative to the working directory), else
// home followed by "/zorv/var/sockets", else "/root/zorv/var/sockets".
std::filesystem::path socket_path(const std::optional<std::string>& socket_dir,
                                  const std::optional<std::string>& home);

}  // namespace zorv_voice_server
