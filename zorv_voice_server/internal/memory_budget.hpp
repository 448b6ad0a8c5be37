#pragma once
// Process-wide accounting of the large buffers that clients make the
// service hold: request bodies still being received or waiting for their
// call. A large body is read only once its whole length fits under the
// cap, in the order the bodies asked; bytes a body sent before it was
// admitted (within its first HTTP/2 window) are counted on their own, under
// a bound of the same size. Freed heap memory is handed back to the system
// after large buffers go.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace zorv_voice_server {

class BudgetTurn;

class MemoryBudget {
 public:
  // `body_cap`: request-body bytes the process holds before further bodies
  // wait for room; `trim_after`: bytes of large buffers released before the
  // heap's free memory is returned to the system.
  MemoryBudget(std::size_t body_cap, std::size_t trim_after) : body_cap_(body_cap), trim_after_(trim_after) {}

  // All members are thread-safe.
  void hold(std::size_t bytes) { held_ += bytes; }
  // Holds `bytes` for a body if the total stays within the cap (or nothing
  // is held at all: one body always gets through) and no body that asked
  // before it still waits; otherwise `turn` keeps the body's place in line
  // and the caller asks again later. So a large body is not passed for ever
  // by smaller ones, nor one connection's bodies by another's.
  bool try_hold(std::size_t bytes, BudgetTurn& turn);
  void release(std::size_t bytes);

  // Bytes of bodies taken in before they were admitted: held only while
  // they stay within the cap. They do not count against admission, so that
  // bodies waiting for it cannot fill the room they wait for.
  bool try_hold_unadmitted(std::size_t bytes);
  void release_unadmitted(std::size_t bytes) { unadmitted_ -= bytes; }

  // Notes a large buffer (an answer, a read buffer) that was freed.
  void released_elsewhere(std::size_t bytes) { released_ += bytes; }
  // Returns the heap's free memory to the system when enough large buffers
  // were released since it last did; cheap otherwise. Call when a
  // connection ends.
  void return_memory_if_due();

 private:
  const std::size_t body_cap_;
  const std::size_t trim_after_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> unadmitted_{0};
  std::atomic<std::size_t> released_{0};
  std::mutex line_mutex_;
  std::set<std::uint64_t> line_;  // the places of the bodies waiting, first first; guarded by line_mutex_
  std::uint64_t next_place_ = 1;  // guarded by line_mutex_

  friend class BudgetTurn;
  void leave(std::uint64_t place);
};

// A body's place in the line for room under the cap, left when the body
// is admitted or the turn is destroyed. Touched by one thread.
class BudgetTurn {
 public:
  explicit BudgetTurn(MemoryBudget& budget) : budget_(&budget) {}
  ~BudgetTurn() { leave(); }
  BudgetTurn(const BudgetTurn&) = delete;
  BudgetTurn& operator=(const BudgetTurn&) = delete;

  void leave() {
    if (place_ != 0) budget_->leave(std::exchange(place_, 0));
  }

 private:
  friend class MemoryBudget;
  MemoryBudget* budget_;
  std::uint64_t place_ = 0;  // 0 while not in line
};

// Request-body bytes held for one request (or one connection), given back
// to the budget when it is reset or destroyed. Touched by one thread.
class HeldBytes {
 public:
  explicit HeldBytes(MemoryBudget& budget) : budget_(&budget) {}
  ~HeldBytes() { reset(); }
  HeldBytes(HeldBytes&& other) noexcept : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
  HeldBytes& operator=(HeldBytes&&) = delete;

  void add(std::size_t bytes) {
    budget_->hold(bytes);
    bytes_ += bytes;
  }
  // Adds `bytes` only if the budget takes them now (MemoryBudget::try_hold).
  bool try_add(std::size_t bytes, BudgetTurn& turn) {
    if (!budget_->try_hold(bytes, turn)) return false;
    bytes_ += bytes;
    return true;
  }
  void reset() {
    if (bytes_ != 0) budget_->release(std::exchange(bytes_, 0));
  }
  // Gives back all but `bytes` (when more are held).
  void keep(std::size_t bytes) {
    if (bytes_ <= bytes) return;
    budget_->release(bytes_ - bytes);
    bytes_ = bytes;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_;
  std::size_t bytes_ = 0;
};

// Bytes of one body taken in before its admission, given back when reset
// or destroyed. Touched by one thread.
class UnadmittedBytes {
 public:
  explicit UnadmittedBytes(MemoryBudget& budget) : budget_(&budget) {}
  ~UnadmittedBytes() { reset(); }
  UnadmittedBytes(const UnadmittedBytes&) = delete;
  UnadmittedBytes& operator=(const UnadmittedBytes&) = delete;

  // Adds `bytes` only while the bound on such bytes allows.
  bool try_add(std::size_t bytes) {
    if (!budget_->try_hold_unadmitted(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  void reset() {
    if (bytes_ != 0) budget_->release_unadmitted(std::exchange(bytes_, 0));
  }
  std::size_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_;
  std::size_t bytes_ = 0;
};

}  // namespace zorv_voice_server
