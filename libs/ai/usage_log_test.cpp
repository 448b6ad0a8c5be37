/*
 * Runs real chat calls against a fake provider and reads back what the client logged in an
 * in-memory database. Each test builds its log with memory_log, hands it to a client through
 * client_for and, where a row is expected, fetches it with rows, which goes through the same lock
 * as the writer. The price list is checked separately through its row count and a few sample
 * prices.
 */
#include "ai/usage_log.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>

#include "ai/client.hpp"
#include "tests/support/fake_provider.hpp"

namespace ai {
namespace {

using zorv_test::FakeProvider;

// The insert does not name id, so SQLite assigns it.
constexpr const char* kCreateTable =
    "CREATE TABLE ai_calls (id INTEGER PRIMARY KEY, timestamp_ms INTEGER, model TEXT, provider TEXT, "
    "operation TEXT, prompt_tokens INTEGER, completion_tokens INTEGER, total_tokens INTEGER, cost_usd REAL, "
    "context_name TEXT, context_path TEXT, duration_ms INTEGER)";

// The fields stand in the order of the SELECT in rows, which fills them by position; moving one
// means moving the other.
struct Row {
  std::int64_t timestamp_ms;
  std::string model, provider, operation;
  std::int64_t prompt_tokens, completion_tokens, total_tokens;
  double cost_usd;
  std::optional<std::string> context_name, context_path;
  std::int64_t duration_ms;
};

// sqlite3_column_text returns a null pointer for NULL, from which no std::string may be built, so
// the type is checked first. The text is copied because SQLite's buffer lasts only until the next
// step or finalize.
std::optional<std::string> text_column(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

// A failed prepare gives an empty list, which the caller's check on the row count then catches.
std::vector<Row> rows(UsageLog& log) {
  return log.with_connection([](sqlite3* db) {
    std::vector<Row> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT timestamp_ms, model, provider, operation, prompt_tokens, completion_tokens, "
                           "total_tokens, cost_usd, context_name, context_path, duration_ms FROM ai_calls",
                           -1, &statement, nullptr) != SQLITE_OK) {
      return out;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // Model, provider and operation are dereferenced without a check, relying on record_usage to
      // bind them as text; only the two context columns may be NULL.
      out.push_back({sqlite3_column_int64(statement, 0), *text_column(statement, 1), *text_column(statement, 2),
                     *text_column(statement, 3), sqlite3_column_int64(statement, 4), sqlite3_column_int64(statement, 5),
                     sqlite3_column_int64(statement, 6), sqlite3_column_double(statement, 7), text_column(statement, 8),
                     text_column(statement, 9), sqlite3_column_int64(statement, 10)});
    }
    sqlite3_finalize(statement);
    return out;
  });
}

// Every ":memory:" connection is a separate database, so each log starts empty. The log owns the
// handle from its construction on; the raw pointer is used afterwards only to create the table,
// before anyone else has the log.
std::shared_ptr<UsageLog> memory_log(bool with_table) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  auto log = std::make_shared<UsageLog>(db);
  if (with_table) {
    EXPECT_EQ(sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  return log;
}

// With a single provider configured, the provider column has one possible value. context_name is
// set and context_path is not, so a row shows both a bound text and a NULL.
AiClient client_for(const FakeProvider& fake, std::shared_ptr<UsageLog> log) {
  AiClient client;
  client.providers.emplace(
      Provider::SambaNova,
      ProviderConfig{.api_key = "k", .base_url = fake.base_url(), .timeout_secs = 10, .provider = Provider::SambaNova});
  client.context_name = "weekly";
  client.usage_log = std::move(log);
  return client;
}

// Uses the same clock and unit as the log, so that its timestamps can be compared with these.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(UsageLog, RecordsOneRowPerCompletionPricedByUsageOrTable) {
  struct Case {
    std::string usage;
    std::int64_t prompt, completion, total;
    double cost;
  };
  // The first case is priced by the table. In the second, a total of 7 contradicts 1200 + 300 to
  // show that the total is stored as reported, not summed, and the reported cost of 0.0012
  // replaces the table's 0.000654. The last expects zeros, which is what record_usage writes for a
  // response without usage.
  const Case cases[] = {
      {R"({"prompt_tokens":1200,"completion_tokens":300,"total_tokens":1500})", 1200, 300, 1500,
       1200 / 1'000'000.0 * 0.27 + 300 / 1'000'000.0 * 1.10},
      {R"({"prompt_tokens":1200,"completion_tokens":300,"total_tokens":7,"cost":0.0012})", 1200, 300, 7, 0.0012},
      {"", 0, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    FakeProvider fake;
    fake.push({.body = FakeProvider::completion_body(R"("content":"hi")", c.usage)});
    auto log = memory_log(true);
    // Together with the second reading after the call, this brackets the recorded timestamp.
    const std::int64_t before = now_ms();
    ASSERT_TRUE(client_for(fake, log).chat(Model::deepseek_v3(), {ChatMessage::user("x")}).has_value());
    auto written = rows(*log);
    ASSERT_EQ(written.size(), 1u);
    const Row& row = written[0];
    EXPECT_GE(row.timestamp_ms, before);
    EXPECT_LE(row.timestamp_ms, now_ms());
    EXPECT_EQ(row.model, "deepseek-v3");
    EXPECT_EQ(row.provider, "SambaNova");
    EXPECT_EQ(row.operation, "chat");
    EXPECT_EQ(row.prompt_tokens, c.prompt);
    EXPECT_EQ(row.completion_tokens, c.completion);
    EXPECT_EQ(row.total_tokens, c.total);
    EXPECT_DOUBLE_EQ(row.cost_usd, c.cost);
    EXPECT_EQ(row.context_name, "weekly");
    EXPECT_EQ(row.context_path, std::nullopt);
    EXPECT_GE(row.duration_ms, 0);
  }
}

// Without the table the insert already fails to prepare, and the chat result must not show it. No
// reply is pushed, so the content "ok" is the fake's default.
TEST(UsageLog, MissingTableLosesTheRowButNotTheCompletion) {
  FakeProvider fake;
  auto log = memory_log(false);
  auto result = client_for(fake, log).chat(Model::deepseek_v3(), {ChatMessage::user("x")});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->choices[0].message->content, "ok");
}

TEST(PriceTable, HoldsTheBuiltInRows) {
  const PriceTable& table = price_table();
  // A list that fails to parse would have size 0, so this also guards the TOML text against a
  // malformed row. Adding or removing a model means changing the count.
  EXPECT_EQ(table.size(), 27u);
  const std::pair<std::string, std::pair<double, double>> samples[] = {
      {"deepseek-v3", {0.27, 1.10}}, {"gpt-oss-20b", {0.075, 0.30}}, {"claude-opus-4", {15.00, 75.00}}};
  for (const auto& [id, price] : samples) {
    auto cost = table.find(id);
    ASSERT_TRUE(cost) << id;
    EXPECT_DOUBLE_EQ(cost->input, price.first);
    EXPECT_DOUBLE_EQ(cost->output, price.second);
  }
  EXPECT_EQ(call_cost("no-such-model", Usage{.prompt_tokens = 1000, .completion_tokens = 1000}), 0.0);
}

}  // namespace
}  // namespace ai
