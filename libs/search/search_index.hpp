#pragma once
// A full-text index of topics in one SQLite file: a cache derived from the
// data directory, never a second truth. The file lives outside the data
// directory and may be deleted at any time; open() makes a new one when it
// is missing, damaged or of another layout, and the owner fills it again
// from the files (build(), then upsert()/remove() for every change).
//
// Every document carries a stamp the caller chooses (the object file's
// mtime, size and inode, say). stamps() lists them so that a start-up
// compares them with the files and re-indexes only what differs, and every
// hit carries its stamp so that the caller re-checks it against the current
// file before answering (and re-indexes the topic when it differs).
//
// Thread safety: every method may be called from any thread; calls are
// serialised by a lock held for one call (for build(), for one batch), so a
// query waits at most one batch behind a build.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_error.hpp"

namespace search {

// The text of one transform (its style) or one transcript (its recording).
struct Part {
  std::string key;
  std::string text;
};

// What the index holds of one topic.
struct Document {
  std::string sid;   // the key
  std::string path;  // the holding folder's full path, "" at the top level
  std::string name;
  std::string content;
  std::vector<Part> transforms;   // style → Markdown
  std::vector<Part> transcripts;  // recording → text
  std::string stamp;              // the caller's, returned unchanged
};

enum class Field { Name, Path, Content, Transform, Transcript };

// "name", "path", "content", "transform", "transcript".
std::string_view field_name(Field field);

struct Hit {
  std::string sid;
  std::string path;
  std::string name;
  Field field = Field::Content;  // where the snippet comes from: the best-placed field that matched
  std::string key;               // the style or recording for Transform and Transcript, else ""
  std::string snippet;           // one line around the first match, matches between the caller's marks
  double score = 0;              // BM25 (without length normalisation), higher is better; a match in the
                                 // name weighs 10 times one in the content
  std::string stamp;
};

struct SearchOptions {
  std::string folder;      // only topics in this folder or below ("A/B" takes "A/B" and "A/B/C", not "A/Bc")
  std::size_t limit = 20;  // at most this many hits, the best first
  std::string mark_open = "[";
  std::string mark_close = "]";
  std::string ellipsis = "…";
};

struct SearchResult {
  std::vector<Hit> hits;
  // The words found nothing and these hits come from the substring index
  // (a term found inside a word, case folded but accents kept).
  bool substring = false;
};

struct IndexOptions {
  // FTS5's prefix indexes of 2 and 3 characters. A prefix query works
  // without them (by reading every word of that prefix); with them it reads
  // one list, but the word index more than doubles in size and its build
  // takes about a fifth longer (see bench/search_bench), so they are off
  // unless asked for.
  bool prefix_indexes = false;
  // Keep the trigram index for the substring fallback. It costs several
  // times the word index in size and build time (see bench/search_bench),
  // so it is off unless asked for.
  bool substring = false;
};

// The document's stamp, for comparing with the files.
struct Stamp {
  std::string sid;
  std::string stamp;
};

class SearchIndex {
 public:
  // Opens the index at `path` (its directory is made when missing, mode
  // 0700). A file that cannot be opened or read, is damaged, or was written
  // with another layout or other options is removed and made again, empty;
  // warning() then says why. Fails only when no index can be made there.
  static std::expected<SearchIndex, SearchError> open(const std::string& path, IndexOptions options = {});

  SearchIndex(SearchIndex&&) noexcept;
  SearchIndex& operator=(SearchIndex&&) noexcept;
  ~SearchIndex();

  // Why open() started from an empty file ("search index /x/search.db is
  // made again: file is not a database", "...: it has another layout",
  // "...: its check found damage", "...: its first build did not finish");
  // nothing when it opened the file as it was.
  const std::optional<std::string>& warning() const;

  // Adds or replaces the documents (by sid), all in one transaction.
  std::expected<void, SearchError> upsert(std::span<const Document> documents);
  // Removes the documents of these sids (an unknown sid is no fault), in one transaction.
  std::expected<void, SearchError> remove(std::span<const std::string> sids);

  // Adds or replaces the documents `next` yields, at most `most` of them,
  // in one transaction, each written as it comes: a reading on another
  // thread and this writing overlap from the first document on. `next`
  // runs with the index's lock held, so it must not call the index; other
  // calls wait for the transaction. Returns the count written; fewer than
  // `most` means `next` yielded nothing.
  std::expected<std::size_t, SearchError> upsert_from(const std::function<std::optional<Document>()>& next,
                                                      std::size_t most);

  // Adds every document `next` yields until it yields nothing, in
  // transactions of `batch` documents (larger batches build faster: fewer
  // segments to merge); after each, `progress` receives the
  // count so far (other calls may run between batches). Returns the count.
  std::expected<std::size_t, SearchError> build(const std::function<std::optional<Document>()>& next,
                                                const std::function<void(std::size_t)>& progress = {},
                                                std::size_t batch = 10000);

  // A first filling of an empty index may be written without a journal,
  // so that each page is written once, not to the log and again to the
  // file (a build of 100,000 topics takes about a sixth less time). The
  // file is marked unfinished first, and open() makes an unfinished file
  // again, since a crash meanwhile can leave it torn.
  // finish_unjournaled() syncs it, marks it finished and goes back to the
  // log. A write that fails in between can leave the index unsound: reset() it.
  std::expected<void, SearchError> start_unjournaled();
  std::expected<void, SearchError> finish_unjournaled();

  // Every document's sid and stamp, in sid order.
  std::expected<std::vector<Stamp>, SearchError> stamps() const;
  std::expected<std::size_t, SearchError> size() const;

  // The topics matching `query` (the language of search/internal/query.hpp:
  // words, "phrases", prefix*, -excluded, OR; case and accents ignored),
  // the best first. When the words find nothing and the substring index is
  // kept, its hits for the same terms. A malformed query fails with a Query
  // error naming the fault, one of the fixed texts of internal::parse_query
  // or "invalid query: query has no word to search for" (only punctuation).
  std::expected<SearchResult, SearchError> search(std::string_view query, const SearchOptions& options = {}) const;

  // Empties the index (after a Corrupt error, say) by making the file again.
  std::expected<void, SearchError> reset();

 private:
  struct Impl;
  explicit SearchIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace search
