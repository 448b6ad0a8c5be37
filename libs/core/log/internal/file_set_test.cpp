/*
 * Runs the file set against real temporary directories, checking that eviction and reopening keep
 * bytes in order and that a failed directory creation surfaces as an error.
 */
#include "core/log/internal/file_set.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace core::log::internal {
namespace {

using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

TEST(FileSet, KeepsTheLimitOfOpenFilesAndTheOrderOfBytes) {
  TempDir dir;
  const std::filesystem::path paths[] = {dir.path() / "a/one.log", dir.path() / "b/c/two.log",
                                         dir.path() / "three.log"};
  {
    FileSet files(
        FileSetLimits{.buffer_size = 16, .open_file_limit = 2, .size_limit = 1 << 20, .rotated_files_kept = 8});
    // Three files share two slots in turn, so every write finds its file evicted and opens it
    // again. The 42 bytes of round 1 exceed the 16-byte buffer and are written directly.
    for (int round = 0; round < 3; ++round) {
      for (FileId id = 0; id < 3; ++id) {
        std::string bytes = std::to_string(round) + (round == 1 ? std::string(40, '-') : "") + "\n";
        ASSERT_TRUE(files.write(id, paths[id], bytes));
      }
    }
    EXPECT_EQ(files.open_count(), 2u);
  }
  // Read only after the inner scope ends, since the last "2\n" of two files sits in buffers until
  // the destructor flushes them.
  const std::string expected = "0\n1" + std::string(40, '-') + "\n2\n";
  for (const auto& path : paths) EXPECT_EQ(read_file(path), expected) << path;
}

TEST(FileSet, ReportsTheSystemErrorWhenTheDirectoryCannotBeCreated) {
  TempDir dir;
  write_file(dir.path() / "file", "");
  FileSet files(FileSetLimits{.buffer_size = 4096, .open_file_limit = 128, .size_limit = 100, .rotated_files_kept = 8});
  // "file" is a regular file: its own mkdir gives EEXIST, which passes, and "file/logs" gives
  // ENOTDIR.
  auto written = files.write(0, dir.path() / "file/logs/server.log", "lost\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace core::log::internal
