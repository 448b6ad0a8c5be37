/*
 * Runs a LogWriter against real files in temporary directories. Submitted records are queued and
 * written by another thread, so the tests call shutdown() or flush() before they read a file back;
 * the idle-queue test polls instead, because it checks that neither call is needed. Rotation,
 * reopening, a full queue and failing writes are each provoked through the file system, with
 * renames, a FIFO, or a plain file standing where a directory is expected.
 */
#include "core/log/writer.hpp"

#include "core/log/internal/layer.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace core::log {
namespace {

using namespace std::chrono_literals;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// Records a failed start with EXPECT_TRUE because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::shared_ptr<LogWriter> start(LogWriterConfig config) {
  auto writer = LogWriter::start(std::move(config));
  EXPECT_TRUE(writer);
  return writer ? *writer : nullptr;
}

TEST(LogWriter, RotatesAtTheConfiguredSizeKeepingEightOldFiles) {
  TempDir dir;
  const auto log = dir.path() / "server.log";
  // 89 characters and a line feed make 90 bytes, just under the limit of 100, so the next record
  // is the one that crosses it.
  write_file(log, std::string(89, 'x') + "\n");
  for (int k = 1; k <= 8; ++k) write_file(log.string() + "." + std::to_string(k), "old " + std::to_string(k) + "\n");
  auto writer = start(LogWriterConfig{.base_dir = dir.path(), .size_limit = 100});
  FileId file = writer->register_file(log);
  writer->submit(file, "first record\n", WhenFull::Wait);  // 90 + 13 bytes: rotates
  // Rotation comes after the record that crosses the limit, so this one opens the fresh server.log
  // while "first record" stays in server.log.1.
  writer->submit(file, "second record\n", WhenFull::Wait);
  writer->shutdown();

  EXPECT_EQ(read_file(log), "second record\n");
  EXPECT_EQ(read_file(log.string() + ".1"), std::string(89, 'x') + "\nfirst record\n");
  // Each old file moves up one number: "old 1" is now in .2 and "old 7" in .8, while the former
  // "old 8" is gone.
  for (int k = 2; k <= 8; ++k) {
    EXPECT_EQ(read_file(log.string() + "." + std::to_string(k)), "old " + std::to_string(k - 1) + "\n") << k;
  }
  EXPECT_FALSE(std::filesystem::exists(log.string() + ".9"));
}

TEST(LogWriter, ReopenMovesLaterRecordsToAFileAtThePathOnceTheOldOneIsRenamed) {
  TempDir dir;
  const auto log = dir.path() / "server.log";
  auto writer = start(LogWriterConfig{.base_dir = dir.path()});
  FileId file = writer->register_file(log);
  writer->submit(file, "before\n", WhenFull::Wait);
  // The file must exist with its first record before it can be renamed.
  writer->flush();
  std::filesystem::rename(log, dir.path() / "server.log.old");
  // A rename changes the name but not the open descriptor, so this record still follows "before"
  // into the renamed file.
  writer->submit(file, "still old\n", WhenFull::Wait);
  // No flush comes before this call, so the test also expects reopen() to keep its place behind
  // records already queued.
  writer->reopen();
  writer->submit(file, "after\n", WhenFull::Wait);
  writer->shutdown();

  EXPECT_EQ(read_file(dir.path() / "server.log.old"), "before\nstill old\n");
  EXPECT_EQ(read_file(log), "after\n");
}

TEST(LogWriter, ReportsAReopenThatFailsAndWritesAtThePathOnceItWorksAgain) {
  TempDir dir;
  const auto logs = dir.path() / "logs";
  const auto log = logs / "server.log";
  auto writer = start(LogWriterConfig{.base_dir = logs});
  FileId file = writer->register_file(log);
  writer->submit(file, "before\n", WhenFull::Wait);
  writer->flush();
  // Moving the directory leaves the already open file intact, which is why "before" is later found
  // under logs.old.
  std::filesystem::rename(logs, dir.path() / "logs.old");
  write_file(logs, "");  // a file where the log directory was

  ::testing::internal::CaptureStderr();
  writer->reopen();
  // Waits until the writer thread has dealt with the reopen, so that its report arrives while
  // stderr is still captured.
  writer->flush();
  std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported, "zorv-logger: reopen failed: " + log.string() + ": Not a directory (os error 20)\n");

  // With the plain file gone the path can be created again; the next record must bring back both
  // directory and file without another reopen().
  std::filesystem::remove(logs);
  writer->submit(file, "after\n", WhenFull::Wait);
  writer->shutdown();
  EXPECT_EQ(read_file(dir.path() / "logs.old/server.log"), "before\n");
  EXPECT_EQ(read_file(log), "after\n");
}

TEST(LogWriter, ShutdownWritesEveryAcceptedRecordFromEveryThread) {
  TempDir dir;
  // A queue of 100 against 10000 records makes the submitting threads run into a full queue and
  // wait.
  auto writer = start(LogWriterConfig{.base_dir = dir.path(), .queue_capacity = 100, .buffer_size = 4096});
  FileId file = writer->register_file(dir.path() / "x/server.log");
  constexpr int kPerThread = 5000;
  auto emit = [&](char tag) {
    for (int i = 0; i < kPerThread; ++i)
      writer->submit(file, std::string(1, tag) + std::to_string(i) + "\n", WhenFull::Wait);
  };
  std::jthread a(emit, 'a');
  std::jthread b(emit, 'b');
  // Both threads finish submitting before shutdown(), so every one of their records counts as
  // accepted.
  a.join();
  b.join();
  writer->shutdown();
  // After shutdown a submit must return without writing, even with WhenFull::Wait, and a second
  // shutdown() must do no harm.
  writer->submit(file, "too late\n", WhenFull::Wait);
  writer->shutdown();

  std::string text = read_file(dir.path() / "x/server.log");
  EXPECT_EQ(std::ranges::count(text, '\n'), 2 * kPerThread);
  for (char tag : {'a', 'b'}) {  // each thread's records in order
    size_t at = 0;
    for (int i = 0; i < kPerThread; ++i) {
      // Searching on from the previous match makes a record that was written too early count as
      // missing. The tag and line feed delimit the number, so "a1" does not match inside "a11".
      at = text.find(std::string(1, tag) + std::to_string(i) + "\n", at);
      ASSERT_NE(at, std::string::npos) << tag << i;
    }
  }
  EXPECT_EQ(text.find("too late"), std::string::npos);
}

// True once the thread named `name` sits in openat(2).
bool thread_is_opening(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // The kernel ends comm with a line feed and cuts names to 15 characters, so a thread looked up
    // here needs a name no longer than that.
    if (read_file(task.path() / "comm") != name + "\n") continue;
    // For a blocked thread this file begins with the system call number; the trailing space keeps
    // a longer number from matching.
    return read_file(task.path() / "syscall").starts_with(std::to_string(SYS_openat) + " ");
  }
  return false;
}

TEST(LogWriter, FullQueueDropsDebugRecordsAndHoldsTheOthers) {
  TempDir dir;
  const auto fifo = dir.path() / "server.log";
  // Opening a FIFO for writing blocks until someone opens it for reading, which lets the test hold
  // the writer thread still.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto writer = start(LogWriterConfig{.base_dir = dir.path(), .queue_capacity = 2, .thread_name = "log-full-test"});
  FileId file = writer->register_file(fifo);
  // Once the writer thread is stuck opening the FIFO for this record, the record has left the
  // queue and both places are free.
  writer->submit(file, "first\n", WhenFull::Wait);
  while (!thread_is_opening("log-full-test")) std::this_thread::sleep_for(1ms);  // blocked until a reader comes

  writer->submit(file, "second\n", WhenFull::Wait);
  writer->submit(file, "third\n", WhenFull::Wait);
  // "second" and "third" fill the capacity of 2, so this record finds no place and is discarded
  // instead of blocking the test.
  writer->submit(file, "dropped\n", WhenFull::Drop);
  std::jthread waiter([&] { writer->submit(file, "waited\n", WhenFull::Wait); });
  // Opening the read end releases the writer thread, which drains the queue and so makes room for
  // the waiting record.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  // The waiting submit has to be accepted before shutdown() begins, or its record could be
  // refused.
  waiter.join();
  writer->shutdown();

  std::string text;
  char buffer[256];
  // The 26 bytes fit in the pipe's buffer, so shutdown() can finish before anything is read. The
  // loop ends at end of file, which needs the write end closed by then.
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(text, "first\nsecond\nthird\nwaited\n");
}

TEST(LogWriter, FlushesOnceTheQueueIsIdle) {
  TempDir dir;
  auto writer = start(LogWriterConfig{.base_dir = dir.path()});
  writer->submit(writer->register_file(dir.path() / "server.log"), "soon\n", WhenFull::Wait);
  std::string text;
  // Polls for up to 1000 times 10 ms, about ten seconds, and stops at the first text seen.
  for (int tries = 0; tries < 1000 && text.empty(); ++tries) {
    std::this_thread::sleep_for(10ms);
    text = read_file(dir.path() / "server.log");
  }
  EXPECT_EQ(text, "soon\n");
}

TEST(LogWriter, FlushReturnsOnceQueuedRecordsAreInTheFile) {
  TempDir dir;
  auto writer = start(LogWriterConfig{.base_dir = dir.path()});
  FileId file = writer->register_file(dir.path() / "server.log");
  for (int i = 0; i < 3; ++i) writer->submit(file, std::to_string(i) + "\n", WhenFull::Wait);
  writer->flush();
  EXPECT_EQ(read_file(dir.path() / "server.log"), "0\n1\n2\n");
  writer->shutdown();
  writer->flush();  // returns at once
}

TEST(LogWriter, ReportsEachFailedWriteWhileConsoleLinesStillAppear) {
  TempDir dir;
  write_file(dir.path() / "file", "");
  TempDir console_dir;
  UniqueFd out(::open((console_dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd err(::open((console_dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));

  ::testing::internal::CaptureStderr();
  // The base directory runs through a plain file, so it cannot be created and each write fails
  // with "Not a directory".
  auto writer = start(LogWriterConfig{.base_dir = dir.path() / "file/logs"});
  // The console gets its own descriptors, which keeps its lines apart from the failure reports
  // captured on stderr. The layer is given raw descriptors, so out and err must stay open while it
  // is in use.
  internal::LogLayer layer("zorv.voice.server", writer, internal::Console{out.get(), err.get()});
  layer.handle(spdlog::level::info, "one", std::chrono::system_clock::now());
  layer.handle(spdlog::level::err, "two", std::chrono::system_clock::now());
  writer->shutdown();
  std::string reported = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(reported,
            "zorv-logger: write failed: Not a directory (os error 20)\n"
            "zorv-logger: write failed: Not a directory (os error 20)\n");
  EXPECT_EQ(read_file(console_dir.path() / "out"), "[INFO] one\n");
  EXPECT_EQ(read_file(console_dir.path() / "err"), "[ERROR] two\n");
}

}  // namespace
}  // namespace core::log
