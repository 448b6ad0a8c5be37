#pragma once
// The listening socket and the serving loop.

#include <boost/asio/io_context.hpp>

#include <expected>
#include <filesystem>
#include <functional>

#include "core/unique_fd.hpp"
#include "zorv_voice_server/internal/router.hpp"
#include "zorv_voice_server/internal/runtime.hpp"
#include "zorv_voice_server/internal/server_error.hpp"

namespace zorv_voice_server {

// Creates the socket's directory, removes whatever file is at `path`, binds
// a Unix stream socket there (close-on-exec, non-blocking), sets the socket
// file's mode to 0770 and then listens with the system's maximum backlog.
// On failure nothing is cleaned up.
std::expected<core::UniqueFd, ServerError> listen_on(const std::filesystem::path& path);

// The serving loop, on the calling thread: accepts connections from
// `listening` and serves each on one of the workers, until the first SIGINT or
// SIGTERM. The signal handlers are installed when the loop starts; before
// that the signals keep their default action. Accept errors are logged and
// the loop goes on. The router must outlive the connections (stop the
// workers before destroying it). `on_serving` runs on the loop once it
// accepts and the signal handlers are in place; meanwhile the loop also
// does its housekeeping (watchdog, SIGHUP: internal/housekeeping.hpp).
void serve_until_signal(Runtime& workers, core::UniqueFd listening, const Router& router,
                        std::function<void()> on_serving = {});

}  // namespace zorv_voice_server
