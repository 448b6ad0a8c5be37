#pragma once
// Threads for work that blocks (file I/O, a call waiting on an AI provider),
// kept off the threads that drive sockets. Work is queued per client (one
// client per connection) and the clients are served in turn, so that one
// client's backlog delays another by at most one job per thread.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "core/mutex.hpp"
#include "zorv_voice_server/limits.hpp"

namespace zorv_voice_server::internal {

// Slow jobs (a transform waiting minutes on its provider) may hold only
// part of the threads, so that quick jobs always find one.
enum class Lane { Quick, Slow };

// Set by the owner of a job when nobody waits for its result any more; a
// job whose flag is set before it starts is dropped unrun.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class PoolClient;

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(PoolLimits limits);
  ~BlockingPool();  // shutdown(); every PoolClient must be gone by then
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Drops the jobs that have not started, waits for the running ones and
  // joins every thread; later posts are dropped. Idempotent; call from
  // outside the pool's threads.
  void shutdown();

  // A new client with an empty queue, which starts no new job while its
  // held results pass `held_limit` bytes (see PoolClient::hold).
  // Thread-safe.
  std::unique_ptr<PoolClient> client(std::size_t held_limit = std::numeric_limits<std::size_t>::max());

 private:
  friend class PoolClient;
  struct Entry {
    Job job;
    Lane lane;
    CancelFlag cancelled;
  };
  struct Queue {
    explicit Queue(std::size_t limit) : held_limit(limit) {}
    std::deque<Entry> waiting;
    std::size_t running = 0;
    std::atomic<std::size_t> held{0};  // changed without mutex_, read under it
    const std::size_t held_limit;
    bool closed = false;
    bool in_ring = false;
  };

  void post(const std::shared_ptr<Queue>& queue, Entry entry) ZORV_EXCLUDES(mutex_);
  void release(Queue& queue, std::size_t bytes) ZORV_EXCLUDES(mutex_);
  std::deque<Entry> drop(const std::shared_ptr<Queue>& queue) ZORV_EXCLUDES(mutex_);
  bool take(Entry& out, std::shared_ptr<Queue>& from, std::vector<Entry>& dropped) ZORV_REQUIRES(mutex_);
  bool runnable(const Entry& entry) const ZORV_REQUIRES(mutex_);
  void work() ZORV_EXCLUDES(mutex_);

  const PoolLimits limits_;
  core::Mutex mutex_;
  core::CondVar ready_;  // signalled under mutex_ when a job may have become runnable
  // Clients with waiting jobs, in turn order.
  std::list<std::shared_ptr<Queue>> ring_ ZORV_GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ ZORV_GUARDED_BY(mutex_);
  std::size_t idle_ ZORV_GUARDED_BY(mutex_) = 0;     // threads waiting for a job
  std::size_t waiting_ ZORV_GUARDED_BY(mutex_) = 0;  // jobs in all queues
  std::size_t slow_running_ ZORV_GUARDED_BY(mutex_) = 0;
  bool stopping_ ZORV_GUARDED_BY(mutex_) = false;
};

// One client's handle on the pool; closing it (or destroying it) drops its
// jobs that have not started. The pool must outlive it. Thread-safe.
class PoolClient {
 public:
  PoolClient(BlockingPool& pool, std::shared_ptr<BlockingPool::Queue> queue) : pool_(pool), queue_(std::move(queue)) {}
  ~PoolClient() { close(); }
  PoolClient(const PoolClient&) = delete;
  PoolClient& operator=(const PoolClient&) = delete;

  // The job runs on a pool thread unless `cancelled` is set before it starts
  // or the client is closed first; it must not throw.
  void post(Lane lane, BlockingPool::Job job, CancelFlag cancelled);
  // Result bytes that the client's finished jobs made and its owner has not
  // yet passed on. Counted from the job's own thread as the result is made,
  // so that a client whose results pile up is held at once, however late
  // its owner takes them: while more than the client's limit are held it
  // starts no new job (its running ones go on).
  void hold(std::size_t bytes) { queue_->held.fetch_add(bytes, std::memory_order_relaxed); }
  void release(std::size_t bytes) { pool_.release(*queue_, bytes); }
  std::size_t held() const { return queue_->held.load(std::memory_order_relaxed); }
  // Drops the waiting jobs (destroyed on the calling thread); idempotent.
  void close();

 private:
  BlockingPool& pool_;
  std::shared_ptr<BlockingPool::Queue> queue_;
};

}  // namespace zorv_voice_server::internal
