#pragma once
// The large buffers that clients make the service hold, counted for the
// process and for each connection at once: request bodies still being
// received or waiting for their call, answers made and not yet handed to
// their socket, and the buffers given back when they are done.
//
// A body is read only once its whole length fits under the process's cap
// (and its connection's share), in the order the bodies asked; a body that
// must wait is woken when room frees, by a handler posted to its
// connection's executor. Bytes a body sent before it was admitted (within
// its first HTTP/2 window) are counted on their own, under a bound of the
// same size. Freed heap memory is handed back to the system after large
// buffers go.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "core/mutex.hpp"
#include "zorv_voice_server/internal/blocking_pool.hpp"

namespace zorv_voice_server::internal {

class AnswerBytes;
class BodyBytes;
class ConnectionBudget;

// One per process; every member is thread-safe.
class MemoryBudget {
 public:
  // `body_cap`: request-body bytes the process holds before further bodies
  // wait for room; `trim_after`: bytes of large buffers released before the
  // heap's free memory is returned to the system.
  MemoryBudget(std::size_t body_cap, std::size_t trim_after) : body_cap_(body_cap), trim_after_(trim_after) {}

  // The one rule for a large buffer that is done with (an answer sent or
  // dropped): its storage is kept for the next large answer
  // (core::keep_buffer), or freed and, when large, counted towards
  // returning memory.
  void give_back(std::string&& buffer);
  // Returns the heap's free memory to the system when enough large buffers
  // were released since it last did; cheap otherwise. Call when a
  // connection ends.
  void return_memory_if_due();

  // Request-body bytes held (admitted or received whole) by all connections.
  std::size_t held() const;
  // Wakes posted to connections whose bodies wait for room.
  std::uint64_t wakes() const { return wakes_.load(std::memory_order_relaxed); }
  // Answer bytes made for all connections and not yet handed to their sockets.
  std::size_t answers_held() const { return answers_.load(std::memory_order_relaxed); }

 private:
  friend class AnswerBytes;
  friend class BodyBytes;
  friend class ConnectionBudget;

  bool try_admit(std::size_t bytes, BodyBytes& body) ZORV_EXCLUDES(mutex_);
  void hold(std::size_t bytes) ZORV_EXCLUDES(mutex_);
  void release(std::size_t bytes) ZORV_EXCLUDES(mutex_);
  bool try_hold_unadmitted(std::size_t bytes);
  void release_unadmitted(std::size_t bytes) { unadmitted_ -= bytes; }
  void leave(std::uint64_t place) ZORV_EXCLUDES(mutex_);
  void wake_first() ZORV_REQUIRES(mutex_);

  const std::size_t body_cap_;
  const std::size_t trim_after_;
  mutable core::Mutex mutex_;
  std::size_t held_ ZORV_GUARDED_BY(mutex_) = 0;
  // The bodies waiting for room, first first, with their connections.
  std::map<std::uint64_t, ConnectionBudget*> line_ ZORV_GUARDED_BY(mutex_);
  std::uint64_t next_place_ ZORV_GUARDED_BY(mutex_) = 1;
  std::atomic<std::size_t> unadmitted_{0};
  std::atomic<std::size_t> answers_{0};
  std::atomic<std::size_t> released_{0};
  std::atomic<std::uint64_t> wakes_{0};
};

// The request-body bytes of one connection (its bodies' reservations and
// the bytes they took before admission), within its share, and how the
// connection is told that room may have come free for a body of it that
// waits. Touched by the connection's thread only, apart from the wake,
// which any thread may post.
class ConnectionBudget {
 public:
  // `share`: bytes the connection's bodies may hold together before its
  // next body waits for its own bodies to end (a connection holding
  // nothing may always admit one body).
  ConnectionBudget(MemoryBudget& process, boost::asio::io_context::executor_type executor,
                   std::size_t share = std::numeric_limits<std::size_t>::max())
      : process_(process), executor_(executor), share_(share) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // Calls owner->*woken() on the executor once after room may have come
  // free for a body of this connection that waits (in the process's line,
  // or for the connection's share); several frees before it runs make one
  // call. Set before the first body is admitted; the owner owns this
  // budget, and a wake that finds it gone does nothing.
  template <class Owner>
  void on_room(const std::shared_ptr<Owner>& owner, void (Owner::*woken)()) {
    owner_ = owner;
    woken_ = [raw = owner.get(), woken] { (raw->*woken)(); };
  }

  std::size_t held() const { return held_; }
  MemoryBudget& process() { return process_; }

 private:
  friend class BodyBytes;
  friend class MemoryBudget;

  void add(std::size_t bytes) { held_ += bytes; }
  void remove(std::size_t bytes);
  void wake();  // any thread

  MemoryBudget& process_;
  const boost::asio::io_context::executor_type executor_;
  const std::size_t share_;
  std::weak_ptr<void> owner_;
  std::function<void()> woken_;
  std::atomic<bool> wake_posted_{false};
  std::size_t held_ = 0;
  bool waiting_for_share_ = false;  // a body waits for the connection's own bodies to end
};

// The bytes of one request body, charged to its connection and to the
// process together, and its place in the process's line while it waits to
// be admitted; all given back when it is reset or destroyed. Touched by the
// connection's thread only.
class BodyBytes {
 public:
  explicit BodyBytes(ConnectionBudget& connection) : connection_(&connection) {}
  ~BodyBytes() { reset(); }
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;

  // Reserves `whole` bytes for the body (the bytes it took before count as
  // part of it) if they fit: within the connection's share and then within
  // the process's cap, where nothing held at all lets one body through, and
  // no body that asked before still waits. Otherwise the body waits: in
  // the process's line, keeping its place, or for the connection's own
  // bodies to end, keeping none; the connection is woken when room may
  // have come free, and asks again.
  bool admit(std::size_t whole);  // true at once for a body admitted before
  // The body took `taken` bytes in all before its admission: they are held
  // while the process's bound on such bytes allows; false (nothing held)
  // beyond it. They do not count against admission, so that bodies waiting
  // for it cannot fill the room they wait for.
  bool take_unadmitted(std::size_t taken);
  // The body holds at least `taken` bytes (its reservation, or what it
  // received whole).
  void grow_to(std::size_t taken);
  // The body is complete: it holds exactly `taken` bytes from now on (a
  // reservation shrinks to it; bytes taken before admission move into the
  // process's count). Leaves the line.
  void settle(std::size_t taken);
  // Gives every byte back and leaves the line.
  void reset();
  // Gives up the place in the process's line, if it has one.
  void leave_line();

  bool admitted() const { return admitted_; }
  // Bytes held: its reservation (or what it received), or what it took
  // before admission.
  std::size_t bytes() const { return held_ + unadmitted_; }

 private:
  friend class MemoryBudget;

  ConnectionBudget* connection_;
  std::size_t held_ = 0;        // admitted, or received whole
  std::size_t unadmitted_ = 0;  // taken before admission
  bool admitted_ = false;
  std::uint64_t place_ = 0;  // in the process's line; 0 while not in it
};

// The answer bytes of one connection that were made and are not yet
// handed to its socket (or dropped with their stream), charged to the
// connection and to the process together. The connection's count is kept
// by its pool client (one AnswerBytes per client, and nothing else holds on
// it): while more than the client's limit are held, the connection starts
// no new call. An answer is charged on the thread that
// makes it, as soon as it is made, so that a burst of calls stops rendering
// as soon as their answers pile up, however late the connection's thread
// takes them; it is given back on the connection's thread. What is still
// held when the connection ends is given back with it.
class AnswerBytes {
 public:
  AnswerBytes(MemoryBudget& process, PoolClient& pool) : process_(process), pool_(pool) {}
  ~AnswerBytes() { release(held()); }
  AnswerBytes(const AnswerBytes&) = delete;
  AnswerBytes& operator=(const AnswerBytes&) = delete;

  // Any thread.
  void hold(std::size_t bytes) {
    if (bytes == 0) return;
    process_.answers_.fetch_add(bytes, std::memory_order_relaxed);
    pool_.hold(bytes);
  }
  void release(std::size_t bytes) {
    if (bytes == 0) return;
    process_.answers_.fetch_sub(bytes, std::memory_order_relaxed);
    pool_.release(bytes);
  }
  // Made and not yet handed over or dropped, including answers on their
  // way to the connection's thread: the count its pool client keeps.
  std::size_t held() const { return pool_.held(); }

 private:
  MemoryBudget& process_;
  PoolClient& pool_;
};

}  // namespace zorv_voice_server::internal
