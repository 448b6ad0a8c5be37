/*
 * Wraps the SQLite calls behind a reusable statement: prepared once, then bound, stepped by the
 * caller and reset before its next use.
 */
#include "search/internal/sqlite.hpp"

namespace search::internal {

int Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int code =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  // A failed prepare leaves raw null, so an earlier statement is finalized and none remains.
  statement_.reset(raw);
  return code;
}

void Statement::reset() const {
  sqlite3_reset(get());
  sqlite3_clear_bindings(get());
}

void Statement::bind(int index, std::string_view text) const {
  // A zero-length text is bound from a valid pointer so that it is '' and not NULL.
  static const char empty = 0;
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go after the call.
  sqlite3_bind_text64(get(), index, text.empty() ? &empty : text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::bind(int index, std::int64_t value) const { sqlite3_bind_int64(get(), index, value); }

// The view points into SQLite's memory and ends with the next step or reset.
std::string_view Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(get(), column));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(get(), column))};
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

}  // namespace search::internal
