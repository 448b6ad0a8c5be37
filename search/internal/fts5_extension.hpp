#pragma once
// What the index adds to FTS5 on its connection: the auxiliary function
// zorv_hit that says where a row matched and writes the snippet, and a
// tokenizer instance for checking query terms.

#include <sqlite3.h>

#include <memory>
#include <string_view>

namespace search::internal {

// Between two parts of a multi-part column (the transforms, the
// transcripts): a private-use character, which the tokenizers keep as a
// token of its own, so that no phrase runs from one part into the next.
// Part texts have this character replaced by a space before they are stored.
inline constexpr std::string_view kPartSeparator = " \xEE\x80\x80 ";
inline constexpr std::string_view kSeparatorChar = "\xEE\x80\x80";

// Registers zorv_hit(table, open, close, ellipsis) on the connection, for
// both the word and the substring table. Its text is "<column> <part>
// <snippet>": the column of the best-placed field that matched (name, then
// content, transforms, transcripts, path), the index of the part of that
// column holding the first match, and about 160 bytes around that match on
// one line, each match inside it between the marks. SQLITE_OK or the code
// of the failure.
int register_hit_function(sqlite3* db);

// The word index's tokenizer, for telling whether a term holds any word.
class TermTokenizer {
 public:
  // Nothing when FTS5 or the tokenizer cannot be found.
  static std::unique_ptr<TermTokenizer> make(sqlite3* db);
  ~TermTokenizer();
  bool has_token(std::string_view text) const;

 private:
  struct State;
  explicit TermTokenizer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace search::internal
