#pragma once
// Threads for work that blocks (file I/O, a call waiting on an AI provider),
// kept off the threads that drive sockets.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv_voice_server {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  // Threads are started on demand, up to max_threads; jobs beyond wait in
  // an unbounded queue, in order.
  explicit BlockingPool(std::size_t max_threads);
  // Drops the jobs that have not started, waits for the running ones and
  // joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Thread-safe. The job runs on one of the pool's threads; it must not throw.
  void post(Job job);

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;    // signalled under mutex_ when a job arrives or on stop
  std::deque<Job> queue_;            // guarded by mutex_
  std::vector<std::thread> threads_; // guarded by mutex_
  std::size_t idle_ = 0;             // threads waiting for a job; guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
};

}  // namespace zorv_voice_server
