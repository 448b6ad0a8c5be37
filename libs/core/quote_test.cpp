/*
 * Compares quoted() with the exact expected text for ordinary, control and malformed input.
 */
#include "core/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, EscapesWhatATerminalWouldObey) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the text after the embedded NUL. The split literal after \x9b stops the
  // following 2 from being read as another hex digit.
  const Case cases[] = {
      {"plain café", R"("plain café")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td\0e"sv, R"("a\nb\rc\td\0e")"},
      {"\x1b[31mred\x7f", R"("\u{1b}[31mred\u{7f}")"},
      {"\xc2\x9b"
       "2J and \xc2\x85",
       R"("\u{9b}2J and \u{85}")"},                                  // C1: CSI and NEL
      {"\xc2\xa0 stays, \xc2 cut", "\"\xc2\xa0 stays, \xc2 cut\""},  // U+00A0 is no control; a lone byte is copied
  };
  for (const Case& c : cases) EXPECT_EQ(core::quoted(c.text), c.shown) << c.text;
}

}  // namespace
