#pragma once
// One deadline of a session (for its header, body, idle or write time-out),
// on one steady timer that is re-armed only when the deadline moves earlier.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace zorv_voice_server::internal {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(boost::asio::io_context::executor_type executor) : timer_(executor) {}

  // Calls owner->*expired() once the deadline `at` has passed, unless the
  // deadline is set again or cleared first. A pending wait keeps `owner`
  // alive until cancel(). Call on the executor's thread only.
  template <class Owner>
  void set(Clock::time_point at, std::shared_ptr<Owner> owner, void (Owner::*expired)()) {
    at_ = at;
    if (armed_ && timer_.expiry() <= at) return;  // the wait in flight comes first and re-arms
    armed_ = true;
    timer_.expires_at(at);
    timer_.async_wait([this, owner = std::move(owner), expired](boost::system::error_code error) {
      if (error) return;  // cancelled, or replaced by an earlier wait
      armed_ = false;
      if (at_ == Clock::time_point::max()) return;
      if (Clock::now() < at_) return set(at_, owner, expired);
      at_ = Clock::time_point::max();
      ((*owner).*expired)();
    });
  }

  // No deadline for now; a wait in flight ends without effect.
  void clear() { at_ = Clock::time_point::max(); }

  // Clears the deadline and ends any wait in flight, releasing its owner.
  void cancel() {
    clear();
    armed_ = false;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  Clock::time_point at_ = Clock::time_point::max();
  bool armed_ = false;
};

}  // namespace zorv_voice_server::internal
