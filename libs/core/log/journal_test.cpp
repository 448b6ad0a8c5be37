/*
 * Checks the descriptor match against a real temporary file, whose device and inode numbers come
 * from fstat and are then joined into one matching value and several altered ones.
 */
#include "core/log/journal.hpp"

#include "core/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace core::log {
namespace {

TEST(JournalStream, MatchesOnlyTheDeviceAndInodeOfTheDescriptor) {
  core::testing::TempDir dir;
  core::UniqueFd fd(::open((dir.path() / "stream").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  struct stat info {};
  ASSERT_EQ(::fstat(fd.get(), &info), 0);
  const std::string dev = std::to_string(info.st_dev);
  const std::string ino = std::to_string(info.st_ino);
  // The failing values differ in the inode, the device, a trailing character, the missing colon,
  // or are empty.
  const struct {
    std::string value;
    bool matches;
  } cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(info.st_ino + 1), false},
      {std::to_string(info.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + ino, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_journal_stream(fd.get(), c.value.c_str()), c.matches) << c.value;
  EXPECT_FALSE(is_journal_stream(fd.get(), nullptr));
  // The value itself matches the file, so the false result comes from fstat failing on -1.
  EXPECT_FALSE(is_journal_stream(-1, (dev + ":" + ino).c_str()));
}

}  // namespace
}  // namespace core::log
