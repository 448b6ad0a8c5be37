#include "core/file_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/beneath.hpp"
#include "tests/support/temp_dir.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;

// A directory to replace files in (open as the writers take it) and a
// scratch file outside it that a link inside points to.
class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inside());
    write_file(outside(), "keep");
    dir_ = open_root_dir(inside().native()).value();
  }
  fs::path inside() const { return scratch_.path() / "inside"; }
  fs::path outside() const { return scratch_.path() / "outside"; }
  std::vector<std::string> names() const {
    std::vector<std::string> found = list_entries(dir_.get());
    std::sort(found.begin(), found.end());
    return found;
  }

  core::testing::TempDir scratch_;
  UniqueFd dir_;
};

TEST_F(AtomicWrite, ReplacesNamesUpToTheLimitAndLinksAsEntries) {
  const std::string longest(255, 'n');
  fs::create_symlink(outside(), inside() / "link");
  for (const std::string& name : {longest, std::string("link")}) {
    ASSERT_TRUE(atomic_write(dir_.get(), name, "text").has_value()) << name;
    EXPECT_EQ(read_file(inside() / name), "text");
    auto again = atomic_write(dir_.get(), name, "new");
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(read_file(inside() / name), "new");
  }
  EXPECT_FALSE(fs::is_symlink(inside() / "link"));
  EXPECT_EQ(read_file(outside()), "keep");
  // No temporary file stays behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"link", longest}));
}

TEST_F(AtomicWrite, ABatchCompletesTheFilesBeforeItsFirstFailure) {
  fs::create_directories(inside() / "c" / "held");  // a non-empty directory cannot be renamed over
  const std::string longest(255, 'l');
  const NamedText files[] = {{"a", "1"}, {longest, "2"}, {"c", "3"}, {"d", "4"}};
  auto written = atomic_write_many(dir_.get(), files);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(inside() / "a"), "1");
  EXPECT_EQ(read_file(inside() / longest), "2");
  EXPECT_FALSE(fs::exists(inside() / "d"));
  // The temporaries of the failed file and of those after it are gone.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c", longest}));
}

}  // namespace
}  // namespace core
