#pragma once
// The service manager's side of the process: a listening socket passed by
// systemd (socket activation), status notifications (Type=notify) and the
// watchdog interval. Without systemd every function here finds nothing to
// do and start-up is the plain one.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/unique_fd.hpp"
#include "zorv_voice_server/internal/server_error.hpp"

namespace zorv_voice_server::internal {

// The listening socket systemd passed when LISTEN_FDS and LISTEN_PID name
// this process (made non-blocking; the variables are removed from the
// environment); nothing when they do not. An error when what was passed is
// not exactly one listening Unix stream socket. The socket file belongs to
// systemd: it is neither created, changed nor removed by the service.
std::expected<std::optional<core::UniqueFd>, ServerError> passed_listener();

// The path a Unix socket is bound to; empty when it has none.
std::filesystem::path bound_path(int fd);

// Sends `state` ("READY=1\nSTATUS=…") to the service manager through
// NOTIFY_SOCKET; nothing when the variable is unset.
void notify(std::string_view state);

// How often the serving loop tells the watchdog it is alive: half the
// interval WATCHDOG_USEC asks for (when WATCHDOG_PID, if set, names this
// process); nothing without a watchdog.
std::optional<std::chrono::microseconds> watchdog_interval();

}  // namespace zorv_voice_server::internal
