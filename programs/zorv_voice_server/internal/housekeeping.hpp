#pragma once
// What the serving loop does besides accepting connections: it tells the
// service manager once it serves, keeps the manager's watchdog fed while
// the loop runs, reopens the log files on SIGHUP (after an external log
// rotation) instead of ending the process, and once a second frees the
// large buffers kept for reuse that were not wanted for a second.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace zorv_voice_server::internal {

class Housekeeping {
 public:
  // On `io`, the serving loop's: runs `on_serving` once the loop runs,
  // sends "WATCHDOG=1" every half watchdog interval when the manager asks
  // for a watchdog, and waits for SIGHUP. The SIGHUP handler is installed
  // here; fails like the loop's other signal handlers when it cannot be.
  Housekeeping(boost::asio::io_context& io, std::function<void()> on_serving);
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // Ends the watchdog and the SIGHUP wait, so that the loop can run out of
  // work. Call from the loop's thread.
  void stop();

 private:
  void feed_watchdog();
  void await_hangup();
  void drop_idle_buffers();

  boost::asio::steady_timer watchdog_;
  boost::asio::steady_timer buffers_;
  std::optional<std::chrono::microseconds> interval_;
  boost::asio::signal_set hangup_;
  bool stopped_ = false;
};

}  // namespace zorv_voice_server::internal
