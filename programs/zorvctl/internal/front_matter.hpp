#pragma once
// The files export writes and import reads: Markdown with a YAML front
// matter. Values are written as JSON scalars and flow lists, which YAML
// reads as the same values; reading also takes plain unquoted scalars.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvctl::internal {

struct MarkdownFile {
  nlohmann::json front = nlohmann::json::object();  // key → value, in key order
  std::string body;
};

// "---\n", one "key: value" line per member, "---\n", then the body.
std::string write_markdown(const MarkdownFile& file);

// How deep a front-matter value may nest lists and objects; a deeper one is
// refused before it is parsed.
inline constexpr std::size_t kMaxFrontMatterNesting = 32;

// The front matter (empty when the text does not open with "---\n" and
// close it with a "---" line) and the body after it; a fixed text naming the
// key when a value nests deeper than kMaxFrontMatterNesting.
std::expected<MarkdownFile, std::string> read_markdown(std::string_view text);

// A file name for `name`: no "/", no control character, no leading "."
// ("untitled" for the empty name).
std::string safe_file_name(std::string_view name);

}  // namespace zorvctl::internal
