/*
 * Prices completions and appends them to the host's SQLite table. record_usage works out cost and
 * time first, then prepares, binds and runs one insert under the log's lock. The price comes from
 * the usage itself or from a table parsed once out of the built-in TOML text. Neither a bad price
 * list nor a failed insert is reported to the caller: the first gives an empty table, the second a
 * lost row.
 */
#include "ai/usage_log.hpp"

#include <sqlite3.h>

#include <toml++/toml.h>

#include <chrono>

namespace ai {

namespace {

// The column order, the placeholder numbers and the bind indices in record_usage have to change
// together.
constexpr const char* kInsert =
    "INSERT INTO ai_calls (timestamp_ms, model, provider, operation, prompt_tokens, completion_tokens, "
    "total_tokens, cost_usd, context_name, context_path, duration_ms) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Both prices must be present. A whole number in the list, such as 15, is read as 15.0 too.
std::optional<ModelCost> cost_from(const toml::node& node) {
  const toml::table* row = node.as_table();
  if (row == nullptr) return std::nullopt;
  auto input = (*row)["input"].value<double>();
  auto output = (*row)["output"].value<double>();
  if (!input || !output) return std::nullopt;
  return ModelCost{*input, *output};
}

// The only caller of the TOML reader here: any parse failure or malformed
// row gives an empty table.
PriceTable load_price_table() {
  // The transparent comparator lets PriceTable::find look up a string_view without building a
  // string.
  std::map<std::string, ModelCost, std::less<>> rows;
  try {
    toml::table document = toml::parse(price_list_text());
    const toml::table* models = document["models"].as_table();
    if (models == nullptr) return PriceTable({});
    for (const auto& [id, node] : *models) {
      auto cost = cost_from(node);
      // One bad row discards the rows already read as well, so a partly loaded list is never used.
      if (!cost) return PriceTable({});
      rows.emplace(std::string(id.str()), *cost);
    }
  } catch (const std::exception&) {
    return PriceTable({});
  }
  return PriceTable(std::move(rows));
}

// A clock set before 1970 gives 0 instead of a negative timestamp.
std::int64_t now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// An absent text is stored as NULL, which stays distinct from an empty string. SQLITE_TRANSIENT
// makes SQLite take its own copy, so the text need not outlive the call.
void bind_optional_text(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
  if (text) {
    sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

UsageLog::UsageLog(sqlite3* connection) : connection_(connection) {}

UsageLog::~UsageLog() { sqlite3_close_v2(connection_); }

std::optional<ModelCost> PriceTable::find(std::string_view model_id) const {
  auto it = rows_.find(model_id);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

const PriceTable& price_table() {
  static const PriceTable table = load_price_table();
  return table;
}

double call_cost(std::string_view model_id, const std::optional<Usage>& usage) {
  // A reported cost wins even when it is 0, and the model id is then not looked up.
  if (usage && usage->cost) return *usage->cost;
  auto price = price_table().find(model_id);
  if (!price) return 0.0;
  // With prices 0.27 and 1.10, 1200 prompt and 300 completion tokens cost 0.000324 + 0.00033 =
  // 0.000654.
  double prompt = usage ? usage->prompt_tokens : 0;
  double completion = usage ? usage->completion_tokens : 0;
  return prompt / 1'000'000.0 * price->input + completion / 1'000'000.0 * price->output;
}

void record_usage(UsageLog& log, const UsageContext& context, const Model& model, Provider provider,
                  const ChatCompletionResponse& response, std::uint64_t duration_ms) {
  const Usage usage = response.usage.value_or(Usage{});
  const double cost = call_cost(model.id(), response.usage);
  // Taken before the lock, so waiting for another writer does not shift the recorded time.
  const std::int64_t timestamp = now_ms();
  try {
    log.with_connection([&](sqlite3* connection) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(connection, kInsert, -1, &raw, nullptr) != SQLITE_OK) return;
      // Finalizes the statement before the lambda returns, while the lock is still held.
      Statement statement(raw);
      sqlite3_bind_int64(raw, 1, timestamp);
      bind_text(raw, 2, model.id());
      bind_text(raw, 3, display_name(provider));
      bind_text(raw, 4, "chat");
      sqlite3_bind_int64(raw, 5, usage.prompt_tokens);
      sqlite3_bind_int64(raw, 6, usage.completion_tokens);
      sqlite3_bind_int64(raw, 7, usage.total_tokens);
      sqlite3_bind_double(raw, 8, cost);
      bind_optional_text(raw, 9, context.context_name);
      bind_optional_text(raw, 10, context.context_path);
      sqlite3_bind_int64(raw, 11, static_cast<std::int64_t>(duration_ms));
      // An insert completes in a single step. Its result is dropped, which is how a full or
      // read-only database loses the row quietly.
      sqlite3_step(raw);
    });
  } catch (const std::system_error&) {
    // The lock could not be taken: the row is lost, the call still succeeds.
  }
}

}  // namespace ai
