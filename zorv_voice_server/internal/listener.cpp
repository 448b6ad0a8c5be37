/*
 * Opens a Unix stream socket at a filesystem path and hands each accepted connection to a worker's
 * io_context until SIGINT or SIGTERM arrives. The work has two steps: listen_on returns a
 * listening descriptor or a ServerError, and serve_until_signal takes that descriptor over and
 * blocks. Accepting and signal handling share one io_context run by the calling thread, so their
 * handlers never overlap and need no locks.
 */
#include "zorv_voice_server/internal/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstring>
#include <system_error>

#include "core/log/log.hpp"
#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "zorv_voice_server/internal/connection.hpp"
#include "zorv_voice_server/internal/fatal.hpp"
#include "zorv_voice_server/internal/housekeeping.hpp"

namespace zorv_voice_server {
namespace {

namespace fs = std::filesystem;
using boost::asio::local::stream_protocol;

ServerError system_failure(ServerError::Kind kind, const fs::path& path, std::string error_text) {
  return {kind, path.string() + ": " + std::move(error_text)};
}

std::expected<core::UniqueFd, ServerError> bind_socket(const fs::path& path) {
  std::string text = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed address supplies after the
  // copy. If sun_path has 108 bytes, as on Linux, a path of 107 bytes fits and one of 108 is
  // refused.
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected(ServerError{ServerError::Kind::Bind, text + ": path too long for a Unix socket address"});
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(system_failure(ServerError::Kind::Bind, path, core::last_errno_text()));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(system_failure(ServerError::Kind::Bind, path, core::last_errno_text()));
  }
  return fd;
}

std::string accept_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return core::errno_text(error.value());
  return error.message();
}

// Refers to objects owned by the caller of accept_next and is itself captured by reference in the
// pending accept, so it must stay in place until the io_context has stopped running.
struct AcceptLoop {
  stream_protocol::acceptor& acceptor;
  Runtime& workers;
  const Router& router;
  // Taken before the first accept: an accept error may mean that no file
  // can be opened, so the logger must not be created then.
  std::shared_ptr<spdlog::logger> log;
};

// Accepts until the acceptor is closed; the workers take the connections
// in turn.
void accept_next(AcceptLoop& loop) {
  // The new socket is bound to the io_context of the next worker, while this handler still runs on
  // the acceptor's own.
  loop.acceptor.async_accept(loop.workers.next_io().get_executor(),
                             [&loop](boost::system::error_code error, UnixSocket socket) {
                               // Closing the acceptor completes the pending accept with an error.
                               // Testing for that first ends the loop without logging shutdown as
                               // a failure.
                               if (!loop.acceptor.is_open()) return;
                               if (error) {
                                 SPDLOG_LOGGER_ERROR(loop.log, "Accept error: {}", accept_error_text(error));
                               } else {
                                 serve_connection(std::move(socket), loop.router);
                               }
                               accept_next(loop);
                             });
}

}  // namespace

std::expected<core::UniqueFd, ServerError> listen_on(const fs::path& path) {
  std::error_code error;
  // An existing directory is not an error here, and a bare file name skips the call and leaves the
  // error clear.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) {
    return std::unexpected(system_failure(ServerError::Kind::SocketDir, path.parent_path(),
                                          core::errno_text(error.value())));
  }
  ::unlink(path.c_str());
  // Binding creates the socket file and fails if the path already exists, hence the unlink before
  // it. The unlink's result is not checked: a file it could not remove shows up as a bind error.
  core::UniqueFd fd = TRY(bind_socket(path));
  // The mode is set before listening: until listen() nobody can connect,
  // so no client ever reaches the socket with the umask's permissions.
  if (::chmod(path.c_str(), 0770) != 0) {
    return std::unexpected(system_failure(ServerError::Kind::Permissions, path, core::last_errno_text()));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(system_failure(ServerError::Kind::Bind, path, core::last_errno_text()));
  }
  return fd;
}

void serve_until_signal(Runtime& workers, core::UniqueFd listening, const Router& router,
                        std::function<void()> on_serving) {
  boost::asio::io_context io(1);
  stream_protocol::acceptor acceptor(io);
  boost::system::error_code error;
  // Ownership of the descriptor passes to the acceptor, which closes it from here on.
  acceptor.assign(stream_protocol(), listening.release(), error);
  if (error) fatal("failed to adopt the listening socket: " + error.message());

  auto log = core::log::get("zorv_voice_server");
  boost::asio::signal_set signals(io);
  signals.add(SIGINT, error);
  if (error) fatal("failed to install Ctrl+C handler");
  signals.add(SIGTERM, error);
  if (error) fatal("failed to install SIGTERM handler");
  Housekeeping housekeeping(io, std::move(on_serving));
  // Waits for one signal only. The captured locals outlive the handler because io.run() returns
  // before they are destroyed.
  signals.async_wait([&acceptor, &log, &housekeeping](boost::system::error_code error, int signal) {
    if (error) return;
    if (signal == SIGINT) SPDLOG_LOGGER_INFO(log, "Received SIGINT, shutting down gracefully...");
    if (signal == SIGTERM) SPDLOG_LOGGER_INFO(log, "Received SIGTERM, shutting down gracefully...");
    boost::system::error_code ignored;
    acceptor.close(ignored);
    housekeeping.stop();
  });
  AcceptLoop accepting{acceptor, workers, router, log};
  accept_next(accepting);
  // Returns once nothing is pending on io, so anything added to this io_context must also be ended
  // by the signal handler.
  io.run();
}

}  // namespace zorv_voice_server
