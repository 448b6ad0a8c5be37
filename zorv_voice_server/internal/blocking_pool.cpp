/*
 * Runs posted jobs on threads that share one queue under one mutex, adding a thread when the
 * waiting ones cannot cover the queue. Jobs run with the mutex released, so a job may itself call
 * post.
 */
#include "zorv_voice_server/internal/blocking_pool.hpp"

#include <utility>

namespace zorv_voice_server {

// With a limit of 0 no thread would start and no job would run.
BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Jobs not yet started are destroyed after the joins, with the mutex free.
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& thread : threads) thread.join();
}

void BlockingPool::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    // A notified thread counts as idle until it wakes, but its job is still in the queue too: 2
    // queued against 1 idle starts another thread.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
  }
  ready_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before taking the lock again
    lock.lock();
  }
}

}  // namespace zorv_voice_server
