/*
 * Admits request bodies under one byte cap in the order they first asked, with atomic counters and
 * a mutex around the line. A refused caller keeps a place and has to ask again, since nothing here
 * wakes it. Releases add up until enough has gone for a heap trim.
 */
#include "zorv_voice_server/internal/memory_budget.hpp"

#include <malloc.h>

namespace zorv_voice_server {

bool MemoryBudget::try_hold(std::size_t bytes, BudgetTurn& turn) {
  std::lock_guard lock(line_mutex_);
  bool first = line_.empty() || (turn.place_ != 0 && *line_.begin() == turn.place_);
  std::size_t held = held_.load();
  if (first && (held == 0 || held + bytes <= body_cap_)) {
    held_ += bytes;
    if (turn.place_ != 0) line_.erase(std::exchange(turn.place_, 0));
    return true;
  }
  if (turn.place_ == 0) line_.insert(turn.place_ = next_place_++);
  return false;
}

bool MemoryBudget::try_hold_unadmitted(std::size_t bytes) {
  std::size_t held = unadmitted_.load();
  do {
    if (held + bytes > body_cap_) return false;
  } while (!unadmitted_.compare_exchange_weak(held, held + bytes));
  return true;
}

void MemoryBudget::leave(std::uint64_t place) {
  std::lock_guard lock(line_mutex_);
  line_.erase(place);
}

void MemoryBudget::release(std::size_t bytes) {
  held_ -= bytes;
  released_ += bytes;
}

void MemoryBudget::return_memory_if_due() {
  std::size_t released = released_.load();
  // The exchange lets one of several threads trim; if the count moved meanwhile it fails and the
  // bytes stay counted for a later call.
  if (released < trim_after_ || !released_.compare_exchange_strong(released, 0)) return;
  ::malloc_trim(0);
}

}  // namespace zorv_voice_server
