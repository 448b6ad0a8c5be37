/*
 * Pins how the UTF-8 helpers behave at the edges: the error text for malformed input, environment
 * values that are not UTF-8, and prefixes counted in code points. The error and prefix checks run
 * over tables of cases. The environment check sets and clears one real variable, so its steps
 * depend on their order.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

namespace core {
namespace {

// The length counts the bytes that still formed a possible start: E2 80 followed by x gives 2,
// whereas ED A0 gives 1 because A0 cannot follow ED. A sequence cut off by the end of the text is
// called incomplete instead.
TEST(Utf8Error, DescribesTheFirstInvalidSequence) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\x99", std::nullopt},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 2"},    // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xE2\x80x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF0\x9F\x8E!", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xE2\x80", "incomplete utf-8 byte sequence from index 2"},
      {"ok\xF0", "incomplete utf-8 byte sequence from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_error(c.text), c.error) << c.text;
}

TEST(Utf8Env, TreatsNonUtf8AsUnset) {
  ::setenv("ZORV_UTF8_ENV_TEST", "/tmp/ok", 1);
  EXPECT_EQ(utf8_env("ZORV_UTF8_ENV_TEST"), "/tmp/ok");
  ::setenv("ZORV_UTF8_ENV_TEST", "/tmp/\xFF", 1);
  EXPECT_EQ(utf8_env("ZORV_UTF8_ENV_TEST"), std::nullopt);
  ::unsetenv("ZORV_UTF8_ENV_TEST");
  EXPECT_EQ(utf8_env("ZORV_UTF8_ENV_TEST"), std::nullopt);
}

TEST(Utf8Prefix, CountsCodePointsAndNeverCutsOneShort) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"abc", 2, "ab"}, {"abc", 3, "abc"}, {"abc", 9, "abc"},    {"", 1, ""},
      {"é漢😀x", 0, ""}, {"é漢😀x", 1, "é"}, {"é漢😀x", 3, "é漢😀"}, {"é漢😀x", 4, "é漢😀x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
    // A limit past the end, such as 9 for "abc", must count only the 3 code points there.
    EXPECT_EQ(code_points(c.prefix), std::min(c.max, code_points(c.text))) << c.text;
  }
  EXPECT_EQ(code_points("é漢😀x"), 4u);
}

}  // namespace
}  // namespace core
