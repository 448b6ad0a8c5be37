#pragma once
// Thin RAII owners of a SQLite connection and its statements, and the step
// and bind helpers the index uses. Text is always bound with its length, so
// it may hold any byte.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace search::internal {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// A prepared statement, reset and unbound by reset() for its next use.
class Statement {
 public:
  Statement() = default;
  // SQLITE_OK, or the code of a failed prepare (the statement is then empty).
  int prepare(sqlite3* db, std::string_view sql);
  sqlite3_stmt* get() const { return statement_.get(); }
  void reset() const;

  void bind(int index, std::string_view text) const;
  void bind(int index, std::int64_t value) const;

  std::string_view text(int column) const;
  std::int64_t integer(int column) const { return sqlite3_column_int64(get(), column); }
  double real(int column) const { return sqlite3_column_double(get(), column); }

 private:
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement_;
};

// Runs SQL without results (several statements allowed); the result code.
int exec(sqlite3* db, const char* sql);

// The code is one that says the file is not a sound database.
inline bool is_damage(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace search::internal
