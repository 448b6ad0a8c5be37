#include "core/file_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/beneath.hpp"
#include "core/file_ops.hpp"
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

// Fails the n-th call through core/file_ops from when it is set; counts
// them all.
struct FailNth {
  static inline int fail_at = 0;
  static inline int counted = 0;
  static int hook(const file_ops::Step&) { return ++counted == fail_at ? EIO : 0; }
  explicit FailNth(int n) {
    fail_at = n;
    counted = 0;
    file_ops::set_hook(&hook);
  }
  ~FailNth() { file_ops::set_hook(nullptr); }
  FailNth(const FailNth&) = delete;
  FailNth& operator=(const FailNth&) = delete;
};

// For each call of a replacement in turn failed: the failure is returned,
// each file holds its old text or its new one, no temporary stays, and the
// files before a failed one in a batch are replaced.
TEST_F(AtomicWrite, EachFailedCallIsReportedAndLeavesOldOrNewText) {
  const NamedText batch[] = {{"a", "new a"}, {"b", "new b"}};
  for (const bool many : {false, true}) {
    bool ran_through = false;
    for (int n = 1; !ran_through && n <= 20; ++n) {
      SCOPED_TRACE((many ? "batch, failing call " : "one file, failing call ") + std::to_string(n));
      write_file(inside() / "a", "old a");
      write_file(inside() / "b", "old b");
      std::expected<void, SysError> written;
      int calls = 0;
      {
        FailNth fail(n);
        written = many ? atomic_write_many(dir_.get(), batch) : atomic_write(dir_.get(), "a", "new a");
        calls = FailNth::counted;
      }
      ran_through = calls < n;
      EXPECT_EQ(written.has_value(), ran_through) << "a failed call was not reported";
      if (!written) {
        EXPECT_EQ(written.error().errno_value, EIO);
      }
      const std::string a = read_file(inside() / "a");
      const std::string b = read_file(inside() / "b");
      EXPECT_TRUE(a == "old a" || a == "new a") << a;
      EXPECT_TRUE(b == "old b" || (many && b == "new b")) << b;
      if (b == "new b") {
        EXPECT_EQ(a, "new a") << "a file after one that failed was replaced";
      }
      if (ran_through) {
        EXPECT_TRUE(a == "new a" && (!many || b == "new b"));
      }
      EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    }
    EXPECT_TRUE(ran_through);
  }
}

}  // namespace
}  // namespace core
