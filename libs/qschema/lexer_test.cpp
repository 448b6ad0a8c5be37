/*
 * Checks the lexer from outside, through tokenize, describe_token and display_name. Two tables
 * drive the parameterized suites: one compares the full listing of a text, the other the message
 * of its first error, both with positions. Separate tests cover what a listing can't show or a
 * table would hide: the stored payload types, a float beyond the double range, and the display
 * names.
 */
#include "qschema/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qschema {
namespace {

// The token listing of a text, or "error: " and the message.
std::string lex(std::string_view text) {
  const auto tokens = tokenize(text);
  if (!tokens) return "error: " + tokens.error().message();
  std::string out;
  // Puts a newline after the end-of-input line too, so expected listings end in "\n".
  for (const Token& token : *tokens) out += describe_token(token) + "\n";
  return out;
}

struct Case {
  std::string_view source;
  std::string_view expected;
};

// Because results are compared as listings, these cases exercise describe_token along with the
// lexer.
class LexerTokens : public ::testing::TestWithParam<Case> {};

TEST_P(LexerTokens, ListsTokensWithPositions) { EXPECT_EQ(lex(GetParam().source), GetParam().expected); }

// Expected columns count source characters, not decoded ones: the first literal of the escape case
// holds 8 characters but spans 15 columns, so the second starts at 17. "#\r\n" expects a space
// after "comment", since an empty comment still has a payload. The two integers are the ends of
// the std::int64_t range.
INSTANTIATE_TEST_SUITE_P(
    Tokens, LexerTokens,
    ::testing::Values(Case{"", "1:1 end of input\n"}, Case{" \t\r\n", "2:1 end of input\n"},
                      Case{"a\n  b", "1:1 identifier a\n2:3 identifier b\n2:4 end of input\n"},
                      Case{"-> x", "1:1 '->'\n1:4 identifier x\n1:5 end of input\n"},
                      Case{"-5 1.5 0 -0.25",
                           "1:1 integer literal -5\n1:4 float literal 1.5\n1:8 integer literal 0\n"
                           "1:10 float literal -0.25\n1:15 end of input\n"},
                      Case{"9223372036854775807 -9223372036854775808",
                           "1:1 integer literal 9223372036854775807\n1:21 integer literal -9223372036854775808\n"
                           "1:41 end of input\n"},
                      Case{"true false truex _x9 True",
                           "1:1 'true'\n1:6 'false'\n1:12 identifier truex\n1:18 identifier _x9\n1:22 identifier True\n"
                           "1:26 end of input\n"},
                      Case{"=:?|,{}[]()@",
                           "1:1 '='\n1:2 ':'\n1:3 '?'\n1:4 '|'\n1:5 ','\n1:6 '{'\n1:7 '}'\n1:8 '['\n1:9 ']'\n"
                           "1:10 '('\n1:11 ')'\n1:12 '@'\n1:13 end of input\n"},
                      Case{"#   Topic [rootobject]   \nx",
                           "1:1 comment Topic [rootobject]\n2:1 identifier x\n2:2 end of input\n"},
                      Case{"a # b # c", "1:1 identifier a\n1:3 comment b # c\n1:10 end of input\n"},
                      Case{"#\r\n", "1:1 comment \n2:1 end of input\n"},
                      Case{R"("a\\b\"c\n\r\t" "é")",
                           "1:1 string literal \"a\\\\b\\\"c\\n\\r\\t\"\n1:17 string literal \"é\"\n"
                           "1:20 end of input\n"},
                      // Columns count characters: the tab, "é", "─" and the no-break space are one column each.
                      Case{"\t\"é─\"\u00A0x # ─\ny",
                           "1:2 string literal \"é─\"\n1:7 identifier x\n1:9 comment ─\n"
                           "2:1 identifier y\n2:2 end of input\n"}));

struct ErrorCase {
  std::string_view source;
  std::string_view message;
};

class LexerErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LexerErrors, StopsAtTheFirstErrorWithItsPosition) {
  const auto tokens = tokenize(GetParam().source);
  // Must stop the test here, because error() may not be called on a result that holds a value.
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(tokens.error().message(), GetParam().message);
}

// The position depends on the error. An unterminated string is reported at its opening quote
// (2:3), a newline at itself (1:4), and a cut-off escape just past the backslash: in the last case
// quote, "─" and backslash take columns 1 to 3, which gives 1:4. Malformed bytes appear in
// messages as U+FFFD, spelled here as \xEF\xBF\xBD. The two integers lie one past either end of
// the range.
INSTANTIATE_TEST_SUITE_P(
    Errors, LexerErrors,
    ::testing::Values(ErrorCase{"a-b", "1:2: unexpected character '-'"},
                      ErrorCase{"1.", "1:2: unexpected character '.'"},
                      ErrorCase{"x\n  $", "2:3: unexpected character '$'"},
                      ErrorCase{"é", "1:1: unexpected character 'é'"}, ErrorCase{"+1", "1:1: unexpected character '+'"},
                      ErrorCase{"a \xFF", "1:3: unexpected character '\xEF\xBF\xBD'"},
                      ErrorCase{"# ok \xC3", "1:6: unexpected character '\xEF\xBF\xBD'"},
                      ErrorCase{"9223372036854775808", "1:1: invalid literal: invalid integer '9223372036854775808'"},
                      ErrorCase{"x -9223372036854775809",
                                "1:3: invalid literal: invalid integer '-9223372036854775809'"},
                      ErrorCase{R"(x "a\x")", "1:6: invalid literal: invalid escape sequence '\\x'"},
                      ErrorCase{"\n  \"abc", "2:3: invalid literal: unterminated string"},
                      ErrorCase{"\"ab\ncd\"", "1:4: invalid literal: newline in string literal"},
                      ErrorCase{"\"ab\\", "1:5: invalid literal: unterminated escape sequence"},
                      ErrorCase{"\"─\\", "1:4: invalid literal: unterminated escape sequence"}));

// Comparing whole tokens also checks which variant alternative is held, so 42 must be stored as an
// integer and not as a double. The string's payload has 3 characters, but its source takes columns
// 6 to 11, which puts 42 at 13.
TEST(Lexer, CarriesPayloadsAsValues) {
  const auto tokens = tokenize(R"(name "t\"x" 42 2.5)");
  ASSERT_TRUE(tokens.has_value());
  const std::vector<Token> expected = {
      {TokenKind::Identifier, std::string("name"), 1, 1},
      {TokenKind::StringLiteral, std::string("t\"x"), 1, 6},
      {TokenKind::IntegerLiteral, std::int64_t{42}, 1, 13},
      {TokenKind::FloatLiteral, 2.5, 1, 16},
      {TokenKind::EndOfInput, {}, 1, 19},
  };
  EXPECT_EQ(*tokens, expected);
}

// 400 nines are close to 1e400, while a double ends near 1.8e308. The ".5" matters: without it the
// text would be an integer literal and fail instead of becoming infinite.
TEST(Lexer, HugeFloatsBecomeInfinite) {
  const std::string digits(400, '9');
  const auto tokens = tokenize(digits + ".5");
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(describe_token(tokens->front()), "1:1 float literal inf");
}

// Samples the names used in error messages; EndOfInput covers the return after the switch.
TEST(Lexer, DisplayNames) {
  EXPECT_EQ(display_name(TokenKind::Pipe), "'|'");
  EXPECT_EQ(display_name(TokenKind::Arrow), "'->'");
  EXPECT_EQ(display_name(TokenKind::QuestionMark), "'?'");
  EXPECT_EQ(display_name(TokenKind::Comment), "comment");
  EXPECT_EQ(display_name(TokenKind::EndOfInput), "end of input");
}

}  // namespace
}  // namespace qschema
