#pragma once
// The listening socket and the serving loop.

#include <boost/asio/io_context.hpp>

#include <expected>
#include <filesystem>
#include <functional>

#include "core/unique_fd.hpp"
#include "zorv_voice_server/internal/runtime.hpp"
#include "zorv_voice_server/internal/server_context.hpp"
#include "zorv_voice_server/internal/server_error.hpp"

namespace zorv_voice_server::internal {

// Makes `path` this process's to bind: creates the socket's directory,
// takes an exclusive flock on "rpc.lock" beside the socket (so that of two
// instances starting at once only one goes on), and, when no process
// answers on a socket already at `path`, removes that stale file. Fails
// with Kind::InUse, touching nothing, when another instance holds the lock
// or answers on the socket. The returned lock must be held for as long as
// the socket is served.
std::expected<core::UniqueFd, ServerError> claim_socket_path(const std::filesystem::path& path);

// Binds a Unix stream socket at `path` (close-on-exec, non-blocking), sets
// the socket file's mode to 0770 and then listens with the system's maximum
// backlog. On failure nothing is cleaned up.
std::expected<core::UniqueFd, ServerError> listen_on(const std::filesystem::path& path);

// The serving loop, on the calling thread: accepts connections from
// `listening` and serves each on one of the workers, until the first SIGINT or
// SIGTERM. The signal handlers are installed when the loop starts; before
// that the signals keep their default action. Accept errors are logged
// ("Accept error: {error}", the same error at most once a second with the
// count of its repeats) and the loop goes on: at once, or after a pause of
// 10 ms doubling to 1 s while the process is out of descriptors or memory.
// The context must outlive the connections (stop the workers before
// destroying it). `on_serving` runs on the loop once it accepts and the
// signal handlers are in place; meanwhile the loop also does its
// housekeeping (watchdog, SIGHUP: internal/housekeeping.hpp).
void serve_until_signal(Runtime& workers, core::UniqueFd listening, const ServerContext& context,
                        std::function<void()> on_serving = {});

}  // namespace zorv_voice_server::internal
