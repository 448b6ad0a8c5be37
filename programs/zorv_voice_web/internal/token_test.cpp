/*
 * Checks the token file's life on a real file system: made once, kept private, read back, and
 * refused when the file is unfit. The comparison of two tokens is tested on short literals, as it
 * does not ask for a token's form.
 */
#include "zorv_voice_web/internal/token.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace zorv_voice_web::internal {
namespace {

namespace fs = std::filesystem;

TEST(Token, MadeOnceInAPrivateFileAndReadBack) {
  core::testing::TempDir scratch;
  const fs::path path = scratch.path() / "zorv_voice" / "web-token";
  auto made = load_or_make_token(path);
  ASSERT_TRUE(made) << made.error().message();
  // 32 random bytes in unpadded base64url: 256 bits at 6 a character, rounded up.
  EXPECT_EQ(made->size(), 43u);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  auto again = load_or_make_token(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(fs::directory_iterator(path.parent_path())->path(), path);  // no temporary left
  core::testing::TempDir other;
  // The directory exists already here, which must not count as a failure to make it.
  auto second = load_or_make_token(other.path() / "web-token");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *made);
}

TEST(Token, AFileThatIsNotPrivateOrNotATokenIsRefused) {
  core::testing::TempDir scratch;
  const fs::path good = scratch.path() / "good";
  // A valid token, so the link and the shared copy below can fail only for being a link or for
  // their mode.
  ASSERT_TRUE(load_or_make_token(good));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"link", [&](const fs::path& p) { fs::create_symlink(good, p); }, "is a symbolic link"},
      {"shared",
       [&](const fs::path& p) {
         fs::copy_file(good, p);
         fs::permissions(p, fs::perms(0644));
       },
       "can be read by others"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
      {"garbage",
       [](const fs::path& p) {
         core::testing::write_file(p, "short\n");
         // Made private first, so that the check of the content is reached and not the one of the
         // mode.
         fs::permissions(p, fs::perms(0600));
       },
       "does not hold a token"},
  };
  for (const Case& c : cases) {
    const fs::path path = scratch.path() / c.name;
    c.make(path);
    auto token = load_or_make_token(path);
    // An unfit file is an error; it is not replaced by a new token.
    ASSERT_FALSE(token) << c.name;
    EXPECT_NE(token.error().message().find(c.says), std::string::npos) << token.error().message();
  }
}

TEST(Token, ComparedWhole) {
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_FALSE(same_token("abd", "abc"));
  EXPECT_FALSE(same_token("ab", "abc"));
  EXPECT_FALSE(same_token("", "abc"));
}

}  // namespace
}  // namespace zorv_voice_web::internal
