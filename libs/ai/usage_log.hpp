#pragma once
// The optional usage log: a SQLite connection, supplied by a host, into
// whose table `ai_calls` every successful completion is appended, with its
// price from the built-in price list.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/chat.hpp"
#include "ai/provider.hpp"
#include "core/mutex.hpp"

// The connection type of SQLite; its header stays out of this one.
struct sqlite3;

namespace ai {

// A connection shared by any number of clients through shared_ptr. Owns the
// connection and closes it when the last owner goes. Every statement holds
// the mutex for its whole run.
class UsageLog {
 public:
  // Takes ownership of an open connection. The host provides the table
  // `ai_calls`; nothing here creates it.
  explicit UsageLog(sqlite3* connection);
  UsageLog(const UsageLog&) = delete;
  UsageLog& operator=(const UsageLog&) = delete;
  ~UsageLog();

  // Runs f(sqlite3*) while holding the lock.
  template <typename F>
  auto with_connection(F&& f) ZORV_EXCLUDES(mutex_) {
    core::MutexLock lock(mutex_);
    return f(connection_);
  }

 private:
  core::Mutex mutex_;
  sqlite3* connection_ ZORV_GUARDED_BY(mutex_);
};

// One row of the price list: USD per million prompt and completion tokens.
struct ModelCost {
  double input = 0.0;
  double output = 0.0;
};

// Model id → price, from the built-in price list.
class PriceTable {
 public:
  explicit PriceTable(std::map<std::string, ModelCost, std::less<>> rows) : rows_(std::move(rows)) {}
  std::optional<ModelCost> find(std::string_view model_id) const;
  std::size_t size() const { return rows_.size(); }

 private:
  std::map<std::string, ModelCost, std::less<>> rows_;
};

// The built-in price list as TOML text.
std::string_view price_list_text();

// The table parsed from the built-in list on first use, once per process
// whichever thread asks first; empty when the list does not parse.
const PriceTable& price_table();

// The cost in USD: the usage's own "cost" when the provider reported one,
// otherwise the token counts priced by the table (0.0 for an unknown model).
double call_cost(std::string_view model_id, const std::optional<Usage>& usage);

// What one row of `ai_calls` records about a call besides the response.
struct UsageContext {
  std::optional<std::string> context_name;
  std::optional<std::string> context_path;
};

// Appends one row for a successful completion. Every failure (no table, a
// locked or read-only database, a full disk) is swallowed: the row is lost.
void record_usage(UsageLog& log, const UsageContext& context, const Model& model, Provider provider,
                  const ChatCompletionResponse& response, std::uint64_t duration_ms);

}  // namespace ai
