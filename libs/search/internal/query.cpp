/*
 * Turns the text a user typed into a Query and writes that value out as an FTS5 expression.
 * Parsing takes two passes: lex cuts the text into items, then parse_query sorts them into AND
 * clauses and excluded terms, checking the neighbours of each OR. keep_searchable can thin the
 * result before one of the two writers renders it. The first fault found ends the parse and comes
 * back as an error value.
 */
#include "search/internal/query.hpp"

#include <string>

#include "core/utf8.hpp"

namespace search::internal {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::unexpected<SearchError> fault(std::string_view what, std::size_t at) {
  return std::unexpected(SearchError::query(std::string(what) + " at byte " + std::to_string(at)));
}

// One lexical item: a term (maybe excluded) or the OR operator.
struct Item {
  Term term;
  bool excluded = false;
  bool is_or = false;
  std::size_t at = 0;
};

// The phrase starting at the quote at `pos`; pos is left after it.
std::expected<Item, SearchError> read_phrase(std::string_view text, std::size_t& pos, std::size_t start) {
  // A phrase has no escape for a quote: the next one closes it, so the stored text never holds a
  // quote.
  const std::size_t close = text.find('"', pos + 1);
  if (close == std::string_view::npos) return fault("unbalanced quote", pos);
  Item item{.term = {std::string(text.substr(pos + 1, close - pos - 1))}, .at = start};
  if (item.term.text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return fault("empty phrase", pos);
  pos = close + 1;
  // Only one star is taken here; in "a"** the second starts a new word and is refused as a lone
  // '*'.
  if (pos < text.size() && text[pos] == '*') {
    item.term.prefix = true;
    ++pos;
  }
  return item;
}

// The word starting at `pos` (up to a space or a quote); pos is left after it.
std::expected<Item, SearchError> read_word(std::string_view text, std::size_t& pos, std::size_t start, bool excluded) {
  std::size_t end = pos;
  while (end < text.size() && !is_space(text[end]) && text[end] != '"') ++end;
  std::string_view word = text.substr(pos, end - pos);
  pos = end;
  Item item{.at = start};
  // An excluded "-OR" is an ordinary term, and so are "or" and "OR*".
  if (word == "OR" && !excluded) {
    item.is_or = true;
    return item;
  }
  // Every trailing star goes, so rep** reads as rep*, while a star inside the word stays text.
  while (!word.empty() && word.back() == '*') {
    word.remove_suffix(1);
    item.term.prefix = true;
  }
  if (word.empty()) return fault("lone '*'", start);
  item.term.text = std::string(word);
  return item;
}

std::expected<std::vector<Item>, SearchError> lex(std::string_view text) {
  std::vector<Item> items;
  std::size_t terms = 0;
  std::size_t pos = 0;
  while (true) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos == text.size()) break;
    const std::size_t start = pos;
    // A dash excludes only at the start of an item: a-b is one word, and --a excludes the term
    // "-a".
    const bool excluded = text[pos] == '-';
    if (excluded) {
      ++pos;
      if (pos == text.size() || is_space(text[pos])) return fault("lone '-'", start);
    }
    auto item = text[pos] == '"' ? read_phrase(text, pos, start) : read_word(text, pos, start, excluded);
    if (!item) return std::unexpected(item.error());
    item->excluded = excluded;
    if (!item->is_or && ++terms > kMaxTerms) {
      return std::unexpected(SearchError::query("query has more than " + std::to_string(kMaxTerms) + " terms"));
    }
    items.push_back(std::move(*item));
  }
  return items;
}

std::string quoted(const Term& term) {
  std::string out = "\"";
  for (char c : term.text) {
    // FTS5 writes a quote inside a string as two, which keeps term text from ending the string
    // early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  if (term.prefix) out += '*';
  return out;
}

std::string any_of(const std::vector<Term>& terms, bool prefix_marks) {
  std::string out = "(";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += " OR ";
    // Rebuilding the term from its text alone leaves prefix false, so no star is written.
    out += quoted(prefix_marks ? terms[i] : Term{terms[i].text});
  }
  return out + ")";
}

// Needs at least one clause, since FTS5's NOT takes a left operand. The outer parentheses make NOT
// apply to the whole conjunction, because FTS5 binds NOT tighter than AND.
std::string expression(const Query& query, bool prefix_marks) {
  std::string out = "(";
  for (std::size_t i = 0; i < query.all.size(); ++i) {
    if (i > 0) out += " AND ";
    out += any_of(query.all[i], prefix_marks);
  }
  out += ")";
  if (!query.none.empty()) out += " NOT " + any_of(query.none, prefix_marks);
  return out;
}

}  // namespace

std::expected<Query, SearchError> parse_query(std::string_view text) {
  if (text.size() > kMaxQueryBytes) {
    return std::unexpected(SearchError::query("query is longer than " + std::to_string(kMaxQueryBytes) + " bytes"));
  }
  // NUL is valid UTF-8, so it needs a check of its own.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) return fault("query contains a NUL byte", nul);
  if (auto bad = core::utf8_error(text))
    return std::unexpected(SearchError::query("query is not valid utf-8: " + *bad));
  auto items = lex(text);
  if (!items) return std::unexpected(items.error());
  Query query;
  bool join_next = false;  // the previous item was OR
  for (std::size_t i = 0; i < items->size(); ++i) {
    const Item& item = (*items)[i];
    if (item.is_or) {
      const bool term_before = i > 0 && !(*items)[i - 1].is_or && !(*items)[i - 1].excluded;
      const bool term_after = i + 1 < items->size() && !(*items)[i + 1].is_or && !(*items)[i + 1].excluded;
      if (!term_before || !term_after) return fault("OR needs a term on each side", item.at);
      join_next = true;
    } else if (item.excluded) {
      query.none.push_back(item.term);
    } else if (join_next) {
      // A last clause exists because the OR check required a plain term just before. In "cafe OR
      // bar lake", cafe opens a clause, bar joins it and lake opens the second.
      query.all.back().push_back(item.term);
      join_next = false;
    } else {
      query.all.push_back({item.term});
    }
  }
  if (query.all.empty()) {
    return std::unexpected(SearchError::query(query.none.empty() ? "query is empty" : "query has only excluded terms"));
  }
  return query;
}

std::optional<Query> keep_searchable(Query query, const std::function<bool(std::string_view)>& searchable) {
  Query kept;
  for (auto& clause : query.all) {
    std::vector<Term> terms;
    for (auto& term : clause) {
      if (searchable(term.text)) terms.push_back(std::move(term));
    }
    if (!terms.empty()) kept.all.push_back(std::move(terms));
  }
  for (auto& term : query.none) {
    if (searchable(term.text)) kept.none.push_back(std::move(term));
  }
  // Excluded terms alone cannot form a query, so kept.none is given up as well.
  if (kept.all.empty()) return std::nullopt;
  return kept;
}

std::string to_fts5(const Query& query) { return expression(query, true); }

std::optional<std::string> to_substring_fts5(const Query& query) {
  for (const auto& clause : query.all) {
    for (const auto& term : clause) {
      // Counts code points, not bytes: née has four bytes but three code points and passes. One
      // short term, excluded ones included, refuses the whole query.
      if (core::code_points(term.text) < 3) return std::nullopt;
    }
  }
  for (const auto& term : query.none) {
    if (core::code_points(term.text) < 3) return std::nullopt;
  }
  return expression(query, false);
}

}  // namespace search::internal
