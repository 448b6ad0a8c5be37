// grep: names, content and transform files that match a pattern, read by
// the client.

#include <optional>
#include <ostream>
#include <regex>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/data_dir.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// A hit to report. line counts from 1 for content and transforms and stays 0 for a name, which has
// no line.
struct Match {
  std::string path;
  std::string where;  // "name", "content" or the transform's style
  std::size_t line = 0;
  std::string text;
};

// `text` with every match of `pattern` painted.
std::string highlight(const Context& ctx, const std::string& text, const std::regex& pattern) {
  if (!ctx.color) return text;
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    // A pattern such as "x*" also matches the empty string; such matches are skipped without
    // moving last, so the text around them is still copied.
    if (it->length(0) == 0) continue;
    out.append(last, (*it)[0].first);
    out += ctx.paint(it->str(0), "1;31");
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

void scan_lines(const std::string& text, const std::regex& pattern, const std::string& path, const std::string& where,
                std::vector<Match>& found) {
  std::size_t start = 0, number = 1;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (std::regex_search(line, pattern)) found.push_back({path, where, number, std::move(line)});
    start = end + 1;
    ++number;
  }
}

}  // namespace

// The pattern is compiled before the catalog is loaded, so a bad one is reported without calling
// the service.
Result<void> grep_command(const Context& ctx, const GrepArgs& args) {
  std::regex pattern;
  try {
    pattern = std::regex(args.pattern,
                         args.ignore_case ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return fail(Exit::Usage, "bad pattern " + args.pattern + ": " + e.what());
  }
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry root = TRY(catalog.resolve(args.path, Want::Any));
  std::optional<std::filesystem::path> data;
  std::vector<Match> found;
  for (const TopicRecord& t : catalog.topics()) {
    const std::string path = join_path(t.parent_path, t.name);
    if (!is_within(path, root.path)) continue;
    if (std::regex_search(t.name, pattern)) found.push_back({path, "name", 0, t.name});
    scan_lines(t.content, pattern, path, "content", found);
    if (!args.transforms) continue;
    for (const TransformEntry& entry : t.transforms) {
      // Asked for once, at the first transform in range, and reused for later topics. A failure
      // here ends the search, while a single transform that cannot be read is passed over
      // silently.
      if (!data) data = TRY(data_dir(ctx, t.sid));
      auto text = transform_text(*data, t.sid, entry);
      if (text) scan_lines(*text, pattern, path, entry.style, found);
    }
  }
  if (ctx.json) {
    json out = json::array();
    for (const Match& m : found)
      out.push_back({{"path", m.path}, {"where", m.where}, {"line", m.line}, {"text", m.text}});
    // An empty result is still emitted as an empty array before the command fails below.
    ctx.emit(out);
  } else {
    for (const Match& m : found) {
      // For a topic work/x the forms are "work/x:3: text" for content, "work/x (name): x" for its
      // name and "work/x (brief):3: text" for a transform of style brief.
      const std::string where = m.where == "content" ? "" : m.where == "name" ? " (name)" : " (" + m.where + ")";
      const std::string line = m.where == "name" ? "" : ":" + std::to_string(m.line);
      ctx.out << ctx.paint(m.path, "35") << where << line << ": " << highlight(ctx, m.text, pattern) << '\n';
    }
  }
  // As grep(1): 1 when nothing matched.
  if (found.empty()) return fail(Exit::Service, "");
  return {};
}

}  // namespace zorvctl::internal
