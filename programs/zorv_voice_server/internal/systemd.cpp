/*
 * Deals with the service manager through libsystemd. passed_listener() has three outcomes: a
 * descriptor, nothing when none was passed, so that the caller binds its own, or an error. For a
 * passed socket, bound_path() then recovers the path from the descriptor itself.
 */
#include "zorv_voice_server/internal/systemd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/sys_error.hpp"

namespace zorv_voice_server::internal {
namespace {

ServerError activation_failure(std::string detail) { return {ServerError::Kind::Activation, std::move(detail)}; }

}  // namespace

std::expected<std::optional<core::UniqueFd>, ServerError> passed_listener() {
  // The 1 removes the variables, so a second call would find nothing.
  const int count = ::sd_listen_fds(1);
  if (count == 0) return std::nullopt;
  if (count < 0) return std::unexpected(activation_failure(core::errno_text(-count)));
  // Every passed descriptor is ours to close, also when we refuse them.
  for (int fd = SD_LISTEN_FDS_START + 1; fd < SD_LISTEN_FDS_START + count; ++fd) ::close(fd);
  core::UniqueFd fd(SD_LISTEN_FDS_START);
  if (count != 1) {
    return std::unexpected(activation_failure(std::to_string(count) + " sockets passed; expected one"));
  }
  // The 1 demands a listening socket; a negative result, an error of the check itself, is refused
  // as well.
  if (::sd_is_socket_unix(fd.get(), SOCK_STREAM, 1, nullptr, 0) <= 0) {
    return std::unexpected(activation_failure("the passed descriptor is not a listening Unix stream socket"));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
    return std::unexpected(activation_failure(core::last_errno_text()));
  }
  return std::optional<core::UniqueFd>(std::move(fd));
}

std::filesystem::path bound_path(int fd) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  // An unnamed socket reports no bytes beyond the family.
  if (address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) return {};
  const char* path = address.sun_path;
  // A path that fills sun_path has no terminator, hence the bound. An abstract name starts with a
  // null byte and so gives an empty path.
  return std::string(path, ::strnlen(path, length - offsetof(sockaddr_un, sun_path)));
}

void notify(std::string_view state) { (void)::sd_notify(0, std::string(state).c_str()); }

std::optional<std::chrono::microseconds> watchdog_interval() {
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  // Half leaves room for a late tick: 30000000 gives 15 seconds.
  return std::chrono::microseconds(usec / 2);
}

}  // namespace zorv_voice_server::internal
