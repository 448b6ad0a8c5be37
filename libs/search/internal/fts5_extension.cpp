/*
 * Extends FTS5 on a connection with a snippet function and a ranking function, and wraps a
 * tokenizer for checking terms. Both registrations and TermTokenizer::make() first fetch the FTS5
 * API through fts5_of(). For a hit, the matches of the best column are turned from token positions
 * into byte spans, the part around the first one is found, and a window of it is written out with
 * marks. For a rank, the phrase weights are computed once per query, stored with it, and combined
 * with the match counts of the current row.
 */
#include "search/internal/fts5_extension.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace search::internal {
namespace {

constexpr std::size_t kBefore = 40;  // bytes of text kept before the first match
constexpr std::size_t kWidth = 160;  // bytes of snippet text, about

// Columns in the order a hit names them: name, content, transforms, transcripts, path.
constexpr int kColumnOrder[] = {kName, kContent, kTransforms, kTranscripts, kPath};

// Position in kColumnOrder, lower being better: the name gives 0, the content 1. An unknown column
// gives 5, behind all the known ones.
int column_rank(int column) {
  for (int i = 0; i < 5; ++i) {
    if (kColumnOrder[i] == column) return i;
  }
  return 5;
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  // FTS5 hands out its API by writing to a pointer bound to this call. Preparing fails when the
  // connection has no fts5() function.
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  // The type string must be exactly this one, or FTS5 sees NULL and writes nothing.
  sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  // The result needs no check: on failure api stays null, which the callers test for.
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

// A half-open range of bytes: end is one past the last byte.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

int collect_token(void* context, int flags, const char*, int, int start, int end) {
  // A colocated token shares the position of the one before it. Skipping it keeps the vector index
  // equal to the token offset that FTS5 reports.
  if ((flags & FTS5_TOKEN_COLOCATED) == 0) {
    static_cast<std::vector<Span>*>(context)->push_back(
        {static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
  }
  return SQLITE_OK;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// UTF-8 continuation bytes have the top bits 10, so a cut in front of one would split a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The part of `text` holding byte `at`: its bounds without the separators
// and the blanks around it, and its index.
struct PartSpan {
  Span span;
  int index = 0;
};

PartSpan part_at(std::string_view text, std::size_t at) {
  // Without a separator the whole text is part 0.
  PartSpan part{{0, text.size()}, 0};
  std::size_t pos = 0;
  while ((pos = text.find(kPartSeparator, pos)) != std::string_view::npos) {
    // A separator ending at or before `at` moves the start forward; the first one after that
    // closes the part. With "ab", the 5-byte separator and "cd", byte 7 gives part 1 from 7 to 9,
    // and byte 0 gives part 0 from 0 to 2.
    if (pos + kPartSeparator.size() <= at) {
      part.span.start = pos + kPartSeparator.size();
      ++part.index;
    } else {
      part.span.end = pos;
      break;
    }
    pos += kPartSeparator.size();
  }
  while (part.span.start < part.span.end && is_space(text[part.span.start])) ++part.span.start;
  while (part.span.end > part.span.start && is_space(text[part.span.end - 1])) --part.span.end;
  return part;
}

// The window of the snippet inside the part, cut at blanks where it can
// and always at a character boundary.
Span window(std::string_view text, Span part, Span first) {
  // Compared by addition because the sizes are unsigned and a subtraction could wrap. In a part
  // starting at 0, a match at 100 gives 60 and a match at 30 gives 0.
  std::size_t from = first.start > part.start + kBefore ? first.start - kBefore : part.start;
  if (from > part.start) {
    const std::size_t blank = text.find_first_of(" \t\n\r", from);
    // Moves to the next word start, but only if that does not pass the match; otherwise only the
    // rest of a split character is skipped.
    if (blank != std::string_view::npos && blank < first.start) from = blank + 1;
    while (from < first.start && is_continuation(text[from])) ++from;
  }
  // The first match is kept whole even if it is longer than the width, as far as the part reaches.
  std::size_t to = std::min(part.end, std::max(from + kWidth, first.end));
  if (to < part.end) {
    const std::size_t blank = text.substr(0, to).find_last_of(" \t\n\r");
    // Ending at a blank must not cut into the first match. With none after it, the end moves
    // forward to the next character boundary.
    if (blank != std::string_view::npos && blank >= first.end) {
      to = blank;
    } else {
      while (to < part.end && is_continuation(text[to])) ++to;
    }
  }
  return {from, to};
}

void append_flat(std::string& out, std::string_view text) {
  // Control characters become blanks one for one, which keeps the snippet on one line. The cast
  // matters where char is signed: UTF-8 bytes would be negative and count as control characters.
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
}

// Expects at least one match, and the matches sorted by start.
std::string snippet(std::string_view text, Span part, const std::vector<Span>& matches, std::string_view open,
                    std::string_view close, std::string_view ellipsis) {
  const Span shown = window(text, part, matches.front());
  std::string out;
  if (shown.start > part.start) out += ellipsis;
  std::size_t cursor = shown.start;
  for (const Span& match : matches) {
    // Leaves out matches outside the window and those overlapping one already marked: after 0 to
    // 5, a match from 3 to 8 is skipped, so marks do not nest and the length below cannot wrap.
    if (match.start < cursor || match.end > shown.end) continue;
    append_flat(out, text.substr(cursor, match.start - cursor));
    out += open;
    append_flat(out, text.substr(match.start, match.end - match.start));
    out += close;
    cursor = match.end;
  }
  append_flat(out, text.substr(cursor, shown.end - cursor));
  if (shown.end < part.end) out += ellipsis;
  return out;
}

std::string_view value_text(sqlite3_value* value) {
  // The text must be fetched before the byte count, since the conversion to UTF-8 can change the
  // length. SQL NULL gives an empty view.
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// The column to show and the byte spans of the matches in it, in order.
int matches_in_best_column(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<Span>& spans,
                           std::string_view& text) {
  int count = 0;
  if (api->xInstCount(fts, &count) != SQLITE_OK) return -1;
  struct Instance {
    int phrase, column, offset;
  };
  std::vector<Instance> instances;
  int best = -1;
  for (int i = 0; i < count; ++i) {
    Instance instance{};
    if (api->xInst(fts, i, &instance.phrase, &instance.column, &instance.offset) != SQLITE_OK) continue;
    instances.push_back(instance);
    // With matches in both content and name, the name wins whichever is seen first.
    if (best < 0 || column_rank(instance.column) < column_rank(best)) best = instance.column;
  }
  if (best < 0) best = kContent;
  const char* data = nullptr;
  int size = 0;
  if (api->xColumnText(fts, best, &data, &size) != SQLITE_OK || data == nullptr) return best;
  text = {data, static_cast<std::size_t>(size)};
  // FTS5 gives match positions as token numbers, so the column is tokenized again to find their
  // bytes.
  std::vector<Span> tokens;
  api->xTokenize(fts, data, size, &tokens, collect_token);
  for (const Instance& instance : instances) {
    if (instance.column != best || instance.offset < 0) continue;
    const auto first = static_cast<std::size_t>(instance.offset);
    // A phrase of 2 tokens at offset 3 covers tokens 3 and 4, and its span runs from the start of
    // one to the end of the other. The minimum of 1 keeps the unsigned subtraction from wrapping.
    const auto last = first + static_cast<std::size_t>(std::max(1, api->xPhraseSize(fts, instance.phrase))) - 1;
    if (last >= tokens.size()) continue;
    spans.push_back({tokens[first].start, tokens[last].end});
  }
  // The first span decides which part and window are shown.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  return best;
}

void hit_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc,
                  sqlite3_value** argv) {
  if (argc != 3) {
    sqlite3_result_error(result, "zorv_hit takes three arguments", -1);
    return;
  }
  std::vector<Span> spans;
  std::string_view text;
  const int column = matches_in_best_column(api, fts, spans, text);
  // Without a usable match an empty span at the front stands in, as the code below needs a first
  // element.
  if (spans.empty()) spans.push_back({0, 0});
  const PartSpan part = part_at(text, spans.front().start);
  // A match in the second transcript gives "4 1 " followed by the snippet.
  std::string out = std::to_string(column) + ' ' + std::to_string(part.index) + ' ';
  out += snippet(text, part.span, spans, value_text(argv[0]), value_text(argv[1]), value_text(argv[2]));
  // SQLITE_TRANSIENT makes SQLite copy the text, since `out` ends with this function.
  sqlite3_result_text64(result, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The query's inverse document frequency of each phrase, worked out on the
// first row and kept with the query.
struct RankData {
  std::vector<double> idf;
};

// Called once for each row containing the phrase, so it counts rows and not occurrences.
int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

RankData* rank_data(const Fts5ExtensionApi* api, Fts5Context* fts) {
  // Present from the second row of a query on; the 0 leaves the data in place.
  if (auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0))) return data;
  auto data = std::make_unique<RankData>();
  sqlite3_int64 rows = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK) return nullptr;
  const int phrases = api->xPhraseCount(fts);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 with = 0;
    if (api->xQueryPhrase(fts, i, &with, count_row) != SQLITE_OK) return nullptr;
    // In 1000 rows, a phrase found in 10 gets ln(990.5 / 10.5), about 4.55. One found in 600 would
    // be negative, so it is raised to 1e-6 and a match cannot worsen the score.
    const double idf = std::log((static_cast<double>(rows - with) + 0.5) / (static_cast<double>(with) + 0.5));
    data->idf.push_back(idf > 1e-6 ? idf : 1e-6);
  }
  RankData* kept = data.release();
  // FTS5 owns the data from here and calls the deleter even when this call fails, so the failure
  // path must not free it again.
  if (api->xSetAuxdata(fts, kept, [](void* p) { delete static_cast<RankData*>(p); }) != SQLITE_OK) return nullptr;
  return kept;
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  constexpr double k1 = 1.2;
  const RankData* data = rank_data(api, fts);
  if (data == nullptr) {
    sqlite3_result_error_code(result, SQLITE_ERROR);
    return;
  }
  double score = 0;
  for (int i = 0; i < static_cast<int>(data->idf.size()); ++i) {
    Fts5PhraseIter iter;
    int column = 0, offset = 0;
    double count = 0;
    if (api->xPhraseFirst(fts, i, &iter, &column, &offset) != SQLITE_OK) continue;
    // FTS5 signals the end of the matches with a negative column.
    for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
      count += column < kColumns ? kColumnWeights[column] : 1.0;
    }
    // Repetition saturates: at equal idf a weighted count of 1 gives a factor of 1, 10 gives about
    // 1.96, and the limit is 2.2.
    if (count > 0) score += data->idf[static_cast<std::size_t>(i)] * count * (k1 + 1) / (count + k1);
  }
  sqlite3_result_double(result, -score);
}

int count_token(void* context, int, const char*, int, int, int) {
  ++*static_cast<int*>(context);
  return SQLITE_OK;
}

}  // namespace

// The registration belongs to this connection and must precede the first query that uses the
// function.
int register_rank_function(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr) return SQLITE_ERROR;
  return api->xCreateFunction(api, "zorv_rank", nullptr, rank_function, nullptr);
}

int register_hit_function(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr) return SQLITE_ERROR;
  return api->xCreateFunction(api, "zorv_hit", nullptr, hit_function, nullptr);
}

struct TermTokenizer::State {
  // Filled in by xFindTokenizer; `instance` stays null until xCreate succeeds.
  fts5_tokenizer methods{};
  Fts5Tokenizer* instance = nullptr;
};

std::unique_ptr<TermTokenizer> TermTokenizer::make(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr) return nullptr;
  auto state = std::make_unique<State>();
  void* user_data = nullptr;
  if (api->xFindTokenizer(api, "unicode61", &user_data, &state->methods) != SQLITE_OK) return nullptr;
  // Option name and value. has_token() speaks for the word index only while these match the
  // options of its table.
  const char* args[] = {"remove_diacritics", "2"};
  if (state->methods.xCreate(user_data, args, 2, &state->instance) != SQLITE_OK) return nullptr;
  // The constructor is private, so std::make_unique cannot be used.
  return std::unique_ptr<TermTokenizer>(new TermTokenizer(std::move(state)));
}

TermTokenizer::TermTokenizer(std::unique_ptr<State> state) : state_(std::move(state)) {}

TermTokenizer::~TermTokenizer() {
  // The instance must be freed by the same method table that created it.
  if (state_ && state_->instance != nullptr) state_->methods.xDelete(state_->instance);
}

// True for "word", false for a term of punctuation alone such as "--", from which the tokenizer
// yields nothing.
bool TermTokenizer::has_token(std::string_view text) const {
  int count = 0;
  state_->methods.xTokenize(state_->instance, &count, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()),
                            count_token);
  return count > 0;
}

}  // namespace search::internal
