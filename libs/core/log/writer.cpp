#include "core/log/writer.hpp"

#include "core/file_write.hpp"
#include "core/log/internal/file_set.hpp"
#include "core/log/journal.hpp"

#include <pthread.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace core::log {
namespace {

// How long the writer lets records collect after writing a batch.
constexpr std::chrono::milliseconds kGatherInterval(2);

// One line on standard error; the writer's own failures have nowhere else to go.
void report(std::string_view prefix, const WriterError& error) {
  std::string line(prefix);
  line += error.message();
  line += '\n';
  (void)core::write_all(STDERR_FILENO, prefix_lines(stderr_prefix(spdlog::level::err), line));
}

}  // namespace

std::string WriterError::message() const {
  switch (kind) {
    case Kind::ThreadStart: return "cannot start the log writer thread: " + detail;
    case Kind::Io: return detail;
  }
  return detail;
}

void LogWriter::Batch::clear() {
  bytes.clear();
  entries.clear();
}

LogWriter::LogWriter(LogWriterConfig config) : config_(std::move(config)) {}

std::expected<std::shared_ptr<LogWriter>, WriterError> LogWriter::start(LogWriterConfig config) {
  std::shared_ptr<LogWriter> writer(new LogWriter(std::move(config)));
  try {
    writer->thread_ = std::thread([raw = writer.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    writer->closed_ = true;  // nothing to join at destruction
    return std::unexpected(WriterError{WriterError::Kind::ThreadStart, error.what()});
  }
  return writer;
}

LogWriter::~LogWriter() { shutdown(); }

FileId LogWriter::register_file(const std::filesystem::path& path) {
  MutexLock lock(mutex_);
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i] == path) return static_cast<FileId>(i);
  }
  paths_.push_back(path);
  return static_cast<FileId>(paths_.size() - 1);
}

void LogWriter::wait_for_room(MutexLock& lock) {
  ++room_waiters_;
  work_cv_.notify_one();  // ends the writer's gathering pause
  while (accepting_ && pending_.entries.size() >= config_.queue_capacity) room_cv_.wait(lock);
  --room_waiters_;
}

void LogWriter::submit(FileId file, std::string_view line, WhenFull when_full) {
  MutexLock lock(mutex_);
  if (!accepting_) return;
  if (pending_.entries.size() >= config_.queue_capacity) {
    if (when_full == WhenFull::Drop) return;
    wait_for_room(lock);
    if (!accepting_) return;
  }
  pending_.bytes.append(line);
  pending_.entries.emplace_back(file, static_cast<uint32_t>(line.size()));
  bool wake = std::exchange(writer_waiting_, false);
  lock.unlock();
  if (wake) work_cv_.notify_one();
}

void LogWriter::flush() {
  MutexLock lock(mutex_);
  wait_for_room(lock);
  if (!accepting_) return;
  uint64_t ticket = ++flushes_requested_;
  urgent_ = true;
  pending_.entries.emplace_back(kFlushMarker, 0);
  writer_waiting_ = false;
  work_cv_.notify_one();
  while (flushes_done_ < ticket) flushed_cv_.wait(lock);
}

void LogWriter::reopen() {
  MutexLock lock(mutex_);
  if (!accepting_) return;
  pending_.entries.emplace_back(kReopenMarker, 0);
  urgent_ = true;
  bool wake = std::exchange(writer_waiting_, false);
  lock.unlock();
  if (wake) work_cv_.notify_one();
}

// The shutdown request is the last entry the queue ever takes: accepting_
// turns false in the same critical section.
void LogWriter::shutdown() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    MutexLock lock(mutex_);
    wait_for_room(lock);
    pending_.entries.emplace_back(kShutdownMarker, 0);
    accepting_ = false;
    urgent_ = true;
  }
  work_cv_.notify_one();
  room_cv_.notify_all();
  thread_.join();
}

// Waits for records and swaps them all out into `batch`. Returns false when
// `until_idle` is set and the idle interval passed without one.
bool LogWriter::take(Batch& batch, bool until_idle) {
  MutexLock lock(mutex_);
  if (pending_.entries.empty()) {
    writer_waiting_ = true;
    if (until_idle) {
      const auto deadline = std::chrono::steady_clock::now() + config_.idle_flush;
      while (pending_.entries.empty()) {
        if (work_cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
      }
      if (pending_.entries.empty()) {
        writer_waiting_ = false;
        return false;
      }
    } else {
      while (pending_.entries.empty()) work_cv_.wait(lock);
    }
    writer_waiting_ = false;
  }
  batch.clear();
  std::swap(batch, pending_);
  urgent_ = false;
  bool wake = room_waiters_ > 0;
  lock.unlock();
  if (wake) room_cv_.notify_all();
  return true;
}

// Lets records collect for a moment so that a steady trickle of events does
// not cost the emitting threads a wake-up each. A flush, the shutdown request
// and a full queue end the pause at once.
void LogWriter::gather() {
  MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + kGatherInterval;
  while (!urgent_ && room_waiters_ == 0) {
    if (work_cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
}

const std::filesystem::path& LogWriter::path_of(FileId file) {
  if (file >= writer_paths_.size()) {
    MutexLock lock(mutex_);
    writer_paths_ = paths_;
  }
  return writer_paths_[file];
}

LogWriter::BatchEnd LogWriter::write_entries(const Batch& batch, internal::FileSet& files,
                                             std::string_view failure_prefix) {
  std::string_view bytes = batch.bytes;
  for (auto [file, size] : batch.entries) {
    if (file == kShutdownMarker) return BatchEnd::Shutdown;
    if (file == kFlushMarker) {
      files.flush_all();
      MutexLock lock(mutex_);
      ++flushes_done_;
      flushed_cv_.notify_all();
      continue;
    }
    if (file == kReopenMarker) {
      for (const auto& [path, error] : files.reopen_all()) {
        report("zorv-logger: reopen failed: " + path.string() + ": ", error);
      }
      continue;
    }
    auto written = files.write(file, path_of(file), bytes.substr(0, size));
    if (!written) report(failure_prefix, written.error());
    bytes.remove_prefix(size);
  }
  return BatchEnd::Continue;
}

// After the shutdown request: whatever is still queued is written at once.
void LogWriter::drain(internal::FileSet& files) {
  Batch rest;
  {
    MutexLock lock(mutex_);
    std::swap(rest, pending_);
  }
  (void)write_entries(rest, files, "zorv-logger: write failed during drain: ");
}

void LogWriter::run() {
  (void)::pthread_setname_np(::pthread_self(), config_.thread_name.substr(0, 15).c_str());
  internal::FileSet files(internal::limits_of(config_));
  Batch batch;
  for (;;) {
    if (!take(batch, files.dirty())) {
      files.flush_all();
      continue;
    }
    if (write_entries(batch, files, "zorv-logger: write failed: ") == BatchEnd::Shutdown) break;
    gather();
  }
  drain(files);
  if (config_.sync_at_shutdown) {
    files.sync_all();
  } else {
    files.flush_all();
  }
}

}  // namespace core::log
