/*
 * Builds an error's message by putting the fixed prefix of its kind before the detail.
 */
#include "search/search_error.hpp"

namespace search {

std::string SearchError::message() const {
  switch (kind) {
    case Kind::Query: return "invalid query: " + detail;
    case Kind::Io: return "search index io error: " + detail;
    case Kind::Database: return "search index error: " + detail;
    case Kind::Corrupt: return "search index is corrupt: " + detail;
  }
  return detail;
}

}  // namespace search
