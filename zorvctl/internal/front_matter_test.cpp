/*
 * Pins down the front matter format from both sides: what the writer produces must read back
 * equal, and hand-written text must give the expected values and body. Each test loops over a
 * table with EXPECT checks, so one failing case does not hide the others.
 */
#include "zorvctl/internal/front_matter.hpp"

#include <gtest/gtest.h>

namespace zorvctl {
namespace {

using nlohmann::json;

// The first body contains its own "---" line, which must stay in the body and not be taken for a
// marker.
TEST(FrontMatter, WritesAndReadsBackTheSameValuesAndBody) {
  const MarkdownFile cases[] = {
      {{{"name", "Standup: \"daily\""}, {"sid", "0001"}, {"audio", json::array({"a.wav", "b c.ogg"})}}, "text\n---\nmore"},
      {{{"name", "x"}}, ""},
      {{{"name", "ünïcode"}, {"transforms", json::array()}}, "no trailing line feed"},
  };
  for (const MarkdownFile& c : cases) {
    const MarkdownFile back = read_markdown(write_markdown(c));
    EXPECT_EQ(back.front, c.front);
    EXPECT_EQ(back.body, c.body);
  }
}

TEST(FrontMatter, ReadsHandWrittenFiles) {
  struct Case {
    std::string text;
    json front;
    std::string body;
  };
  const Case cases[] = {
      {"just text\n", json::object(), "just text\n"},
      {"---\nname: Plain words\ntitle: 'quoted'\n---\nbody", {{"name", "Plain words"}, {"title", "quoted"}}, "body"},
      {"---\nname: open\nno end", json::object(), "---\nname: open\nno end"},
      {"---\n---\n", json::object(), ""},
  };
  for (const Case& c : cases) {
    const MarkdownFile file = read_markdown(c.text);
    EXPECT_EQ(file.front, c.front) << c.text;
    EXPECT_EQ(file.body, c.body) << c.text;
  }
}

// Only the leading dot is replaced, so ".." gives "_.", and an empty name still gives a usable
// one.
TEST(FrontMatter, SafeFileNamesStayInTheirDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"Standup", "Standup"}, {"a/b", "a_b"}, {"..", "_."}, {".hidden", "_hidden"}, {"", "untitled"}, {"tab\there", "tab_here"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(safe_file_name(name), expected) << name;
}

}  // namespace
}  // namespace zorvctl
