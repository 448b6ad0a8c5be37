// search: the service's full-text index asked, its hits printed.

#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/commands.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// The snippet with the service's marks (« and ») turned into bold red on a
// terminal, kept as they are otherwise.
std::string painted_snippet(const Context& ctx, const std::string& snippet) {
  if (!ctx.color) return snippet;
  // Each mark takes two bytes in UTF-8, so the positions below step by the mark's size and not by
  // one.
  static constexpr std::string_view kOpen = "\u00ab", kClose = "\u00bb";
  std::string out;
  std::size_t at = 0;
  while (at < snippet.size()) {
    const std::size_t open = snippet.find(kOpen, at);
    if (open == std::string::npos) break;
    const std::size_t close = snippet.find(kClose, open + kOpen.size());
    if (close == std::string::npos) break;
    // For "a «b» c", open is 2 and close is 5: "a " is copied, the 5 - 2 - 2 = 1 byte "b" is
    // painted, and the search goes on at 7.
    out.append(snippet, at, open - at);
    out += ctx.paint(snippet.substr(open + kOpen.size(), close - open - kOpen.size()), "1;31");
    at = close + kClose.size();
  }
  // Copies what follows the last complete pair; an opening mark with no closing one is kept here
  // as it came.
  out.append(snippet, at);
  return out;
}

}  // namespace

Result<void> search_command(const Context& ctx, const SearchArgs& args) {
  // Slashes at both ends are dropped, so "/a/b/" becomes "a/b". A bare "/" becomes empty, and the
  // request then carries no folder at all.
  std::string folder = args.path;
  while (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  json params = {{"query", args.query}, {"limit", args.limit}};
  if (!folder.empty()) params["folder"] = folder;
  const json result = TRY(ctx.client.call({"voiceservice.search", params}));
  const json hits = result.value("hits", json::array());
  if (ctx.json) {
    ctx.emit(result);
  } else {
    for (const json& hit : hits) {
      const std::string field = hit.value("field", "");
      const std::string key = hit.value("key", "");
      // A hit in the content shows only its path; others add the field, and the key when there is
      // one, as in " (field key)".
      const std::string where = field == "content" ? "" : " (" + (key.empty() ? field : field + " " + key) + ")";
      ctx.out << ctx.paint(hit.value("path", ""), "35") << where << ": "
              << painted_snippet(ctx, hit.value("snippet", "")) << '\n';
    }
    // This goes to err so that out holds nothing but hits. With --json the same object is already
    // part of the emitted result.
    if (const auto indexing = result.find("indexing"); indexing != result.end() && indexing->is_object()) {
      ctx.err << "zorvctl: the search index is being built (" << indexing->value("done", 0) << " of "
              << indexing->value("total", 0) << " topics); hits may be missing\n";
    }
  }
  // As grep(1): 1 when nothing matched.
  if (hits.empty()) return fail(Exit::Service, "");
  return {};
}

}  // namespace zorvctl::internal
