#pragma once
// The log writer: one thread ("zorv-logger") that owns every log file.
//
// Emitting threads hand it finished record lines through a bounded queue;
// the thread appends them through a buffer per file, flushes when no record
// has arrived for the idle interval, keeps a bounded set of files open and
// rotates a file once it reaches its size limit. Its own failures go to
// standard error as "zorv-logger: write failed: {error}" (and "reopen
// failed", below).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.hpp"

namespace core::log {

namespace internal {
class FileSet;
}

// The values the service uses are the defaults; only `base_dir` has none.
struct LogWriterConfig {
  std::filesystem::path base_dir;
  // Records that may wait for the writer thread.
  size_t queue_capacity = 100000;
  // Open files are flushed once no record has arrived for this long.
  std::chrono::milliseconds idle_flush = std::chrono::milliseconds(100);
  size_t buffer_size = 262144;
  size_t open_file_limit = 128;
  // A file is rotated once its size has reached this many bytes.
  uint64_t size_limit = 268435456;
  // Rotated files are kept as <file>.1 (newest) to <file>.N; with 0 a file
  // that reaches its limit is removed instead.
  unsigned rotated_files_kept = 8;
  // Whether files are fsynced after the final flush at shutdown.
  bool sync_at_shutdown = false;
  // At most 15 bytes are used (the kernel's limit).
  std::string thread_name = "zorv-logger";
};

struct WriterError {
  enum class Kind { ThreadStart, Io };
  Kind kind;
  // The system's text, as "Permission denied (os error 13)".
  std::string detail;

  std::string message() const;
};

// Index of a file registered with the writer; records name their file by it.
using FileId = uint32_t;

// What `submit` does when the queue is full.
enum class WhenFull { Wait, Drop };

class LogWriter {
 public:
  // Starts the writer thread. The handle is shared by the log layer and the
  // host; the thread is joined by `shutdown`, at the latest when the last
  // reference goes.
  static std::expected<std::shared_ptr<LogWriter>, WriterError> start(LogWriterConfig config);

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // Runs `shutdown`. Must not run on the writer thread.
  ~LogWriter();

  const LogWriterConfig& config() const { return config_; }

  // The id under which records for `path` are queued; the same path always
  // gives the same id. Any thread.
  FileId register_file(const std::filesystem::path& path);

  // Queues one record line (its bytes, line feed included) for `file`
  // without touching any file. When the queue is full, waits for room or
  // drops the record as `when_full` says. Dropped as well once shutdown has
  // begun. Any thread but the writer's.
  void submit(FileId file, std::string_view line, WhenFull when_full);

  // Waits until every record accepted before the call is written and every
  // open file flushed. Returns at once after shutdown has begun. Any thread
  // but the writer's.
  void flush();

  // Has the writer thread close every open file once the records accepted
  // before the call are written and open its path again at once. For a log
  // rotation done by another program (the file renamed away). A path that
  // cannot be opened is reported on standard error as "zorv-logger: reopen
  // failed: {path}: {error}"; its next record tries again. Does not wait. Any
  // thread but the writer's.
  void reopen();

  // True once shutdown has begun; records are no longer accepted.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Stops accepting records, lets the thread write every record accepted so
  // far (reporting failures as "zorv-logger: write failed during drain: "),
  // flush (and fsync, when configured) every open file, and joins it. Runs
  // once; later calls return at once. Any thread but the writer's.
  void shutdown();

 private:
  // Record bytes back to back, with their files and lengths.
  struct Batch {
    std::string bytes;
    std::vector<std::pair<FileId, uint32_t>> entries;
    void clear();
  };
  enum class BatchEnd { Continue, Shutdown };

  explicit LogWriter(LogWriterConfig config);

  void run() ZORV_EXCLUDES(mutex_);
  bool take(Batch& batch, bool until_idle) ZORV_EXCLUDES(mutex_);
  void gather() ZORV_EXCLUDES(mutex_);
  // Waits until the queue has room or no longer accepts; `lock` holds mutex_.
  void wait_for_room(MutexLock& lock) ZORV_REQUIRES(mutex_);
  BatchEnd write_entries(const Batch& batch, internal::FileSet& files, std::string_view failure_prefix)
      ZORV_EXCLUDES(mutex_);
  void drain(internal::FileSet& files) ZORV_EXCLUDES(mutex_);
  const std::filesystem::path& path_of(FileId file) ZORV_EXCLUDES(mutex_);

  // Queue entries that carry no record.
  static constexpr FileId kShutdownMarker = UINT32_MAX;
  static constexpr FileId kFlushMarker = UINT32_MAX - 1;
  static constexpr FileId kReopenMarker = UINT32_MAX - 2;

  const LogWriterConfig config_;
  std::atomic<bool> closed_{false};

  Mutex mutex_;
  CondVar work_cv_;
  CondVar room_cv_;
  Batch pending_ ZORV_GUARDED_BY(mutex_);
  bool accepting_ ZORV_GUARDED_BY(mutex_) = true;
  bool writer_waiting_ ZORV_GUARDED_BY(mutex_) = false;
  size_t room_waiters_ ZORV_GUARDED_BY(mutex_) = 0;
  bool urgent_ ZORV_GUARDED_BY(mutex_) = false;  // a flush or shutdown is queued
  uint64_t flushes_requested_ ZORV_GUARDED_BY(mutex_) = 0;
  uint64_t flushes_done_ ZORV_GUARDED_BY(mutex_) = 0;
  CondVar flushed_cv_;
  std::vector<std::filesystem::path> paths_ ZORV_GUARDED_BY(mutex_);  // indexed by FileId

  std::vector<std::filesystem::path> writer_paths_;  // writer thread only: a copy of paths_
  std::thread thread_;
};

}  // namespace core::log
