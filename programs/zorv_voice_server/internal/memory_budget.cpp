#include "zorv_voice_server/internal/memory_budget.hpp"

#include <boost/asio/post.hpp>

#include <malloc.h>

#include <utility>

#include "core/buffer_cache.hpp"

namespace zorv_voice_server::internal {
namespace {

// A freed buffer of this size or more counts towards returning memory.
constexpr std::size_t kLargeBuffer = 64 * 1024;

}  // namespace

void MemoryBudget::give_back(std::string&& buffer) {
  std::size_t size = buffer.size();
  if (!core::keep_buffer(std::move(buffer)) && size >= kLargeBuffer) released_ += size;
}

void MemoryBudget::return_memory_if_due() {
  std::size_t released = released_.load();
  if (released < trim_after_ || !released_.compare_exchange_strong(released, 0)) return;
  ::malloc_trim(0);
}

std::size_t MemoryBudget::held() const {
  core::MutexLock lock(mutex_);
  return held_;
}

// The first body in line (or any, when none waits) is admitted if it fits;
// then the next in line is woken while room is left, since it may fit too.
bool MemoryBudget::try_admit(std::size_t bytes, BodyBytes& body) {
  core::MutexLock lock(mutex_);
  bool first = line_.empty() || (body.place_ != 0 && line_.begin()->first == body.place_);
  if (first && (held_ == 0 || held_ + bytes <= body_cap_)) {
    held_ += bytes;
    if (body.place_ != 0) line_.erase(std::exchange(body.place_, 0));
    if (!line_.empty() && held_ < body_cap_) wake_first();
    return true;
  }
  if (body.place_ == 0) line_.emplace(body.place_ = next_place_++, body.connection_);
  return false;
}

void MemoryBudget::hold(std::size_t bytes) {
  core::MutexLock lock(mutex_);
  held_ += bytes;
}

void MemoryBudget::release(std::size_t bytes) {
  released_ += bytes;
  core::MutexLock lock(mutex_);
  held_ -= bytes;
  if (!line_.empty()) wake_first();
}

bool MemoryBudget::try_hold_unadmitted(std::size_t bytes) {
  std::size_t held = unadmitted_.load();
  do {
    if (held + bytes > body_cap_) return false;
  } while (!unadmitted_.compare_exchange_weak(held, held + bytes));
  return true;
}

void MemoryBudget::leave(std::uint64_t place) {
  core::MutexLock lock(mutex_);
  bool was_first = !line_.empty() && line_.begin()->first == place;
  line_.erase(place);
  if (was_first && !line_.empty()) wake_first();
}

// The connection of a body in line is alive: it leaves the line (under
// mutex_) before it goes.
void MemoryBudget::wake_first() { line_.begin()->second->wake(); }

void ConnectionBudget::remove(std::size_t bytes) {
  held_ -= bytes;
  if (waiting_for_share_) {
    waiting_for_share_ = false;
    wake();
  }
}

void ConnectionBudget::wake() {
  if (wake_posted_.exchange(true)) return;
  process_.wakes_.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(executor_, [this, owner = owner_] {
    auto alive = owner.lock();
    if (!alive) return;  // the connection, and this budget, are gone
    wake_posted_ = false;
    woken_();
  });
}

bool BodyBytes::admit(std::size_t whole) {
  if (admitted_) return true;
  std::size_t others = connection_->held_ - unadmitted_;
  if (others != 0 && others + whole > connection_->share_) {
    leave_line();  // the connection's own bodies must end first: it holds up no one else meanwhile
    connection_->waiting_for_share_ = true;
    return false;
  }
  MemoryBudget& process = connection_->process_;
  if (!process.try_admit(whole, *this)) return false;
  // What it took so far is part of its reservation.
  if (unadmitted_ != 0) process.release_unadmitted(std::exchange(unadmitted_, 0));
  held_ = whole;
  admitted_ = true;
  connection_->held_ = others + whole;
  return true;
}

bool BodyBytes::take_unadmitted(std::size_t taken) {
  if (taken <= unadmitted_) return true;
  std::size_t more = taken - unadmitted_;
  if (!connection_->process_.try_hold_unadmitted(more)) return false;
  unadmitted_ = taken;
  connection_->add(more);
  return true;
}

void BodyBytes::grow_to(std::size_t taken) {
  if (taken <= held_) return;
  connection_->process_.hold(taken - held_);
  connection_->add(taken - held_);
  held_ = taken;
}

void BodyBytes::settle(std::size_t taken) {
  leave_line();
  MemoryBudget& process = connection_->process_;
  std::size_t before = bytes();
  if (taken > held_) process.hold(taken - held_);
  if (taken < held_) process.release(held_ - taken);
  if (unadmitted_ != 0) process.release_unadmitted(std::exchange(unadmitted_, 0));
  held_ = taken;
  if (taken > before) connection_->add(taken - before);
  if (taken < before) connection_->remove(before - taken);
}

void BodyBytes::reset() {
  leave_line();
  std::size_t before = bytes();
  if (held_ != 0) connection_->process_.release(std::exchange(held_, 0));
  if (unadmitted_ != 0) connection_->process_.release_unadmitted(std::exchange(unadmitted_, 0));
  admitted_ = false;
  if (before != 0) connection_->remove(before);
}

void BodyBytes::leave_line() {
  if (place_ != 0) connection_->process_.leave(std::exchange(place_, 0));
}

}  // namespace zorv_voice_server::internal
