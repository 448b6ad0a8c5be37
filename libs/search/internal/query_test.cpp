/*
 * Drives the query code from typed text to FTS5 expression and compares whole strings. Two table
 * tests cover accepted and refused queries, the second down to the exact error message, and a
 * third runs parsed queries through keep_searchable and both writers.
 */
#include "search/internal/query.hpp"

#include <gtest/gtest.h>

#include <string>

namespace search::internal {
namespace {

struct Written {
  std::string query;
  std::string fts5;  // the word index's expression
};

TEST(QueryParse, WritesEveryTermAsAQuotedString) {
  // The q delimiter lets an expected text hold )" itself, as the one for NEAR(a b) does.
  const Written cases[] = {
      {"budget", R"q((("budget")))q"},
      {"budget report", R"q((("budget") AND ("report")))q"},
      {"\"annual report\" draft", R"q((("annual report") AND ("draft")))q"},
      {"rep* \"annual re\"*", R"q((("rep"*) AND ("annual re"*)))q"},
      {"report -draft -\"old copy\"", R"q((("report")) NOT ("draft" OR "old copy"))q"},
      {"cafe OR bar OR pub lake", R"q((("cafe" OR "bar" OR "pub") AND ("lake")))q"},
      {"a or b", R"q((("a") AND ("or") AND ("b")))q"},
      {"x -OR", R"q((("x")) NOT ("OR"))q"},
      // FTS5's own syntax typed by the user stays text inside strings.
      {"name:x", R"q((("name:x")))q"},
      {"NEAR(a b)", R"q((("NEAR(a") AND ("b)")))q"},
      {"^start AND NOT {name}:x", R"q((("^start") AND ("AND") AND ("NOT") AND ("{name}:x")))q"},
      {"a\"b c\"", R"q((("a") AND ("b c")))q"},
      {"  café\tZürich\n", R"q((("café") AND ("Zürich")))q"},
  };
  for (const auto& [query, fts5] : cases) {
    auto parsed = parse_query(query);
    // Stops the test before a failed parse is dereferenced; the streamed message is evaluated only
    // on failure, when error() exists.
    ASSERT_TRUE(parsed) << query << ": " << parsed.error().message();
    EXPECT_EQ(to_fts5(*parsed), fts5) << query;
  }
}

struct Refused {
  std::string query;
  std::string message;
};

TEST(QueryParse, NamesTheFaultOfAMalformedQuery) {
  std::string many_terms;
  // 65 words of two bytes make 130 bytes, so the term limit is reached and not the 1024-byte one.
  for (int i = 0; i < 65; ++i) many_terms += "w ";
  const Refused cases[] = {
      {"", "invalid query: query is empty"},
      {"   ", "invalid query: query is empty"},
      {"\"annual report", "invalid query: unbalanced quote at byte 0"},
      {"a \"b\" \"c", "invalid query: unbalanced quote at byte 6"},
      {"a \"  \" b", "invalid query: empty phrase at byte 2"},
      {"a - b", "invalid query: lone '-' at byte 2"},
      {"a -", "invalid query: lone '-' at byte 2"},
      {"a ** b", "invalid query: lone '*' at byte 2"},
      {"-draft -old", "invalid query: query has only excluded terms"},
      {"OR a", "invalid query: OR needs a term on each side at byte 0"},
      {"a OR", "invalid query: OR needs a term on each side at byte 2"},
      {"a OR OR b", "invalid query: OR needs a term on each side at byte 2"},
      {"a OR -b", "invalid query: OR needs a term on each side at byte 2"},
      {many_terms, "invalid query: query has more than 64 terms"},
      {std::string(1025, 'a'), "invalid query: query is longer than 1024 bytes"},
      {std::string("ab\0c", 4), "invalid query: query contains a NUL byte at byte 2"},
      {"caf\xC3", "invalid query: query is not valid utf-8: incomplete utf-8 byte sequence from index 3"},
      {"\xFF\xFE", "invalid query: query is not valid utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [query, message] : cases) {
    auto parsed = parse_query(query);
    // error() may be read only when the parse failed, so an accepted query stops the test here.
    ASSERT_FALSE(parsed) << query;
    EXPECT_EQ(parsed.error().message(), message) << query;
  }
}

TEST(QueryParse, DropsTermsWithoutWordsAndLeavesSubstringsOfThreeCharactersOrMore) {
  auto parsed = parse_query("!!! budget OR ... -?? rep*");
  ASSERT_TRUE(parsed);
  auto kept = keep_searchable(*parsed, [](std::string_view term) { return term.find_first_of("!.?") == term.npos; });
  ASSERT_TRUE(kept);
  EXPECT_EQ(to_fts5(*kept), R"q((("budget") AND ("rep"*)))q");
  // The same value written for the substring index loses only the star after rep.
  EXPECT_EQ(to_substring_fts5(*kept), R"q((("budget") AND ("rep")))q");
  EXPECT_FALSE(keep_searchable(*parse_query("!!! ..."), [](std::string_view) { return false; }));
  // ab has two characters, so the whole query is refused although cde is long enough.
  EXPECT_EQ(to_substring_fts5(*parse_query("ab cde")), std::nullopt);
  // Three characters in four bytes, which shows that the length is counted in code points.
  EXPECT_EQ(to_substring_fts5(*parse_query("née")), R"q((("née")))q");
}

}  // namespace
}  // namespace search::internal
