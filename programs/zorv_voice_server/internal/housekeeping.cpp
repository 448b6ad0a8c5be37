/*
 * Runs periodic timers and a signal wait on the serving loop, each handler starting its own next
 * wait until stop() ends the cycle. The handlers capture a bare this, so the object must outlive
 * any still queued on the loop.
 */
#include "zorv_voice_server/internal/housekeeping.hpp"

#include <boost/asio/post.hpp>

#include <csignal>

#include "core/buffer_cache.hpp"
#include "core/log/log.hpp"
#include "zorv_voice_server/internal/fatal.hpp"
#include "zorv_voice_server/internal/systemd.hpp"

namespace zorv_voice_server::internal {

Housekeeping::Housekeeping(boost::asio::io_context& io, std::function<void()> on_serving)
    : watchdog_(io), buffers_(io), interval_(watchdog_interval()), hangup_(io) {
  boost::system::error_code error;
  hangup_.add(SIGHUP, error);
  if (error) fatal("failed to install SIGHUP handler");
  await_hangup();
  if (interval_) feed_watchdog();
  drop_idle_buffers();
  // Posted rather than called, so it runs only once the loop is turning.
  if (on_serving) boost::asio::post(io, std::move(on_serving));
}

void Housekeeping::stop() {
  // Cancelling cannot recall a handler already queued with success; the flag keeps such a handler
  // from starting another wait.
  stopped_ = true;
  watchdog_.cancel();
  buffers_.cancel();
  boost::system::error_code ignored;
  hangup_.cancel(ignored);
}

void Housekeeping::feed_watchdog() {
  notify("WATCHDOG=1");
  watchdog_.expires_after(*interval_);
  watchdog_.async_wait([this](boost::system::error_code error) {
    if (!error && !stopped_) feed_watchdog();
  });
}

void Housekeeping::drop_idle_buffers() {
  constexpr std::chrono::seconds kIdle{1};
  core::drop_kept_buffers(kIdle);
  buffers_.expires_after(kIdle);
  buffers_.async_wait([this](boost::system::error_code error) {
    if (!error && !stopped_) drop_idle_buffers();
  });
}

void Housekeeping::await_hangup() {
  hangup_.async_wait([this](boost::system::error_code error, int) {
    // A signal wait fires once, so it is renewed after each reopening.
    if (error || stopped_) return;
    core::log::reopen_files();
    await_hangup();
  });
}

}  // namespace zorv_voice_server::internal
