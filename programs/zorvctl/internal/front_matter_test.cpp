/*
 * Checks that written front matter reads back unchanged, that hand-written and unclosed files are
 * accepted, that nesting is bounded and that cleaned file names hold no slash or leading dot. Most
 * tests run a table of cases and print the failing input or error.
 */
#include "zorvctl/internal/front_matter.hpp"

#include <gtest/gtest.h>

namespace zorvctl::internal {
namespace {

using nlohmann::json;

TEST(FrontMatter, WritesAndReadsBackTheSameValuesAndBody) {
  // The first body contains a "---" line of its own: reading stops at the first closing line, so
  // the later one has to survive as body text. The quotes and colon in the name check the escaping
  // and the split at the first colon.
  const MarkdownFile cases[] = {
      {{{"name", "Standup: \"daily\""}, {"sid", "0001"}, {"audio", json::array({"a.wav", "b c.ogg"})}},
       "text\n---\nmore"},
      {{{"name", "x"}}, ""},
      {{{"name", "ünïcode"}, {"transforms", json::array()}}, "no trailing line feed"},
  };
  for (const MarkdownFile& c : cases) {
    const auto back = read_markdown(write_markdown(c));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->front, c.front);
    EXPECT_EQ(back->body, c.body);
  }
}

TEST(FrontMatter, ReadsHandWrittenFiles) {
  struct Case {
    std::string text;
    json front;
    std::string body;
  };
  // Covers no front matter, plain and single-quoted scalars, a block that is never closed, which
  // must come back whole as body, and an empty block.
  const Case cases[] = {
      {"just text\n", json::object(), "just text\n"},
      {"---\nname: Plain words\ntitle: 'quoted'\n---\nbody", {{"name", "Plain words"}, {"title", "quoted"}}, "body"},
      {"---\nname: open\nno end", json::object(), "---\nname: open\nno end"},
      {"---\n---\n", json::object(), ""},
  };
  for (const Case& c : cases) {
    const auto file = read_markdown(c.text);
    ASSERT_TRUE(file.has_value()) << c.text;
    EXPECT_EQ(file->front, c.front) << c.text;
    EXPECT_EQ(file->body, c.body) << c.text;
  }
}

// Nesting is counted before anything is parsed, so a value of any depth
// costs one pass; brackets inside quoted strings do not count.
TEST(FrontMatter, RefusesValuesNestedTooDeep) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // One value that is too deep refuses the whole text, although the name before it was fine.
  const auto deep = read_markdown("---\nname: x\naudio: " + nested(200000) + "\n---\nbody");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "the front matter value of audio nests deeper than 32 levels");
  EXPECT_FALSE(read_markdown("---\na: " + nested(33) + "\n---\n").has_value());
  // 32 levels is the deepest value accepted and 33 the first refused. The 100 brackets of b are
  // inside quotes and count as none.
  const auto fits = read_markdown("---\na: " + nested(32) + "\nb: \"" + std::string(100, '[') + "\"\n---\n");
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->front["b"], std::string(100, '['));
}

TEST(FrontMatter, SafeFileNamesStayInTheirDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"Standup", "Standup"}, {"a/b", "a_b"},   {"..", "_."},
      {".hidden", "_hidden"}, {"", "untitled"}, {"tab\there", "tab_here"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(safe_file_name(name), expected) << name;
}

}  // namespace
}  // namespace zorvctl::internal
