/*
 * Tests key lookup against real files in a temporary directory, passing the variable's value and
 * the directory in as arguments so that the process environment plays no part. The cases cover
 * which source wins, which files are refused and with what reason, and when a kept answer gives
 * way to a new read.
 */
#include "ai/internal/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace ai::internal {
namespace {

TEST(KeyValue, TakesTheVariableElseTheCredentialFile) {
  core::testing::TempDir dir;
  core::testing::write_file(dir.path() / "GROQ_API_KEY", "from-file\n");
  // Two line feeds show that just one is dropped: the expected key is "a\n".
  core::testing::write_file(dir.path() / "TWO_LINES", "a\n\n");
  core::testing::write_file(dir.path() / "NO_NEWLINE", "bare");
  const std::string creds = dir.path().string();
  const struct {
    std::string name;
    const char* variable;
    const char* credentials_dir;
    // An empty string (set but empty) and nullopt (no key at all) are different outcomes here.
    std::optional<std::string> expected;
  } cases[] = {
      {"GROQ_API_KEY", "from-env", creds.c_str(), "from-env"},
      {"GROQ_API_KEY", "", creds.c_str(), ""},  // set but empty: the file is not read
      {"GROQ_API_KEY", nullptr, creds.c_str(), "from-file"},
      {"TWO_LINES", nullptr, creds.c_str(), "a\n"},
      {"NO_NEWLINE", nullptr, creds.c_str(), "bare"},
      {"SAMBANOVA_API_KEY", nullptr, creds.c_str(), std::nullopt},
      {"GROQ_API_KEY", nullptr, nullptr, std::nullopt},
      {"GROQ_API_KEY", nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_value(c.name, c.variable, c.credentials_dir), c.expected)
        << c.name << " " << (c.variable ? c.variable : "(unset)") << " "
        << (c.credentials_dir ? c.credentials_dir : "(unset)");
  }
}

// A credential file that is not a regular file of at most 64 KiB is never
// read (a FIFO would hold the caller for ever): no key, at once, and the
// reason names the file.
TEST(KeyValue, RefusesFilesThatAreNoKeyFilesWithoutWaiting) {
  core::testing::TempDir dir;
  const std::filesystem::path good = dir.path() / "GOOD";
  core::testing::write_file(good, "key\n");
  // Nothing opens this FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "FIFO").c_str(), 0600), 0);
  // One byte over the limit, while LIMIT below is exactly at it and must still be accepted.
  core::testing::write_file(dir.path() / "HUGE", std::string(kMaxKeyFile + 1, 'k'));
  core::testing::write_file(dir.path() / "LIMIT", std::string(kMaxKeyFile, 'k'));
  std::filesystem::create_symlink(good, dir.path() / "LINK");
  std::filesystem::create_directory(dir.path() / "DIR");
  const std::string creds = dir.path().string();
  const struct {
    std::string name;
    std::optional<std::string> key;
    std::string refused;
  } cases[] = {
      {"FIFO", std::nullopt, "is not a regular file"},
      {"HUGE", std::nullopt, "is larger than 64 KiB"},
      {"LINK", std::nullopt, "is a symbolic link"},
      {"DIR", std::nullopt, "is not a regular file"},
      {"LIMIT", std::string(kMaxKeyFile, 'k'), ""},
      {"GOOD", "key", ""},
      {"MISSING", std::nullopt, ""},
  };
  // The second round must give the same results when GOOD and LIMIT can be answered from what the
  // first round kept.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const KeyLookup found = find_key(c.name, nullptr, creds.c_str());
      EXPECT_EQ(found.key, c.key) << c.name;
      EXPECT_EQ(found.refused, c.refused.empty() ? "" : (dir.path() / c.name).string() + " " + c.refused) << c.name;
    }
  }
}

// A credential file is read once, then again only after it changed.
TEST(KeyValue, ReadsACredentialFileOncePerChange) {
  core::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "OPENROUTER_API_KEY";
  const std::string creds = dir.path().string();
  core::testing::write_file(file, "first\n");
  // The counter covers the whole process, other tests included, so only its growth from here is
  // compared.
  const std::size_t reads = credential_file_reads();
  for (int call = 0; call < 3; ++call) EXPECT_EQ(key_value("OPENROUTER_API_KEY", nullptr, creds.c_str()), "first");
  EXPECT_EQ(credential_file_reads(), reads + 1);
  // The new text is 11 bytes against 6, so the size alone changes the stamp even if both writes
  // get the same timestamp.
  core::testing::write_file(file, "the second\n");
  for (int call = 0; call < 3; ++call) EXPECT_EQ(key_value("OPENROUTER_API_KEY", nullptr, creds.c_str()), "the second");
  EXPECT_EQ(credential_file_reads(), reads + 2);
  std::filesystem::remove(file);
  // What was kept for this path must not outlive the file.
  EXPECT_EQ(key_value("OPENROUTER_API_KEY", nullptr, creds.c_str()), std::nullopt);
}

}  // namespace
}  // namespace ai::internal
