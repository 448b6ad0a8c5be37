#include "search/search_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>

#include "core/mutex.hpp"
#include "core/result.hpp"
#include "search/internal/fts5_extension.hpp"
#include "search/internal/query.hpp"
#include "search/internal/sqlite.hpp"

namespace search {
namespace {

using internal::Connection;
using internal::Statement;

// The layout's version, kept in PRAGMA user_version (four times it, plus 2
// with the prefix indexes, plus 1 with the substring index): a file of
// another layout or other options is made again.
constexpr int kLayoutVersion = 3;
// The user_version of a file being filled without a journal.
constexpr int kUnfinished = -1;

// One row of `doc` per topic, the only copy of its text; the two FTS5
// tables index it as external content and read it back for snippets, so the
// text is stored once. The word index has a column per field (in the order
// of internal::Column), so a hit tells which field matched from the column
// of its match (zorv_hit), all words of a query must match the topic as a
// whole (any field), and the rank (zorv_rank, BM25) weighs the fields: the
// name 10, the folder path 2, the rest 1. The several transforms (and
// transcripts) of a topic share one column, joined by a separator token
// that no phrase crosses; the part holding a match is found by counting
// separators, and its key is read from `keys`. One FTS5 row per (topic,
// field, key) was the other way: it names the part directly, but then
// words spread over two fields of a topic would not match, and every query
// would have to join its rows back per topic.
//
// Each write changes `doc` and the FTS5 tables itself, in one transaction:
// a trigger would run every row's FTS5 insert inside a statement
// savepoint, at which FTS5 writes its pending entries out as a segment of
// one topic, which doubles the time of a first build. A change of stamp
// alone touches neither index. FTS5 keeps up to 32 MB of new entries in
// memory before writing a segment ('hashsize'), so a large batch of the
// first build writes few segments and merges little. No column sizes are
// kept (columnsize=0): the rank reads none, and each row would cost one
// more table's insert.
constexpr const char* kWordSchema = R"sql(
CREATE TABLE doc(id INTEGER PRIMARY KEY, sid TEXT NOT NULL UNIQUE, stamp TEXT NOT NULL, keys TEXT NOT NULL,
  name TEXT NOT NULL, path TEXT NOT NULL, content TEXT NOT NULL, transforms TEXT NOT NULL, transcripts TEXT NOT NULL);
CREATE VIRTUAL TABLE words USING fts5(content, name, path, transforms, transcripts, content='doc', content_rowid='id',
  columnsize=0, tokenize='unicode61 remove_diacritics 2'%PREFIX%);
INSERT INTO words(words, rank) VALUES('rank', 'zorv_rank()');
INSERT INTO words(words, rank) VALUES('hashsize', 33554432);
)sql";

// The substring index: trigrams of the same columns (case folded; this
// SQLite's trigram tokenizer keeps accents).
constexpr const char* kGramSchema = R"sql(
CREATE VIRTUAL TABLE grams USING fts5(content, name, path, transforms, transcripts, content='doc', content_rowid='id',
  columnsize=0, tokenize='trigram');
INSERT INTO grams(grams, rank) VALUES('rank', 'zorv_rank()');
INSERT INTO grams(grams, rank) VALUES('hashsize', 33554432);
)sql";

// The texts of a row, in the order of the FTS5 columns.
struct Texts {
  std::string content, name, path, transforms, transcripts;
  bool operator==(const Texts&) const = default;
};

// ?1 the FTS5 expression, ?2 the limit, ?3 ?4 ?5 the marks and the
// ellipsis, ?6 the folder, ?7 the folder followed by "/", ?8 by "0" (the
// character after "/"): the paths below the folder sort between ?7 and ?8.
std::string search_sql(const std::string& table, bool in_folder) {
  return "SELECT rowid, rank, name, path, zorv_hit(" + table + ", ?3, ?4, ?5) FROM " + table + " WHERE " + table +
         " MATCH ?1" + (in_folder ? " AND (path = ?6 OR (path >= ?7 AND path < ?8))" : "") + " ORDER BY rank LIMIT ?2";
}

// ?1 the rowid, ?2.. the texts in column order; `remove` writes FTS5's
// 'delete' of an external-content row, which needs the texts it indexed.
std::string fts_write_sql(const std::string& table, bool remove) {
  if (remove) {
    return "INSERT INTO " + table + "(" + table + ", rowid, " + internal::kColumnList +
           ") VALUES ('delete', ?1, ?2, ?3, ?4, ?5, ?6)";
  }
  return "INSERT INTO " + table + "(rowid, " + internal::kColumnList + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
}

// The keys of a document's parts: each "<bytes>:<key>", the transforms'
// then ";" then the transcripts'.
std::string encode_keys(const Document& document) {
  std::string out;
  for (const auto& part : document.transforms) out += std::to_string(part.key.size()) + ':' + part.key;
  out += ';';
  for (const auto& part : document.transcripts) out += std::to_string(part.key.size()) + ':' + part.key;
  return out;
}

std::string key_at(std::string_view keys, bool transcripts, std::size_t index) {
  std::size_t pos = 0;
  bool in_transcripts = false;
  std::size_t seen = 0;
  while (pos < keys.size()) {
    if (keys[pos] == ';') {
      in_transcripts = true;
      seen = 0;
      ++pos;
      continue;
    }
    const std::size_t colon = keys.find(':', pos);
    if (colon == std::string_view::npos) break;
    std::size_t length = 0;
    for (std::size_t i = pos; i < colon; ++i) length = length * 10 + static_cast<std::size_t>(keys[i] - '0');
    if (in_transcripts == transcripts && seen == index) return std::string(keys.substr(colon + 1, length));
    ++seen;
    pos = colon + 1 + length;
  }
  return {};
}

std::string joined(const std::vector<Part>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += internal::kPartSeparator;
    std::string text = parts[i].text;
    for (std::size_t at = 0; (at = text.find(internal::kSeparatorChar, at)) != std::string::npos;) {
      text.replace(at, internal::kSeparatorChar.size(), "   ");
    }
    out += text;
  }
  return out;
}

SearchError database_error(int code) {
  if (internal::is_damage(code)) return {SearchError::Kind::Corrupt, sqlite3_errstr(code)};
  return {SearchError::Kind::Database, sqlite3_errstr(code)};
}

// Why a file could not be used as it is.
struct Unusable {
  std::string why;
};

Field field_of_column(int column) {
  switch (column) {
    case internal::kName: return Field::Name;
    case internal::kPath: return Field::Path;
    case internal::kTransforms: return Field::Transform;
    case internal::kTranscripts: return Field::Transcript;
    default: return Field::Content;
  }
}

}  // namespace

std::string_view field_name(Field field) {
  switch (field) {
    case Field::Name: return "name";
    case Field::Path: return "path";
    case Field::Content: return "content";
    case Field::Transform: return "transform";
    case Field::Transcript: return "transcript";
  }
  return "content";
}

struct SearchIndex::Impl {
  std::string path;
  IndexOptions options;
  std::optional<std::string> warning;
  mutable core::Mutex mutex;
  Connection db ZORV_GUARDED_BY(mutex);
  std::unique_ptr<internal::TermTokenizer> tokenizer ZORV_GUARDED_BY(mutex);
  Statement find ZORV_GUARDED_BY(mutex);
  Statement insert_doc ZORV_GUARDED_BY(mutex);
  Statement update_doc ZORV_GUARDED_BY(mutex);
  Statement update_stamp ZORV_GUARDED_BY(mutex);
  Statement delete_doc ZORV_GUARDED_BY(mutex);
  Statement stamps ZORV_GUARDED_BY(mutex);
  Statement count ZORV_GUARDED_BY(mutex);
  Statement lookup ZORV_GUARDED_BY(mutex);
  Statement begin ZORV_GUARDED_BY(mutex);
  Statement commit ZORV_GUARDED_BY(mutex);
  Statement rollback ZORV_GUARDED_BY(mutex);
  Statement words_insert ZORV_GUARDED_BY(mutex);
  Statement words_delete ZORV_GUARDED_BY(mutex);
  Statement grams_insert ZORV_GUARDED_BY(mutex);
  Statement grams_delete ZORV_GUARDED_BY(mutex);
  Statement words_all ZORV_GUARDED_BY(mutex);
  Statement words_folder ZORV_GUARDED_BY(mutex);
  Statement grams_all ZORV_GUARDED_BY(mutex);
  Statement grams_folder ZORV_GUARDED_BY(mutex);

  int layout() const { return kLayoutVersion * 4 + (options.prefix_indexes ? 2 : 0) + (options.substring ? 1 : 0); }

  std::expected<void, Unusable> connect() ZORV_REQUIRES(mutex);
  std::expected<void, Unusable> check_or_create() ZORV_REQUIRES(mutex);
  std::expected<void, Unusable> prepare() ZORV_REQUIRES(mutex);
  void close() ZORV_REQUIRES(mutex) {
    for (Statement* statement : {&find, &insert_doc, &update_doc, &update_stamp, &delete_doc, &stamps, &count, &lookup,
                                 &begin, &commit, &rollback, &words_insert, &words_delete, &grams_insert, &grams_delete,
                                 &words_all, &words_folder, &grams_all, &grams_folder}) {
      *statement = Statement();
    }
    tokenizer.reset();
    db.reset();
  }
  std::expected<void, SearchError> recreate() ZORV_REQUIRES(mutex);

  std::expected<std::optional<std::pair<std::int64_t, Texts>>, SearchError> row_of(std::string_view sid) const
      ZORV_REQUIRES(mutex);
  std::expected<void, SearchError> index_row(std::int64_t id, const Texts& texts, bool remove) const
      ZORV_REQUIRES(mutex);
  std::expected<void, SearchError> write_one(const Document& document) const ZORV_REQUIRES(mutex);
  std::expected<void, SearchError> remove_one(std::string_view sid) const ZORV_REQUIRES(mutex);
  std::expected<void, SearchError> in_transaction(const std::function<std::expected<void, SearchError>()>& work) const
      ZORV_REQUIRES(mutex);
  std::expected<std::vector<Hit>, SearchError> run(const Statement& statement, const std::string& expression,
                                                   const SearchOptions& options) const ZORV_REQUIRES(mutex);
};

std::expected<void, Unusable> SearchIndex::Impl::connect() {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db.reset(raw);
  if (code != SQLITE_OK) return std::unexpected(Unusable{std::string("cannot open it: ") + sqlite3_errstr(code)});
  if (sqlite3_db_readonly(db.get(), "main") == 1) return std::unexpected(Unusable{"it is read-only"});
  sqlite3_extended_result_codes(db.get(), 1);
  if (const int mode = internal::exec(db.get(), "PRAGMA journal_mode = WAL"); mode != SQLITE_OK) {
    return std::unexpected(Unusable{sqlite3_errstr(mode)});
  }
  internal::exec(db.get(), "PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32000");
  for (auto registration : {internal::register_rank_function, internal::register_hit_function}) {
    if (const int code = registration(db.get()); code != SQLITE_OK)
      return std::unexpected(Unusable{sqlite3_errstr(code)});
  }
  return check_or_create();
}

std::expected<void, Unusable> SearchIndex::Impl::check_or_create() {
  Statement version;
  if (const int code = version.prepare(db.get(), "PRAGMA user_version"); code != SQLITE_OK) {
    return std::unexpected(Unusable{sqlite3_errstr(code)});
  }
  if (const int code = sqlite3_step(version.get()); code != SQLITE_ROW)
    return std::unexpected(Unusable{sqlite3_errstr(code)});
  const auto found = version.integer(0);
  version = Statement();
  if (found == 0) {
    Statement tables;
    tables.prepare(db.get(), "SELECT count(*) FROM sqlite_schema");
    if (const int code = sqlite3_step(tables.get()); code != SQLITE_ROW)
      return std::unexpected(Unusable{sqlite3_errstr(code)});
    if (tables.integer(0) != 0) return std::unexpected(Unusable{"it has another layout"});
    tables = Statement();
    std::string words = kWordSchema;
    words.replace(words.find("%PREFIX%"), 8, options.prefix_indexes ? ", prefix='2 3'" : "");
    std::string schema = "BEGIN;" + words + (options.substring ? kGramSchema : "") +
                         "PRAGMA user_version = " + std::to_string(layout()) + ";COMMIT;";
    if (const int code = internal::exec(db.get(), schema.c_str()); code != SQLITE_OK) {
      return std::unexpected(Unusable{sqlite3_errstr(code)});
    }
    return prepare();
  }
  if (found == kUnfinished) return std::unexpected(Unusable{"its first build did not finish"});
  if (found != layout()) return std::unexpected(Unusable{"it has another layout"});
  Statement check;
  check.prepare(db.get(), "PRAGMA quick_check(1)");
  if (const int code = sqlite3_step(check.get()); code != SQLITE_ROW)
    return std::unexpected(Unusable{sqlite3_errstr(code)});
  if (check.text(0) != "ok") return std::unexpected(Unusable{"its check found damage"});
  return prepare();
}

std::expected<void, Unusable> SearchIndex::Impl::prepare() {
  const bool grams = options.substring;
  const std::pair<Statement*, std::string> statements[] = {
      {&find, "SELECT id, content, name, path, transforms, transcripts FROM doc WHERE sid = ?1"},
      {&insert_doc,
       "INSERT INTO doc(sid, stamp, keys, content, name, path, transforms, transcripts) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(sid) DO NOTHING"},
      {&update_doc,
       "UPDATE doc SET stamp = ?2, keys = ?3, content = ?4, name = ?5, path = ?6, transforms = ?7, "
       "transcripts = ?8 WHERE id = ?1"},
      {&update_stamp, "UPDATE doc SET stamp = ?2, keys = ?3 WHERE id = ?1"},
      {&delete_doc, "DELETE FROM doc WHERE id = ?1"},
      {&words_insert, fts_write_sql("words", false)},
      {&words_delete, fts_write_sql("words", true)},
      {&grams_insert, grams ? fts_write_sql("grams", false) : ""},
      {&grams_delete, grams ? fts_write_sql("grams", true) : ""},
      {&stamps, "SELECT sid, stamp FROM doc ORDER BY sid"},
      {&count, "SELECT count(*) FROM doc"},
      {&lookup, "SELECT sid, stamp, keys FROM doc WHERE id = ?1"},
      {&begin, "BEGIN IMMEDIATE"},
      {&commit, "COMMIT"},
      {&rollback, "ROLLBACK"},
      {&words_all, search_sql("words", false)},
      {&words_folder, search_sql("words", true)},
      {&grams_all, grams ? search_sql("grams", false) : ""},
      {&grams_folder, grams ? search_sql("grams", true) : ""},
  };
  for (const auto& [statement, sql] : statements) {
    if (sql.empty()) continue;
    if (const int code = statement->prepare(db.get(), sql); code != SQLITE_OK) {
      return std::unexpected(Unusable{sqlite3_errstr(code)});
    }
  }
  tokenizer = internal::TermTokenizer::make(db.get());
  if (!tokenizer) return std::unexpected(Unusable{"the word tokenizer is missing"});
  return {};
}

// Removes the file and its journals and makes it again, empty.
std::expected<void, SearchError> SearchIndex::Impl::recreate() {
  close();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = path + suffix;
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(SearchError{SearchError::Kind::Io, "cannot remove " + name});
    }
  }
  if (auto made = connect(); !made) {
    close();
    return std::unexpected(SearchError{SearchError::Kind::Io, "cannot make " + path + ": " + made.error().why});
  }
  return {};
}

// Runs a statement to its end after `bind` bound its parameters.
std::expected<void, SearchError> run_to_end(const Statement& statement, const std::function<void()>& bind) {
  statement.reset();
  bind();
  const int code = sqlite3_step(statement.get());
  statement.reset();
  if (code != SQLITE_DONE) return std::unexpected(database_error(code));
  return {};
}

void bind_texts(const Statement& statement, int first, const Texts& texts) {
  statement.bind(first, texts.content);
  statement.bind(first + 1, texts.name);
  statement.bind(first + 2, texts.path);
  statement.bind(first + 3, texts.transforms);
  statement.bind(first + 4, texts.transcripts);
}

// The row of `sid` and its texts; nothing when there is none.
std::expected<std::optional<std::pair<std::int64_t, Texts>>, SearchError> SearchIndex::Impl::row_of(
    std::string_view sid) const {
  find.reset();
  find.bind(1, sid);
  const int code = sqlite3_step(find.get());
  std::optional<std::pair<std::int64_t, Texts>> row;
  if (code == SQLITE_ROW) {
    row.emplace(find.integer(0), Texts{std::string(find.text(1)), std::string(find.text(2)), std::string(find.text(3)),
                                       std::string(find.text(4)), std::string(find.text(5))});
  }
  find.reset();
  if (code != SQLITE_ROW && code != SQLITE_DONE) return std::unexpected(database_error(code));
  return row;
}

// Adds (or, with `remove`, takes out) a row's entries in the FTS5 tables.
std::expected<void, SearchError> SearchIndex::Impl::index_row(std::int64_t id, const Texts& texts, bool remove) const {
  TRY(run_to_end(remove ? words_delete : words_insert, [&] {
    const Statement& statement = remove ? words_delete : words_insert;
    statement.bind(1, id);
    bind_texts(statement, 2, texts);
  }));
  if (!options.substring) return {};
  return run_to_end(remove ? grams_delete : grams_insert, [&] {
    const Statement& statement = remove ? grams_delete : grams_insert;
    statement.bind(1, id);
    bind_texts(statement, 2, texts);
  });
}

std::expected<void, SearchError> SearchIndex::Impl::write_one(const Document& document) const {
  const Texts texts{document.content, document.name, document.path, joined(document.transforms),
                    joined(document.transcripts)};
  const std::string keys = encode_keys(document);
  // A new topic (every one in a first build) costs one statement: the
  // insert does nothing when the sid has a row, which is then read.
  TRY(run_to_end(insert_doc, [&]() ZORV_REQUIRES(mutex) {
    insert_doc.bind(1, document.sid);
    insert_doc.bind(2, document.stamp);
    insert_doc.bind(3, keys);
    bind_texts(insert_doc, 4, texts);
  }));
  if (sqlite3_changes(db.get()) == 1) return index_row(sqlite3_last_insert_rowid(db.get()), texts, false);
  const auto old = TRY(row_of(document.sid));
  if (!old) return std::unexpected(SearchError{SearchError::Kind::Database, "a topic's row went during its write"});
  const auto& [id, was] = *old;
  if (was == texts) {
    return run_to_end(update_stamp, [&]() ZORV_REQUIRES(mutex) {
      update_stamp.bind(1, id);
      update_stamp.bind(2, document.stamp);
      update_stamp.bind(3, keys);
    });
  }
  TRY(index_row(id, was, true));
  TRY(run_to_end(update_doc, [&]() ZORV_REQUIRES(mutex) {
    update_doc.bind(1, id);
    update_doc.bind(2, document.stamp);
    update_doc.bind(3, keys);
    bind_texts(update_doc, 4, texts);
  }));
  return index_row(id, texts, false);
}

std::expected<void, SearchError> SearchIndex::Impl::remove_one(std::string_view sid) const {
  const auto old = TRY(row_of(sid));
  if (!old) return {};
  TRY(index_row(old->first, old->second, true));
  return run_to_end(delete_doc, [&]() ZORV_REQUIRES(mutex) { delete_doc.bind(1, old->first); });
}

std::expected<void, SearchError> SearchIndex::Impl::in_transaction(
    const std::function<std::expected<void, SearchError>()>& work) const {
  if (!db) return std::unexpected(SearchError{SearchError::Kind::Io, "the index is closed"});
  begin.reset();
  if (const int code = sqlite3_step(begin.get()); code != SQLITE_DONE) return std::unexpected(database_error(code));
  begin.reset();
  auto done = work();
  const Statement& end = done ? commit : rollback;
  end.reset();
  const int code = sqlite3_step(end.get());
  end.reset();
  if (done && code != SQLITE_DONE) {
    rollback.reset();
    sqlite3_step(rollback.get());
    rollback.reset();
    return std::unexpected(database_error(code));
  }
  return done;
}

std::expected<std::vector<Hit>, SearchError> SearchIndex::Impl::run(const Statement& statement,
                                                                    const std::string& expression,
                                                                    const SearchOptions& options) const {
  std::string folder = options.folder;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  statement.reset();
  statement.bind(1, expression);
  statement.bind(2, static_cast<std::int64_t>(std::min<std::size_t>(options.limit, INT64_MAX)));
  statement.bind(3, options.mark_open);
  statement.bind(4, options.mark_close);
  statement.bind(5, options.ellipsis);
  if (!folder.empty()) {
    statement.bind(6, folder);
    statement.bind(7, folder + "/");
    statement.bind(8, folder + "0");
  }
  std::vector<Hit> hits;
  std::vector<std::pair<std::int64_t, std::size_t>> parts;  // rowid, part index
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
    Hit hit;
    hit.score = -statement.real(1);
    hit.name = statement.text(2);
    hit.path = statement.text(3);
    const std::string_view described = statement.text(4);  // "<column> <part> <snippet>"
    int column = 0;
    std::size_t part = 0;
    const char* end = described.data() + described.size();
    auto [after_column, column_fault] = std::from_chars(described.data(), end, column);
    if (column_fault != std::errc() || after_column == end) continue;
    auto [after_part, part_fault] = std::from_chars(after_column + 1, end, part);
    if (part_fault != std::errc() || after_part == end) continue;
    hit.field = field_of_column(column);
    parts.emplace_back(statement.integer(0), part);
    hit.snippet = std::string_view(after_part + 1, end);
    hits.push_back(std::move(hit));
  }
  statement.reset();
  if (code != SQLITE_DONE) return std::unexpected(database_error(code));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    lookup.reset();
    lookup.bind(1, parts[i].first);
    if (sqlite3_step(lookup.get()) == SQLITE_ROW) {
      hits[i].sid = lookup.text(0);
      hits[i].stamp = lookup.text(1);
      if (hits[i].field == Field::Transform || hits[i].field == Field::Transcript) {
        hits[i].key = key_at(lookup.text(2), hits[i].field == Field::Transcript, parts[i].second);
      }
    }
    lookup.reset();
  }
  return hits;
}

SearchIndex::SearchIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;
SearchIndex::~SearchIndex() = default;

std::expected<SearchIndex, SearchError> SearchIndex::open(const std::string& path, IndexOptions options) {
  const std::filesystem::path directory = std::filesystem::path(path).parent_path();
  if (!directory.empty()) {
    std::error_code error;
    if (std::filesystem::create_directories(directory, error)) ::chmod(directory.c_str(), 0700);
    if (error) return std::unexpected(SearchError{SearchError::Kind::Io, "cannot make " + directory.string()});
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->options = options;
  core::MutexLock lock(impl->mutex);
  if (auto opened = impl->connect(); !opened) {
    impl->warning = "search index " + path + " is made again: " + opened.error().why;
    TRY(impl->recreate());
  }
  return SearchIndex(std::move(impl));
}

const std::optional<std::string>& SearchIndex::warning() const { return impl_->warning; }

std::expected<void, SearchError> SearchIndex::upsert(std::span<const Document> documents) {
  core::MutexLock lock(impl_->mutex);
  return impl_->in_transaction([&]() ZORV_REQUIRES(impl_->mutex) -> std::expected<void, SearchError> {
    for (const auto& document : documents) TRY(impl_->write_one(document));
    return {};
  });
}

std::expected<void, SearchError> SearchIndex::remove(std::span<const std::string> sids) {
  core::MutexLock lock(impl_->mutex);
  return impl_->in_transaction([&]() ZORV_REQUIRES(impl_->mutex) -> std::expected<void, SearchError> {
    for (const auto& sid : sids) TRY(impl_->remove_one(sid));
    return {};
  });
}

std::expected<std::size_t, SearchError> SearchIndex::upsert_from(const std::function<std::optional<Document>()>& next,
                                                                 std::size_t most) {
  std::size_t written = 0;
  core::MutexLock lock(impl_->mutex);
  TRY(impl_->in_transaction([&]() ZORV_REQUIRES(impl_->mutex) -> std::expected<void, SearchError> {
    while (written < most) {
      auto document = next();
      if (!document) break;
      TRY(impl_->write_one(*document));
      ++written;
    }
    return {};
  }));
  return written;
}

std::expected<std::size_t, SearchError> SearchIndex::build(const std::function<std::optional<Document>()>& next,
                                                           const std::function<void(std::size_t)>& progress,
                                                           std::size_t batch) {
  batch = std::max<std::size_t>(batch, 1);
  std::size_t total = 0;
  for (;;) {
    const std::size_t written = TRY(upsert_from(next, batch));
    total += written;
    if (written > 0 && progress) progress(total);
    if (written < batch) return total;
  }
}

// Each step is a statement of its own; the journal mode is checked, since
// SQLite answers with the mode it kept when it cannot change it.
std::expected<void, SearchError> SearchIndex::start_unjournaled() {
  core::MutexLock lock(impl_->mutex);
  if (!impl_->db) return std::unexpected(SearchError{SearchError::Kind::Io, "the index is closed"});
  sqlite3* db = impl_->db.get();
  if (const int code = internal::exec(db, ("PRAGMA user_version = " + std::to_string(kUnfinished)).c_str());
      code != SQLITE_OK) {
    return std::unexpected(database_error(code));
  }
  Statement mode;
  if (const int code = mode.prepare(db, "PRAGMA journal_mode = OFF"); code != SQLITE_OK) {
    return std::unexpected(database_error(code));
  }
  if (const int code = sqlite3_step(mode.get()); code != SQLITE_ROW) return std::unexpected(database_error(code));
  if (mode.text(0) != "off") {
    return std::unexpected(SearchError{SearchError::Kind::Database, "the journal could not be turned off"});
  }
  mode = Statement();
  if (const int code = internal::exec(db, "PRAGMA synchronous = OFF"); code != SQLITE_OK) {
    return std::unexpected(database_error(code));
  }
  return {};
}

// The pages written so far are synced by a first marked write before the
// finished mark is written (and synced) on its own, so that a file marked
// finished never lacks a page the marks came after.
std::expected<void, SearchError> SearchIndex::finish_unjournaled() {
  core::MutexLock lock(impl_->mutex);
  if (!impl_->db) return std::unexpected(SearchError{SearchError::Kind::Io, "the index is closed"});
  sqlite3* db = impl_->db.get();
  const std::string steps[] = {
      "PRAGMA synchronous = FULL",
      "PRAGMA user_version = " + std::to_string(kUnfinished),
      "PRAGMA user_version = " + std::to_string(impl_->layout()),
      "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = NORMAL",
  };
  for (const auto& step : steps) {
    if (const int code = internal::exec(db, step.c_str()); code != SQLITE_OK) {
      return std::unexpected(database_error(code));
    }
  }
  return {};
}

std::expected<std::vector<Stamp>, SearchError> SearchIndex::stamps() const {
  core::MutexLock lock(impl_->mutex);
  if (!impl_->db) return std::unexpected(SearchError{SearchError::Kind::Io, "the index is closed"});
  std::vector<Stamp> out;
  impl_->stamps.reset();
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(impl_->stamps.get())) == SQLITE_ROW) {
    out.push_back({std::string(impl_->stamps.text(0)), std::string(impl_->stamps.text(1))});
  }
  impl_->stamps.reset();
  if (code != SQLITE_DONE) return std::unexpected(database_error(code));
  return out;
}

std::expected<std::size_t, SearchError> SearchIndex::size() const {
  core::MutexLock lock(impl_->mutex);
  if (!impl_->db) return std::unexpected(SearchError{SearchError::Kind::Io, "the index is closed"});
  impl_->count.reset();
  const int code = sqlite3_step(impl_->count.get());
  const auto count = code == SQLITE_ROW ? impl_->count.integer(0) : 0;
  impl_->count.reset();
  if (code != SQLITE_ROW) return std::unexpected(database_error(code));
  return static_cast<std::size_t>(count);
}

std::expected<SearchResult, SearchError> SearchIndex::search(std::string_view text,
                                                             const SearchOptions& options) const {
  auto parsed = internal::parse_query(text);
  if (!parsed) return std::unexpected(parsed.error());
  core::MutexLock lock(impl_->mutex);
  if (!impl_->db) return std::unexpected(SearchError{SearchError::Kind::Io, "the index is closed"});
  // The part separator typed in a query is a blank, as it is in the stored text.
  auto blank_separators = [](internal::Term& term) {
    for (std::size_t at = 0; (at = term.text.find(internal::kSeparatorChar, at)) != std::string::npos;) {
      term.text.replace(at, internal::kSeparatorChar.size(), "   ");
    }
  };
  for (auto& clause : parsed->all) std::ranges::for_each(clause, blank_separators);
  std::ranges::for_each(parsed->none, blank_separators);
  const auto* tokenizer = impl_->tokenizer.get();
  auto query =
      internal::keep_searchable(std::move(*parsed), [&](std::string_view term) { return tokenizer->has_token(term); });
  if (!query) return std::unexpected(SearchError::query("query has no word to search for"));
  SearchResult result;
  if (options.limit == 0) return result;
  const bool in_folder = !options.folder.empty() && options.folder.find_first_not_of('/') != std::string::npos;
  auto hits = impl_->run(in_folder ? impl_->words_folder : impl_->words_all, internal::to_fts5(*query), options);
  if (!hits) return std::unexpected(hits.error());
  result.hits = std::move(*hits);
  if (!result.hits.empty() || !impl_->options.substring) return result;
  const auto substring = internal::to_substring_fts5(*query);
  if (!substring) return result;
  auto found = impl_->run(in_folder ? impl_->grams_folder : impl_->grams_all, *substring, options);
  if (!found) return std::unexpected(found.error());
  result.hits = std::move(*found);
  result.substring = !result.hits.empty();
  return result;
}

std::expected<void, SearchError> SearchIndex::reset() {
  core::MutexLock lock(impl_->mutex);
  return impl_->recreate();
}

}  // namespace search
