#pragma once
// Mutexes whose lock rules the compiler checks. A field names the mutex that
// guards it (ZORV_GUARDED_BY(mutex_)), a function the mutex it expects held
// (ZORV_REQUIRES) or takes itself (ZORV_EXCLUDES); Clang's thread-safety
// analysis (-Wthread-safety, run by scripts/check-thread-safety) then refuses
// a guarded field touched without its lock. Under other compilers the
// attributes are nothing and the types are the std ones they wrap.
//
// The analysis does not look inside constructors and destructors, nor into
// lambdas with the lock of their caller: a wait for a condition is written
// as a loop around CondVar::wait with the lock held, not with a predicate.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORV_THREAD_ANNOTATION(x)
#endif

#define ZORV_CAPABILITY(name) ZORV_THREAD_ANNOTATION(capability(name))
#define ZORV_SCOPED_CAPABILITY ZORV_THREAD_ANNOTATION(scoped_lockable)
#define ZORV_GUARDED_BY(x) ZORV_THREAD_ANNOTATION(guarded_by(x))
#define ZORV_PT_GUARDED_BY(x) ZORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZORV_REQUIRES(...) ZORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZORV_REQUIRES_SHARED(...) ZORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZORV_EXCLUDES(...) ZORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZORV_ACQUIRE(...) ZORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZORV_ACQUIRE_SHARED(...) ZORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZORV_RELEASE(...) ZORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZORV_RELEASE_SHARED(...) ZORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZORV_RETURN_CAPABILITY(x) ZORV_THREAD_ANNOTATION(lock_returned(x))
#define ZORV_NO_THREAD_SAFETY_ANALYSIS ZORV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace core {

// std::mutex, known to the analysis as a capability.
class ZORV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZORV_ACQUIRE() { mutex_.lock(); }
  void unlock() ZORV_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope, or until unlock(); lock() takes it again
// (the destructor releases it only when held).
class ZORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZORV_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() ZORV_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() ZORV_RELEASE() { lock_.unlock(); }
  void lock() ZORV_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable, waited on with a MutexLock held: each wait
// releases the mutex while it sleeps and holds it again when it returns
// (also on a spurious wake-up, so the caller loops on its condition).
class CondVar {
 public:
  void wait(MutexLock& lock) { condition_.wait(lock.lock_); }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition_.wait_until(lock.lock_, deadline);
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return condition_.wait_for(lock.lock_, timeout);
  }
  void notify_one() noexcept { condition_.notify_one(); }
  void notify_all() noexcept { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

// std::shared_mutex: one writer or any number of readers.
class ZORV_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ZORV_ACQUIRE() { mutex_.lock(); }
  void unlock() ZORV_RELEASE() { mutex_.unlock(); }
  void lock_shared() ZORV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() ZORV_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex as its one writer for its scope.
class ZORV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ZORV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() ZORV_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex as one of its readers for its scope.
class ZORV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ZORV_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() ZORV_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace core
