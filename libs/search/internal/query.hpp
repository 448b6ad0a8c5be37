#pragma once
// The user's query language, parsed into a value and written out as an
// FTS5 expression in which every term is a quoted FTS5 string: whatever the
// user typed (column filters, NEAR(, ^, AND, NOT, parentheses) is plain text
// inside a string, and only the operators written here reach FTS5.
//
//   budget report        both words (every term must match)
//   "annual report"      a phrase
//   rep*                 a word beginning with "rep"
//   -draft  -"old copy"  topics without that word or phrase
//   cafe OR bar          either term (OR, in capitals, binds the terms next to it)

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_error.hpp"

namespace search::internal {

inline constexpr std::size_t kMaxQueryBytes = 1024;
inline constexpr std::size_t kMaxTerms = 64;

struct Term {
  std::string text;     // a word or a phrase's inside, as typed (never holds a double quote)
  bool prefix = false;  // typed with a trailing *
  bool operator==(const Term&) const = default;
};

// Every clause must match; a clause matches when any of its terms does; no
// excluded term may match. `all` is never empty in a parsed query.
struct Query {
  std::vector<std::vector<Term>> all;
  std::vector<Term> none;
  bool operator==(const Query&) const = default;
};

// The query, or a Query error naming the first fault: "query is empty",
// "query is longer than 1024 bytes", "query contains a NUL byte at byte 3",
// "query is not valid utf-8: <the sequence>", "unbalanced quote at byte 4",
// "empty phrase at byte 4", "lone '-' at byte 0", "lone '*' at byte 6",
// "OR needs a term on each side at byte 5", "query has only excluded terms",
// "query has more than 64 terms".
std::expected<Query, SearchError> parse_query(std::string_view text);

// The query without the terms for which `searchable` is false (those that
// hold no word for the tokenizer, such as "!!!"); a clause left without
// terms goes. Nothing when no clause is left.
std::optional<Query> keep_searchable(Query query, const std::function<bool(std::string_view)>& searchable);

// The word index's expression: (a OR b) AND "c d"* NOT ("e" OR "f").
std::string to_fts5(const Query& query);

// The substring index's expression (each term a substring, prefix marks
// dropped); nothing when a term is shorter than three characters, which
// that index cannot look up.
std::optional<std::string> to_substring_fts5(const Query& query);

}  // namespace search::internal
