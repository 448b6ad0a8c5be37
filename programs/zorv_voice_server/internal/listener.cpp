/*
 * Claims a Unix socket path, listens on it and hands accepted connections to the workers. The
 * three public functions belong in this order: claim_socket_path, whose lock stays held while
 * serving, then listen_on, then serve_until_signal. Accepting, the pause after a shortage and the
 * signals all run as handlers on one io_context driven by the calling thread, so they share the
 * AcceptLoop without locking. Each accept handler starts the next accept, directly or through
 * retry_after, until the signal handler closes the acceptor.
 */
#include "zorv_voice_server/internal/listener.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>

#include "core/log/log.hpp"
#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "zorv_voice_server/internal/connection.hpp"
#include "zorv_voice_server/internal/fatal.hpp"
#include "zorv_voice_server/internal/housekeeping.hpp"

namespace zorv_voice_server::internal {
namespace {

namespace fs = std::filesystem;
using boost::asio::local::stream_protocol;

constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{1000};
constexpr std::chrono::seconds kAcceptLogInterval{1};

ServerError system_failure(ServerError::Kind kind, const fs::path& path, std::string error_text) {
  return {kind, path.string() + ": " + std::move(error_text)};
}

std::expected<core::UniqueFd, ServerError> bind_socket(const fs::path& path) {
  std::string text = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Room is kept for the terminating zero, which the zeroed address supplies: where `sun_path` has
  // 108 bytes, as on Linux, a path of 107 fits and one of 108 is refused.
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

// Whether a process accepts connections on the socket at `path`.
bool someone_answers(const fs::path& path) {
  std::string text = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof address.sun_path) return false;  // binding reports it
  std::memcpy(address.sun_path, text.data(), text.size());
  // Left blocking on purpose: on Linux a non-blocking connect fails with EAGAIN when the
  // listener's backlog is full, and a busy server would pass for an absent one.
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string accept_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return core::errno_text(error.value());
  return error.message();
}

// Resource shortages that a retry at once would only meet again.
bool out_of_resources(const boost::system::error_code& error) {
  // Error numbers have meaning only within their category; the same value elsewhere could be
  // something unrelated.
  if (error.category() != boost::system::system_category()) return false;
  int value = error.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// What the handlers of the accept loop share. They capture it by reference, so it must stay in
// place until the io_context has stopped running them; serve_until_signal keeps it on its stack
// around run().
struct AcceptLoop {
  stream_protocol::acceptor& acceptor;
  Runtime& workers;
  const ServerContext& context;
  // Taken before the first accept: an accept error may mean that no file
  // can be opened, so the logger must not be created then.
  std::shared_ptr<spdlog::logger> log;
  boost::asio::steady_timer pause;
  // Zero while no shortage is under way; otherwise the length of the latest pause.
  std::chrono::milliseconds backoff{0};
  // The last error logged, when, and how often it came again since.
  std::string last_error;
  std::chrono::steady_clock::time_point last_logged;
  std::size_t repeats = 0;
};

// Logs the repeats held back so far, so that their count is not lost when a connection succeeds or
// a different error comes.
void flush_repeats(AcceptLoop& loop) {
  if (loop.repeats == 0) return;
  SPDLOG_LOGGER_ERROR(loop.log, "Accept error: {} (repeated {} more times)", loop.last_error, loop.repeats);
  loop.repeats = 0;
}

// Every error is logged, but the same error at most once a second, with
// the count of its repeats since.
void report_accept_error(AcceptLoop& loop, const boost::system::error_code& error) {
  std::string text = accept_error_text(error);
  auto now = std::chrono::steady_clock::now();
  // The same error at 0, 0.3, 0.6 and 1.2 s is logged at 0, counted twice, and logged at 1.2 s as
  // repeated 2 more times.
  if (text == loop.last_error && now - loop.last_logged < kAcceptLogInterval) {
    ++loop.repeats;
    return;
  }
  if (text == loop.last_error) {
    SPDLOG_LOGGER_ERROR(
        loop.log, "Accept error: {}{}", text,
        loop.repeats == 0 ? std::string() : " (repeated " + std::to_string(loop.repeats) + " more times)");
    loop.repeats = 0;
  } else {
    // Must come before `last_error` is overwritten, since the held-back count belongs to the old
    // error.
    flush_repeats(loop);
    SPDLOG_LOGGER_ERROR(loop.log, "Accept error: {}", text);
  }
  loop.last_error = std::move(text);
  loop.last_logged = now;
}

void accept_next(AcceptLoop& loop);

// After a shortage of descriptors or memory the next accept waits, 10 ms
// at first and twice as long each time it persists, up to a second; any
// other error is retried at once.
void retry_after(AcceptLoop& loop, const boost::system::error_code& error) {
  if (!out_of_resources(error)) return accept_next(loop);
  // From zero the clamp gives 10 ms, then 20, 40 and so on to 640; 1280 is cut to 1000.
  loop.backoff = std::clamp(loop.backoff * 2, kFirstBackoff, kLongestBackoff);
  loop.pause.expires_after(loop.backoff);
  loop.pause.async_wait([&loop](boost::system::error_code waited) {
    // Cancelling cannot recall a wait that has already expired with its handler queued; that one
    // arrives without an error, so the acceptor is checked too.
    if (!waited && loop.acceptor.is_open()) accept_next(loop);
  });
}

// Accepts until the acceptor is closed; the workers take the connections
// in turn.
void accept_next(AcceptLoop& loop) {
  // The new socket is tied to the io_context of the worker chosen here, while this handler still
  // runs on the acceptor's own loop.
  loop.acceptor.async_accept(loop.workers.next_io().get_executor(),
                             [&loop](boost::system::error_code error, UnixSocket socket) {
                               // Closing the acceptor completes the pending accept with an error,
                               // which must be neither logged nor retried. A connection accepted
                               // just before the close is dropped here as well.
                               if (!loop.acceptor.is_open()) return;
                               if (error) {
                                 report_accept_error(loop, error);
                                 return retry_after(loop, error);
                               }
                               // A success ends the shortage, so the next one starts again from 10
                               // ms.
                               loop.backoff = std::chrono::milliseconds(0);
                               flush_repeats(loop);
                               serve_connection(std::move(socket), loop.context);
                               accept_next(loop);
                             });
}

}  // namespace

std::expected<core::UniqueFd, ServerError> claim_socket_path(const fs::path& path) {
  std::error_code error;
  // A bare file name has no parent, and creating an empty path would fail; `error` then stays
  // clear. A directory that already exists is no error.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) {
    return std::unexpected(
        system_failure(ServerError::Kind::SocketDir, path.parent_path(), core::errno_text(error.value())));
  }
  fs::path lock_path = path.parent_path() / "rpc.lock";
  // The lock file is left in place for good: were it removed, two instances could each lock a
  // different file under the same name. Close-on-exec matters because a flock lasts while any
  // inherited copy of the descriptor is open.
  core::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
  if (!lock) return std::unexpected(system_failure(ServerError::Kind::Lock, lock_path, core::last_errno_text()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return std::unexpected(system_failure(ServerError::Kind::Lock, lock_path, core::last_errno_text()));
    }
    return std::unexpected(ServerError{ServerError::Kind::InUse, path.string()});
  }
  // Holding the lock does not rule out a process that serves this path without taking it. Only
  // when nobody answers may the file go, and it must, as bind() fails on an existing one.
  if (someone_answers(path)) return std::unexpected(ServerError{ServerError::Kind::InUse, path.string()});
  ::unlink(path.c_str());
  return lock;
}

// bind() creates the socket file, so the path must be free by now, which claim_socket_path sees
// to.
std::expected<core::UniqueFd, ServerError> listen_on(const fs::path& path) {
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

void serve_until_signal(Runtime& workers, core::UniqueFd listening, const ServerContext& context,
                        std::function<void()> on_serving) {
  boost::asio::io_context io(1);
  stream_protocol::acceptor acceptor(io);
  boost::system::error_code error;
  // From here the acceptor owns the descriptor and closes it.
  acceptor.assign(stream_protocol(), listening.release(), error);
  if (error) fatal("failed to adopt the listening socket: " + error.message());

  auto log = core::log::get("zorv_voice_server");
  boost::asio::signal_set signals(io);
  signals.add(SIGINT, error);
  if (error) fatal("failed to install Ctrl+C handler");
  signals.add(SIGTERM, error);
  if (error) fatal("failed to install SIGTERM handler");
  Housekeeping housekeeping(io, std::move(on_serving));
  AcceptLoop accepting{acceptor, workers, context, log, boost::asio::steady_timer(io)};
  // Waits for one signal only. The set stays registered until this function returns, so a second
  // signal during shutdown is caught and has no effect.
  signals.async_wait([&accepting, &housekeeping](boost::system::error_code error, int signal) {
    if (error) return;
    if (signal == SIGINT) SPDLOG_LOGGER_INFO(accepting.log, "Received SIGINT, shutting down gracefully...");
    if (signal == SIGTERM) SPDLOG_LOGGER_INFO(accepting.log, "Received SIGTERM, shutting down gracefully...");
    boost::system::error_code ignored;
    accepting.acceptor.close(ignored);
    accepting.pause.cancel();
    housekeeping.stop();
  });
  accept_next(accepting);
  // Returns when the loop has no work left, which is why the signal handler ends the accept, the
  // pause and the housekeeping. Any further lasting operation put on `io` must be ended there too,
  // or shutdown would hang.
  io.run();
}

}  // namespace zorv_voice_server::internal
