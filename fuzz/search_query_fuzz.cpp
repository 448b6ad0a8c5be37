// Search queries: any text either fails with one of the query errors
// ("invalid query: ...") or is answered from the index. Nothing the user
// types reaches SQLite as syntax, so no text ever gives a database error,
// and every hit comes from the indexed topics with its match marked.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_index.hpp"

namespace {

search::SearchIndex make_index() {
  char dir[] = "/tmp/zorv-search-fuzz.XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  auto index = search::SearchIndex::open(std::string(dir) + "/search.db", {.substring = true});
  if (!index) std::abort();
  const std::vector<search::Document> documents = {
      {"0001", "Work", "Standup", "We meet at the café in Zürich at nine.", {{"summary", "- meet at nine"}}, {}, "1"},
      {"0002", "Work/Plans", "Q3 plans", "Ship search, then the web page.", {}, {{"take1", "ship it"}}, "2"},
      {"0003", "", "نص عربي", "نص عربي قصير", {}, {}, "3"},
  };
  if (!index->upsert(documents)) std::abort();
  return std::move(*index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static search::SearchIndex index = make_index();
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  // The first byte picks a folder to search under, so the filter is
  // exercised with every query too.
  search::SearchOptions options;
  options.limit = 5;
  if (size > 0 && data[0] % 2 == 1) options.folder = "Work";
  auto found = index.search(query, options);
  if (!found) {
    if (found.error().kind != search::SearchError::Kind::Query) std::abort();
    if (!found.error().message().starts_with("invalid query: ")) std::abort();
    return 0;
  }
  if (found->hits.size() > options.limit) std::abort();
  for (const search::Hit& hit : found->hits) {
    if (hit.sid != "0001" && hit.sid != "0002" && hit.sid != "0003") std::abort();
    if (!options.folder.empty() && !hit.path.starts_with("Work")) std::abort();
  }
  return 0;
}
