#pragma once
// What the index adds to FTS5 on its connection: the auxiliary function
// zorv_hit that says where a row matched and writes the snippet, and a
// tokenizer instance for checking query terms.

#include <sqlite3.h>

#include <memory>
#include <string_view>

namespace search::internal {

// The columns of both FTS5 tables, in this order. The content comes first
// because most matches are there and FTS5 writes a column number only for
// a match in a later column: that saves two bytes per (word, topic) pair,
// about a third of the word index.
enum Column { kContent = 0, kName = 1, kPath = 2, kTransforms = 3, kTranscripts = 4, kColumns = 5 };
inline constexpr const char* kColumnList = "content, name, path, transforms, transcripts";
// Each column's weight in the ranking: a match in the name counts 10 times
// one in the content.
inline constexpr double kColumnWeights[kColumns] = {1.0, 10.0, 2.0, 1.0, 1.0};

// Between two parts of a multi-part column (the transforms, the
// transcripts): a private-use character, which the tokenizers keep as a
// token of its own, so that no phrase runs from one part into the next.
// Part texts have this character replaced by a space before they are stored.
inline constexpr std::string_view kPartSeparator = " \xEE\x80\x80 ";
inline constexpr std::string_view kSeparatorChar = "\xEE\x80\x80";

// Registers zorv_rank(table), the rank of both tables: BM25 (k1 = 1.2)
// over the weighted count of each phrase's matches, without BM25's
// length normalisation (b = 0), negated so that the best sorts first.
// Normalisation needs each row's length, one lookup in the docsize table
// per matching row, which is most of the cost of ranking a common word
// (FTS5's bm25() takes about 2 µs a row, this about a tenth of that);
// the count's saturation (k1) keeps a long note from winning by
// repetition. SQLITE_OK or the code of the failure.
int register_rank_function(sqlite3* db);

// Registers zorv_hit(table, open, close, ellipsis) on the connection, for
// both the word and the substring table. Its text is "<column> <part>
// <snippet>": the column of the best-placed field that matched (name, then
// content, transforms, transcripts, path; see Column), the index of the part of that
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
