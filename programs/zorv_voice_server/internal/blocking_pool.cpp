#include "zorv_voice_server/internal/blocking_pool.hpp"

#include <algorithm>
#include <utility>

namespace zorv_voice_server::internal {

BlockingPool::BlockingPool(PoolLimits limits) : limits_(limits) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  std::list<std::shared_ptr<Queue>> dropped;
  std::vector<std::thread> threads;
  {
    core::MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(ring_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& thread : threads) thread.join();
  for (auto& queue : dropped) queue->waiting.clear();
}

std::unique_ptr<PoolClient> BlockingPool::client(std::size_t held_limit) {
  return std::make_unique<PoolClient>(*this, std::make_shared<Queue>(held_limit));
}

void BlockingPool::post(const std::shared_ptr<Queue>& queue, Entry entry) {
  {
    core::MutexLock lock(mutex_);
    if (stopping_ || queue->closed) return;
    queue->waiting.push_back(std::move(entry));
    ++waiting_;
    if (!queue->in_ring) {
      queue->in_ring = true;
      ring_.push_back(queue);
    }
    if (waiting_ > idle_ && threads_.size() < std::max<std::size_t>(1, limits_.threads)) {
      threads_.emplace_back([this] { work(); });
    }
  }
  ready_.notify_one();
}

// The mutex is taken only when the count falls back under the limit, so
// that a worker deciding under it cannot miss the wake-up.
void BlockingPool::release(Queue& queue, std::size_t bytes) {
  std::size_t before = queue.held.fetch_sub(bytes, std::memory_order_relaxed);
  if (before <= queue.held_limit || before - bytes > queue.held_limit) return;
  { core::MutexLock lock(mutex_); }
  ready_.notify_all();
}

std::deque<BlockingPool::Entry> BlockingPool::drop(const std::shared_ptr<Queue>& queue) {
  core::MutexLock lock(mutex_);
  queue->closed = true;
  waiting_ -= queue->waiting.size();
  if (queue->in_ring) {
    ring_.remove(queue);
    queue->in_ring = false;
  }
  return std::exchange(queue->waiting, {});
}

bool BlockingPool::runnable(const Entry& entry) const {
  return entry.lane == Lane::Quick || slow_running_ < std::max<std::size_t>(1, limits_.slow_threads);
}

// Finds the next job to run: the first runnable job of the first client in
// turn that may start one; that client goes to the back of the ring.
// Cancelled jobs met on the way are moved to `dropped`.
bool BlockingPool::take(Entry& out, std::shared_ptr<Queue>& from, std::vector<Entry>& dropped) {
  for (auto it = ring_.begin(); it != ring_.end();) {
    Queue& queue = **it;
    std::erase_if(queue.waiting, [&](Entry& entry) ZORV_REQUIRES(mutex_) {
      if (!entry.cancelled || !entry.cancelled->load()) return false;
      dropped.push_back(std::move(entry));
      --waiting_;
      return true;
    });
    if (queue.waiting.empty()) {
      queue.in_ring = false;
      it = ring_.erase(it);
      continue;
    }
    auto found = std::ranges::find_if(queue.waiting,
                                      [this](const Entry& entry) ZORV_REQUIRES(mutex_) { return runnable(entry); });
    bool held_back = queue.held.load(std::memory_order_relaxed) > queue.held_limit;
    if (held_back || queue.running >= std::max<std::size_t>(1, limits_.per_client) || found == queue.waiting.end()) {
      ++it;
      continue;
    }
    out = std::move(*found);
    queue.waiting.erase(found);
    --waiting_;
    ++queue.running;
    if (out.lane == Lane::Slow) ++slow_running_;
    from = *it;
    ring_.erase(it);
    if (from->waiting.empty()) {
      from->in_ring = false;
    } else {
      ring_.push_back(from);
    }
    return true;
  }
  return false;
}

void BlockingPool::work() {
  core::MutexLock lock(mutex_);
  while (true) {
    Entry entry;
    std::shared_ptr<Queue> from;
    std::vector<Entry> dropped;
    ++idle_;
    while (!stopping_ && !take(entry, from, dropped)) ready_.wait(lock);
    --idle_;
    bool stop = stopping_;
    lock.unlock();  // cancelled jobs are released outside the lock
    if (stop) return;
    dropped.clear();
    entry.job();
    entry.job = nullptr;  // release what the job captured before taking the lock again
    lock.lock();
    --from->running;
    if (entry.lane == Lane::Slow) --slow_running_;
    if (!ring_.empty()) ready_.notify_all();
  }
}

void PoolClient::post(Lane lane, BlockingPool::Job job, CancelFlag cancelled) {
  pool_.post(queue_, {std::move(job), lane, std::move(cancelled)});
}

void PoolClient::close() { pool_.drop(queue_); }

}  // namespace zorv_voice_server::internal
