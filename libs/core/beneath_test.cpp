/*
 * Exercises the calls that work below a directory descriptor, using a tree whose links lead out of
 * that directory. Each test gets a fresh tree and a descriptor on its inner directory, runs opens,
 * directory creation or removal against it, and checks the results and, where files could change,
 * what is on disk. Two open functions are held to the same table of paths.
 */
#include "core/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;

// root/inside/a/file, root/inside/out -> root/outside, root/inside/filelink
// -> root/outside/secret; every call works below root/inside.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inside() / "a");
    fs::create_directories(outside());
    std::ofstream(inside() / "a" / "file") << "in";
    std::ofstream(outside() / "secret") << "keep";
    fs::create_directory_symlink(outside(), inside() / "out");
    fs::create_symlink(outside() / "secret", inside() / "filelink");
    // value() throws when the open fails, so no test body runs without a usable descriptor.
    dir_ = open_root_dir(inside().native()).value();
  }
  fs::path inside() const { return scratch_.path() / "inside"; }
  fs::path outside() const { return scratch_.path() / "outside"; }

  core::testing::TempDir scratch_;
  // Declared after scratch_, so the descriptor is closed before the scratch directory object is
  // destroyed.
  UniqueFd dir_;
};

using OpenFn = std::expected<UniqueFd, int> (*)(int, std::string_view, int, mode_t);

TEST_F(Beneath, OpensOnlyPlainPathsBelowTheDirectory) {
  struct Case {
    const char* path;
    bool opens;
  };
  // A link is refused as the last component too, not just on the way. "../inside/a/file" would end
  // up inside again, but stepping out even briefly is refused.
  const Case cases[] = {
      {"a/file", true},
      {"./a//file", true},
      {"out/secret", false},
      {"filelink", false},
      {"out", false},
      {"../inside/a/file", false},
      {"a/../../outside/secret", false},
      {"/etc/passwd", false},
  };
  // Function pointers carry no default arguments, so calls through `open` must pass the mode even
  // when nothing is created.
  for (OpenFn open : {OpenFn(&open_beneath), OpenFn(&open_beneath_stepwise)}) {
    for (const Case& c : cases) {
      EXPECT_EQ(open(dir_.get(), c.path, O_RDONLY, 0).has_value(), c.opens) << c.path;
    }
    // Creating through a link is refused as well, and nothing appears outside.
    EXPECT_FALSE(open(dir_.get(), "out/new", O_WRONLY | O_CREAT, 0666).has_value());
    EXPECT_FALSE(fs::exists(outside() / "new"));
  }
}

TEST_F(Beneath, MakeDirsStopsAtALink) {
  auto made = make_dirs_beneath(dir_.get(), "b/c");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(fs::is_directory(inside() / "b" / "c"));
  auto refused = make_dirs_beneath(dir_.get(), "out/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ELOOP);
  EXPECT_EQ(open_beneath_stepwise(dir_.get(), "out/secret", O_RDONLY).error(), ELOOP);
  EXPECT_FALSE(fs::exists(outside() / "x"));
}

TEST_F(Beneath, RemoveTreeRemovesLinksAsLinks) {
  // Puts a link inside the tree to be removed, so the recursion meets one as well as the top-level
  // call on "out".
  fs::create_directory_symlink(outside(), inside() / "a" / "deeplink");
  EXPECT_TRUE(remove_tree_at(dir_.get(), "out"));
  EXPECT_TRUE(remove_tree_at(dir_.get(), "a"));
  // An entry that does not exist counts as removed.
  EXPECT_TRUE(remove_tree_at(dir_.get(), "missing"));
  EXPECT_FALSE(fs::exists(inside() / "a"));
  // is_symlink looks at the entry itself; exists would follow the link.
  EXPECT_FALSE(fs::is_symlink(inside() / "out"));
  EXPECT_EQ(read_file(outside() / "secret"), "keep");
}

TEST_F(Beneath, ErrorsNameTheLinkOnTheWay) {
  struct Case {
    std::string relative;
    std::string link;  // the part named as a link; empty for the system's text
  };
  // The last two fail without any link involved (no such entry, and a file used as a directory),
  // so the errno text is expected. For "out/secret" the message names only "out".
  const Case cases[] = {
      {"out", "out"}, {"out/secret", "out"}, {"filelink", "filelink"}, {"a/missing", ""}, {"a/file/x", ""},
  };
  for (const Case& c : cases) {
    auto opened = open_beneath(dir_.get(), c.relative, O_RDONLY);
    ASSERT_FALSE(opened.has_value()) << c.relative;
    const SysError error = beneath_error(dir_.get(), c.relative, opened.error());
    EXPECT_EQ(error.message(), c.link.empty() ? errno_text(opened.error()) : c.link + " is a symbolic link")
        << c.relative;
  }
}

}  // namespace
}  // namespace core
