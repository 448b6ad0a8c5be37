/*
 * Keeps released string storage in one process-wide list guarded by one mutex. Storage travels by
 * move: keep_buffer appends at the back, take_buffer removes the best fit from wherever it sits,
 * and drop_kept_buffers trims from the front. The byte total counts capacities, not lengths, and
 * has to change in the same locked section as the list.
 */
#include "core/buffer_cache.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "core/mutex.hpp"
#include "core/prefault.hpp"

namespace core {
namespace {

struct Kept {
  std::string buffer;
  std::chrono::steady_clock::time_point since;
};

struct Cache {
  Mutex mutex;
  std::deque<Kept> kept ZORV_GUARDED_BY(mutex);  // oldest first
  std::size_t bytes ZORV_GUARDED_BY(mutex) = 0;  // their capacities
};

Cache& cache() {
  static Cache* instance = new Cache;  // never destroyed: used until the process ends
  return *instance;
}

}  // namespace

std::string take_buffer(std::size_t capacity) {
  std::string found;
  {
    Cache& c = cache();
    MutexLock lock(c.mutex);
    auto best = c.kept.end();
    for (auto it = c.kept.begin(); it != c.kept.end(); ++it) {
      bool fits = it->buffer.capacity() >= capacity;
      if (fits && (best == c.kept.end() || it->buffer.capacity() < best->buffer.capacity())) best = it;
    }
    if (best != c.kept.end()) {
      found = std::move(best->buffer);
      c.bytes -= found.capacity();
      c.kept.erase(best);
    }
  }
  found.clear();
  if (found.capacity() < capacity) {
    found.reserve(capacity);
    prefault_for_write(found.data(), found.capacity());
  }
  return found;
}

bool keep_buffer(std::string&& buffer) {
  // Taking the storage first leaves the caller's string empty whether or not it is kept.
  std::string taken = std::move(buffer);
  buffer.clear();
  if (taken.capacity() < kPrefaultBytes || taken.capacity() > kKeptBytes) return false;
  std::deque<Kept> dropped;  // freed outside the lock
  {
    Cache& c = cache();
    MutexLock lock(c.mutex);
    c.bytes += taken.capacity();
    // The time is read under the lock, so `since` never decreases from front to back, which the
    // trimming by age relies on.
    c.kept.push_back({std::move(taken), std::chrono::steady_clock::now()});
    // The new buffer alone is within both limits, so the loop ends before reaching it.
    while (c.kept.size() > kKeptBuffers || c.bytes > kKeptBytes) {
      c.bytes -= c.kept.front().buffer.capacity();
      dropped.push_back(std::move(c.kept.front()));
      c.kept.pop_front();
    }
  }
  return true;
}

std::size_t drop_kept_buffers(std::chrono::steady_clock::duration age) {
  // Declared before the lock, so destroyed after it: the memory is freed with the mutex released.
  std::deque<Kept> dropped;
  Cache& c = cache();
  MutexLock lock(c.mutex);
  auto before = std::chrono::steady_clock::now() - age;
  while (!c.kept.empty() && c.kept.front().since <= before) {
    c.bytes -= c.kept.front().buffer.capacity();
    dropped.push_back(std::move(c.kept.front()));
    c.kept.pop_front();
  }
  return c.kept.size();
}

}  // namespace core
