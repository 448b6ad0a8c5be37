#pragma once
// The error value of the search index.

#include <string>

namespace search {

struct SearchError {
  enum class Kind {
    Query,     // the user's query is malformed: the detail names the fault ("unbalanced quote at byte 4")
    Io,        // the index file or its directory: the detail is the path and the system's text
    Database,  // SQLite refused an operation: the detail is SQLite's fixed text for the result code
    Corrupt,   // the index file is damaged; reset() empties it, then the caller builds it again
  };
  Kind kind;
  std::string detail;

  static SearchError query(std::string detail) { return {Kind::Query, std::move(detail)}; }
  // "invalid query: <detail>", "search index io error: <detail>",
  // "search index error: <detail>" or "search index is corrupt: <detail>".
  std::string message() const;
  bool operator==(const SearchError&) const = default;
};

}  // namespace search
