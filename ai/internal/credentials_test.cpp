/*
 * Checks which source wins and how the file's content is trimmed, by passing the variable and
 * directory in directly, so the process environment plays no part.
 */
#include "ai/internal/credentials.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace ai::internal {
namespace {

TEST(KeyValue, TakesTheVariableElseTheCredentialFile) {
  core::testing::TempDir dir;
  core::testing::write_file(dir.path() / "GROQ_API_KEY", "from-file\n");
  // Two line feeds show that just one is dropped.
  core::testing::write_file(dir.path() / "TWO_LINES", "a\n\n");
  core::testing::write_file(dir.path() / "NO_NEWLINE", "bare");
  // The table keeps pointers into this string, so it must outlive the loop.
  const std::string creds = dir.path().string();
  const struct {
    std::string name;
    const char* variable;
    const char* credentials_dir;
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
  // EXPECT_EQ lets the remaining cases run after a mismatch; the streamed text tells which one
  // failed, with null shown as "(unset)".
  for (const auto& c : cases) {
    EXPECT_EQ(key_value(c.name, c.variable, c.credentials_dir), c.expected)
        << c.name << " " << (c.variable ? c.variable : "(unset)") << " " << (c.credentials_dir ? c.credentials_dir : "(unset)");
  }
}

}  // namespace
}  // namespace ai::internal
