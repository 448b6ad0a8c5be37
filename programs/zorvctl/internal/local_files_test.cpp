/*
 * Builds a scratch tree of plain files, links, a FIFO and an oversized file, opens its root once,
 * and passes that one LocalDir to the read, write and copy functions. A plain read and the entry
 * kinds come first, then the refusals, then a check that the outside directory is unchanged, and
 * last a write and a copy that succeed.
 */
#include "zorvctl/internal/local_files.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace zorvctl::internal {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using ::testing::HasSubstr;

// Reads and writes below the opened directory: a link anywhere on the way,
// a FIFO (which must not block) and a file over the limit are refused, each
// naming the file; nothing outside is read or written.
TEST(LocalFiles, NoLinkIsFollowedAndNoReadGoesPastItsLimit) {
  core::testing::TempDir scratch;
  const fs::path root = scratch.path() / "root", outside = scratch.path() / "outside";
  write_file(outside / "secret", "SECRET");
  write_file(root / "dir" / "note.md", "text");
  // One byte more than the limit of 100 passed to read_below, so a comparison that is off by one
  // would show.
  write_file(root / "big.md", std::string(101, 'x'));
  fs::create_symlink(outside / "secret", root / "linked.md");
  fs::create_directory_symlink(outside, root / "linked_dir");
  ASSERT_EQ(::mkfifo((root / "fifo.md").c_str(), 0600), 0);
  const LocalDir dir = *open_local_dir(root, false);

  EXPECT_EQ(read_below(dir, "dir/note.md", 100).value(), "text");
  EXPECT_EQ(dir.kind("linked.md"), EntryKind::Link);
  EXPECT_EQ(dir.kind("dir"), EntryKind::Directory);
  EXPECT_EQ(dir.kind("fifo.md"), EntryKind::Other);
  // For linked_dir/secret the message names the component that is the link, not the file asked
  // for.
  const std::pair<std::string, std::string> refused[] = {
      {"linked.md", "linked.md is a symbolic link"}, {"linked_dir/secret", "linked_dir is a symbolic link"},
      {"fifo.md", "fifo.md: not a regular file"},    {"big.md", "big.md is larger than 100 bytes"},
      {"../outside/secret", "cannot read"},
  };
  for (const auto& [relative, message] : refused) {
    auto read = read_below(dir, relative, 100);
    ASSERT_FALSE(read.has_value()) << relative;
    EXPECT_THAT(read.error().message(), HasSubstr(message)) << relative;
  }

  EXPECT_FALSE(write_below(dir, "linked.md", "x").has_value());
  EXPECT_FALSE(write_below(dir, "linked_dir/new", "x").has_value());
  EXPECT_FALSE(copy_below(dir, "linked.md", dir, "copy").has_value());
  EXPECT_EQ(read_file(outside / "secret"), "SECRET");
  EXPECT_FALSE(fs::exists(outside / "new"));
  // Neither made nor made/below exists yet, so this write has to create both; the copy then reads
  // that file and reports its 4 bytes.
  ASSERT_TRUE(write_below(dir, "made/below/file", "made").has_value());
  EXPECT_EQ(copy_below(dir, "made/below/file", dir, "copy").value(), 4u);
  EXPECT_EQ(read_file(root / "copy"), "made");
}

}  // namespace
}  // namespace zorvctl::internal
