/*
 * Tests the path rules on plain texts and the environment-based data directory. Most tests walk a
 * table of inputs and expected results, printing the input when a case fails. Those that depend on
 * the environment set it through a scoped helper that puts the old values back, so they do not
 * affect one another. One test works on real directories inside a temporary one.
 */
#include "zorv_voice/path_rules.hpp"
#include "zorv_voice/path_operations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace zorv_voice {
namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the change, because setenv or unsetenv may invalidate the
  // pointer from getenv. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable was unset, which differs from one set to an empty text; the destructor
  // restores either state.
  std::optional<std::string> old_;
};

// A null home or voice_data means that the variable is unset for the case.
struct DataDirCase {
  const char* home;
  const char* voice_data;
  const char* expected;
};

// "\xff\xfe" and the lone lead byte "\xc3" are not valid UTF-8, so those variables count as unset.
// An empty ZORV_VOICE_DATA is valid and gives an empty path.
TEST(DataDir, ResolvesFromEnvironment) {
  const DataDirCase cases[] = {
      {"/home/ann", nullptr, "/home/ann/zorv/var/voice"},
      {"/home/ann/", nullptr, "/home/ann/zorv/var/voice"},
      {nullptr, nullptr, "/root/zorv/var/voice"},
      {"\xff\xfe", nullptr, "/root/zorv/var/voice"},
      {"/home/ann", "/srv/voice", "/srv/voice"},
      {"/home/ann", "~/voice", "~/voice"},
      {"/home/ann", " x ", " x "},
      {"/home/ann", "", ""},
      {"/home/ann", "\xc3", "/home/ann/zorv/var/voice"},
  };
  for (const auto& c : cases) {
    // Both guards end with each pass of the loop, so no case sees the values of the one before.
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("ZORV_VOICE_DATA", c.voice_data);
    // A null HOME is replaced by a text because a null char pointer must not be streamed.
    EXPECT_EQ(data_dir().string(), c.expected) << (c.home ? c.home : "(unset)");
  }
}

TEST(DataDir, TopicDirectoriesLieUnderTheDataDirectory) {
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv data("ZORV_VOICE_DATA", nullptr);
  EXPECT_EQ(audio_dir(data_dir(), "0001").string(), "/home/ann/zorv/var/voice/audio/0001");
  EXPECT_EQ(transforms_dir(data_dir(), "0001").string(), "/home/ann/zorv/var/voice/transforms/0001");
}

TEST(DataDir, EnsureCreatesMissingParentsAndReportsFailure) {
  const core::testing::TempDir dir;
  const std::filesystem::path& base = dir.path();
  {
    // The temporary path behind c_str() dies after this statement; that is fine, since setenv
    // copies the value and the guard does not keep the pointer.
    ScopedEnv data("ZORV_VOICE_DATA", (base / "a/b/c").c_str());
    auto made = ensure_data_dir();
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(base / "a/b/c"));
  }
  {
    std::filesystem::path blocker = base / "file";
    std::ofstream(blocker) << "x";
    // The parent of this path is a regular file, so creating the directory fails with ENOTDIR,
    // which is error 20 on Linux.
    ScopedEnv data("ZORV_VOICE_DATA", (blocker / "voice").c_str());
    auto made = ensure_data_dir();
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(),
              "failed to create data directory: " + (blocker / "voice").string() + ": Not a directory (os error 20)");
  }
}

TEST(CleanName, FollowsTheNameRule) {
  const std::string letters150(150, 'x');
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"Meeting notes: Q3/Q4", "Meeting notes_ Q3_Q4"},
      {"  a   b  ", "a  b"},
      {"a    b", "a  b"},
      {"a  b", "a b"},
      {"../..", "_____"},
      {"", "untitled"},
      {"   ", "untitled"},
      {"Caf\u00e9 \u21165", "Caf\u00e9 _5"},
      {"Notes/2024", "Notes_2024"},
      {"tab\there\nline", "tab_here_line"},
      {"no\u00a0break", "no_break"},
      {"\u0663\u2167\u00bd-_", "\u0663\u2167\u00bd-_"},
      {"\u65e5\u672c\u8a9e", "\u65e5\u672c\u8a9e"},
      {"!!!", "___"},
      {"bad\xff", "bad_"},
      {letters150, std::string(100, 'x')},
      {std::string(99, 'x') + " y", std::string(99, 'x') + " "},
      {std::string(120, 'x').insert(0, "\u00e9"), "\u00e9" + std::string(99, 'x')},
      // Last bytes 0xA0 and 0x85 belong to the character, not to white space.
      {"voil\u00e0", "voil\u00e0"},
      {"\xe0 \xd9\u6885", "_ _\u6885"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_name(c.input), c.expected) << c.input;
  }
}

TEST(FolderPaths, FullPathJoinsParentAndName) {
  EXPECT_EQ(full_path("", "Home"), "Home");
  EXPECT_EQ(full_path("Home", "Errands"), "Home/Errands");
}

// An empty folder path holds only the empty path and paths that start with a slash, so "Home" is
// not within it.
TEST(FolderPaths, IsWithinNeedsASlashAfterThePrefix) {
  const struct {
    const char* path;
    const char* folder;
    bool expected;
  } cases[] = {
      {"Home", "Home", true},
      {"Home/Errands", "Home", true},
      {"Homework", "Home", false},
      {"Hom", "Home", false},
      {"home/x", "Home", false},
      {"Home/", "Home", true},
      {"", "", true},
      {"Home", "", false},
      {"/Home", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_within(c.path, c.folder), c.expected) << c.path << " in " << c.folder;
  }
}

// The rest of the path keeps its leading slash, so an empty new prefix turns "Home/Errands" into
// "/Errands".
TEST(FolderPaths, RebaseSwapsThePrefixOfPathsWithin) {
  const struct {
    const char* path;
    const char* old_prefix;
    const char* new_prefix;
    std::optional<std::string> expected;
  } cases[] = {
      {"Home", "Home", "Work", "Work"},
      {"Home/Errands/Shop", "Home", "Work/Home", "Work/Home/Errands/Shop"},
      {"Homework", "Home", "Work", std::nullopt},
      {"Home/Errands", "Home", "", "/Errands"},
      {"A/B", "A/B", "B", "B"},
      {"Other", "Home", "Work", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rebase(c.path, c.old_prefix, c.new_prefix), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace zorv_voice
