// voiceservice.search end to end: the real server on a temporary socket, a
// small fixture made through the service, a table of queries; other writers
// changing the object files between queries (within one timestamp tick
// too); the index file deleted while the server runs and damaged before it
// starts; hostile queries over the wire.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using zorv_test::ServerProcess;

std::string sid_of(const json& record) { return zorv_test::sid_text(record["sid"]); }

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(zorv_test::ServerOptions options) {
    auto started = ServerProcess::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::make_unique<ServerProcess>(std::move(*started));
  }

  json call(std::string_view method, const json& params) {
    return zorv_test::voice_result(server_->socket_path(), method, params);
  }

  json search(const std::string& query, const std::string& folder = "") {
    json params = {{"query", query}};
    if (!folder.empty()) params["folder"] = folder;
    return call("search", params);
  }

  // The paths of the hits, in the order given.
  std::vector<std::string> paths(const std::string& query, const std::string& folder = "") {
    std::vector<std::string> found;
    for (const json& hit : search(query, folder).value("hits", json::array())) found.push_back(hit["path"]);
    return found;
  }

  // Queries until the start build has ended (at most 30 s).
  void wait_built() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (search("anything").contains("indexing")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the start build did not end";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  json topic(const std::string& name, const std::string& parent, const std::string& content) {
    json made = call("create_topic", {{"name", name}, {"parent_path", parent}});
    if (!content.empty()) call("save_content", {{"topic_sid", sid_of(made)}, {"content", content}});
    return made;
  }

  fs::path object(const std::string& sid) const { return server_->data_dir() / "topic" / (sid + ".qtoml"); }
  fs::path index_file() const { return server_->home() / "zorv/var/cache/voice/search.db"; }

  std::unique_ptr<ServerProcess> server_;
};

// The small fixture: two folders, seven topics, a transform and a transcript.
class SearchFixture : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    if (HasFatalFailure()) return;
    call("create_folder", {{"name", "Travel"}, {"parent_path", ""}});
    call("create_folder", {{"name", "Europe"}, {"parent_path", "Travel"}});
    zurich_ = topic("Zürich trip", "Travel/Europe", "We met at the café near the lake. Fondue tonight.");
    groceries_ = topic("Groceries", "", "Buy bread, milk and cheese for the weekend.");
    topic("Lake notes", "Travel", "The lake was calm. Zurich has trams.");
    topic("Shopping", "", "The groceries were expensive this week.");
    topic("Arabic note", "", "مرحبا بالعالم، اجتماع الغد في المكتب");
    topic("Vergadering", "", "De vergadering van morgen gaat over de begroting van het jaar.");
    memo_ = topic("Voice memo", "", "");
    call("restore_transform", {{"topic_sid", sid_of(groceries_)},
                               {"style", "summary"},
                               {"markdown", "# List\nQuinoa and oats for the pantry."}});
    // A transcript as the transcription jobs write it; the save that follows
    // is what tells the service that the topic changed.
    const fs::path transcripts = server_->data_dir() / "transcripts" / sid_of(memo_);
    fs::create_directories(transcripts);
    core::testing::write_file(transcripts / "take1.json",
                              json({{"text", "remember the dentist on thursday"}, {"language", "en"}}).dump());
    call("save_content", {{"topic_sid", sid_of(memo_)}, {"content", "a recording"}});
    wait_built();
  }

  json zurich_, groceries_, memo_;
};

TEST_F(SearchFixture, QueriesFindTheRightTopics) {
  struct Case {
    std::string query;
    std::string folder;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fondue", "", {"Travel/Europe/Zürich trip"}},
      {"FONDUE", "", {"Travel/Europe/Zürich trip"}},
      {"\"lake was calm\"", "", {"Travel/Lake notes"}},
      {"\"calm lake\"", "", {}},
      {"gro*", "", {"Groceries", "Shopping"}},
      {"zurich -trams", "", {"Travel/Europe/Zürich trip"}},
      {"bread OR fondue", "", {"Groceries", "Travel/Europe/Zürich trip"}},
      {"cafe", "", {"Travel/Europe/Zürich trip"}},
      {"café", "", {"Travel/Europe/Zürich trip"}},
      {"zurich", "", {"Travel/Europe/Zürich trip", "Travel/Lake notes"}},
      {"Zürich", "", {"Travel/Europe/Zürich trip", "Travel/Lake notes"}},
      {"مرحبا", "", {"Arabic note"}},
      {"begroting", "", {"Vergadering"}},
      {"lake", "Travel/Europe", {"Travel/Europe/Zürich trip"}},
      {"lake", "Travel", {"Travel/Europe/Zürich trip", "Travel/Lake notes"}},
      {"lake", "Trav", {}},
      {"quinoa", "", {"Groceries"}},
      {"dentist", "", {"Voice memo"}},
      {"europe", "", {"Travel/Europe/Zürich trip"}},
  };
  for (const Case& c : cases) {
    const auto found = paths(c.query, c.folder);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.expected) << c.query << " in " << c.folder;
    EXPECT_EQ(found.size(), c.expected.size()) << c.query << ": a topic twice";
  }
}

TEST_F(SearchFixture, HitsNameTheirFieldKeyAndMarkTheMatch) {
  // A name match ranks above a content match.
  EXPECT_EQ(paths("groceries"), (std::vector<std::string>{"Groceries", "Shopping"}));
  const json hits = search("groceries")["hits"];
  EXPECT_EQ(hits[0]["field"], "name");
  EXPECT_EQ(hits[0]["snippet"], "«Groceries»");
  EXPECT_EQ(hits[0]["sid"], sid_of(groceries_));
  EXPECT_EQ(hits[0]["name"], "Groceries");
  EXPECT_EQ(hits[1]["field"], "content");
  EXPECT_GT(hits[0]["score"].get<double>(), hits[1]["score"].get<double>());

  const json fondue = search("fondue")["hits"][0];
  EXPECT_EQ(fondue["field"], "content");
  EXPECT_THAT(fondue["snippet"].get<std::string>(), HasSubstr("«Fondue» tonight"));
  EXPECT_FALSE(fondue.contains("key"));
  const json quinoa = search("quinoa")["hits"][0];
  EXPECT_EQ(quinoa["field"], "transform");
  EXPECT_EQ(quinoa["key"], "summary");
  const json dentist = search("dentist")["hits"][0];
  EXPECT_EQ(dentist["field"], "transcript");
  EXPECT_EQ(dentist["key"], "take1");
  EXPECT_EQ(search("fondue")["substring"], false);
  EXPECT_EQ(call("search", {{"query", "lake"}, {"limit", 1}})["hits"].size(), 1u);
}

TEST_F(SearchFixture, AFolderRenameMovesEveryPath) {
  const json folders = call("get_by_path", {{"path", "Travel"}})["folders"];
  ASSERT_EQ(folders.size(), 1u);
  call("rename_folder", {{"folder_sid", sid_of(folders[0])}, {"new_name", "Trips"}});
  const auto found = paths("lake");
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{"Trips/Europe/Zürich trip", "Trips/Lake notes"}));
  EXPECT_EQ(paths("lake", "Travel"), std::vector<std::string>{});
  EXPECT_EQ(paths("fondue", "Trips/Europe"), std::vector<std::string>{"Trips/Europe/Zürich trip"});
}

// Writes `text` over the file in place: same inode, same size, and the
// modification time set back, so that only ctime (within the same tick,
// often not even that) tells.
void rewrite_in_place(const fs::path& path, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<off_t>(text.size()), before.st_size);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::futimens(fd, times);
  ::close(fd);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(SearchFixture, OtherWritersNeverMakeItAnswerStale) {
  const fs::path file = object(sid_of(groceries_));
  const std::string original = core::testing::read_file(file);
  ASSERT_THAT(original, HasSubstr("Buy bread"));

  // Replaced whole (a new inode), as editors and sync tools do.
  const fs::path temp = file.string() + ".edit";
  core::testing::write_file(temp, replaced(original, "Buy bread", "Buy apple"));
  fs::rename(temp, file);
  EXPECT_EQ(paths("bread"), std::vector<std::string>{});
  EXPECT_EQ(paths("apple"), std::vector<std::string>{"Groceries"});

  // Rewritten in place right after a query, again and again: the same
  // size and mtime, mostly within the same timestamp tick.
  const std::string base = core::testing::read_file(file);
  for (int round = 0; round < 20; ++round) {
    const std::string word = round % 2 == 0 ? "melon" : "peach";
    const std::string other = round % 2 == 0 ? "peach" : "melon";
    rewrite_in_place(file, replaced(base, "apple", word));
    EXPECT_EQ(paths(word), std::vector<std::string>{"Groceries"}) << "round " << round;
    EXPECT_EQ(paths(other), std::vector<std::string>{}) << "round " << round;
  }

  // Renamed to another sid: found under the new one only.
  const fs::path moved = object("0999");
  fs::rename(file, moved);
  const json hits = search("groceries")["hits"];
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["sid"], "0999");

  // Deleted.
  fs::remove(moved);
  EXPECT_EQ(paths("groceries"), std::vector<std::string>{"Shopping"});
  EXPECT_EQ(paths("quinoa"), std::vector<std::string>{});

  // The service's own change.
  call("save_content", {{"topic_sid", sid_of(zurich_)}, {"content", "Raclette instead."}});
  EXPECT_EQ(paths("fondue"), std::vector<std::string>{});
  EXPECT_EQ(paths("raclette"), std::vector<std::string>{"Travel/Europe/Zürich trip"});
}

TEST_F(SearchFixture, TheIndexFileDeletedWhileRunningIsBuiltAgain) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(index_file().string() + suffix);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const json result = search("fondue");
    const auto hits = result["hits"];
    // Never a wrong hit, only missing ones while it is built again.
    for (const json& hit : hits) EXPECT_EQ(hit["path"], "Travel/Europe/Zürich trip");
    if (hits.size() == 1 && !result.contains("indexing")) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << result.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(index_file()));
  EXPECT_THAT(server_->stderr_text(), HasSubstr("was removed or replaced; it is made again"));
  EXPECT_EQ(paths("begroting"), std::vector<std::string>{"Vergadering"});
}

TEST_F(SearchTest, ADamagedIndexFileAtStartIsMadeAgainWithAWarning) {
  const fs::path topics = server_->data_dir();
  topic("Kept note", "", "the heron by the canal");
  wait_built();
  ASSERT_EQ(paths("heron"), std::vector<std::string>{"Kept note"});
  const fs::path file = index_file();
  ASSERT_TRUE(fs::exists(file));
  server_->stop();
  const auto first = std::move(server_);  // keeps its directory, which holds the data

  // The same data directory, and a cache directory (given by its variable)
  // whose index file is damaged.
  zorv_test::ServerOptions options;
  options.env["ZORV_VOICE_DATA"] = topics.string();
  const zorv_test::TempDir cache;
  fs::create_directories(cache.path() / "voice");
  core::testing::write_file(cache.path() / "voice" / "search.db", std::string(8192, 'x'));
  options.env["ZORV_CACHE_DIR"] = cache.path().string();
  start(options);
  wait_built();
  EXPECT_EQ(paths("heron"), std::vector<std::string>{"Kept note"});
  EXPECT_THAT(server_->stderr_text(), HasSubstr("is made again"));
  EXPECT_FALSE(fs::exists(index_file())) << "the cache directory of the variable is used";
}

TEST_F(SearchTest, HostileQueriesGetAClearErrorOrNothing) {
  topic("Note", "", "plain words here");
  wait_built();
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "w" + std::to_string(i) + " ";
  struct Case {
    std::string query;
    bool error;
  };
  const std::vector<Case> cases = {
      {"\"unbalanced", true},
      {"NEAR(plain words", false},
      {"NEAR(plain, words)", false},
      {"name:plain", false},
      {"content:x OR", true},
      {"*", true},
      {"plain AND NOT words", false},
      {"^plain", false},
      {many, true},
      {std::string("pla\0in", 6), true},
      {"\"\"", true},
      {"-plain", true},
      {"!!! ???", true},
  };
  for (const Case& c : cases) {
    const json envelope = zorv_test::rpc_call(server_->socket_path(), "voiceservice.search", {{"query", c.query}});
    const std::string shown = c.query.substr(0, 40);
    if (envelope.contains("error")) {
      const std::string message = envelope["error"].value("message", "");
      EXPECT_TRUE(c.error) << shown << ": " << message;
      EXPECT_THAT(message, HasSubstr("Invalid input: invalid query: ")) << shown;
      for (const char* leak : {"SQL", "sqlite", "fts5", "syntax error"})
        EXPECT_THAT(message, ::testing::Not(HasSubstr(leak)));
    } else {
      EXPECT_FALSE(c.error) << shown << ": " << envelope.dump().substr(0, 200);
      EXPECT_TRUE(envelope["result"]["hits"].is_array()) << shown;
    }
  }
  // Invalid UTF-8 in the JSON text, as an escape and as raw bytes: refused
  // before any search.
  for (const std::string& body :
       {std::string(R"({"jsonrpc":"2.0","id":1,"method":"voiceservice.search","params":{"query":"\udc80x"}})"),
        std::string(
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"voiceservice.search\",\"params\":{\"query\":\"\xff\"}}")}) {
    const auto response = zorv_test::http_request(server_->socket_path(), "POST", "/rpc", body);
    EXPECT_THAT(response.body, ::testing::Not(HasSubstr("result"))) << response.body;
  }
  EXPECT_EQ(paths("plain"), std::vector<std::string>{"Note"});
}

// A store of more topics than a start build hands over at once, written
// while no server ran: kept from the index of the last run where the file
// is unchanged, written where it is new or changed, dropped where it went;
// and the same store built again into an empty index.
TEST_F(SearchTest, AStartBuildTakesEveryFileOfALargeStoreOnce) {
  server_->stop();
  const zorv_test::TempDir data, cache;
  zorv_test::ServerOptions options;
  options.env["ZORV_VOICE_DATA"] = data.path().string();
  options.env["ZORV_CACHE_DIR"] = cache.path().string();
  start(options);
  const std::string seed = core::testing::read_file(object(sid_of(topic("Seed", "", "seed text"))));
  ASSERT_NE(seed.find("\"Seed\""), std::string::npos) << seed;
  ASSERT_NE(seed.find("seed text"), std::string::npos) << seed;
  // Copies of the seed under sids of their own ("n000", "n001", ...), whose
  // content says whether their number is even.
  auto write_topic = [&](int i, const std::string& content) {
    std::string text = seed;
    text.replace(text.find("\"Seed\""), 6, "\"Note " + std::to_string(i) + "\"");
    text.replace(text.find("seed text"), 9, content);
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string sid = {'n', digits[i / 1296], digits[i / 36 % 36], digits[i % 36]};
    core::testing::write_file(data.path() / "topic" / (sid + ".qtoml"), text);
    return sid;
  };
  auto parity = [](int i) { return std::string(i % 2 == 0 ? "even" : "odd") + " number"; };
  std::vector<std::string> sids;
  for (int i = 0; i < 300; ++i) sids.push_back(write_topic(i, parity(i)));
  auto count = [&](const std::string& word) {
    return call("search", {{"query", word}, {"limit", 1000}}).value("hits", json::array()).size();
  };
  wait_built();
  ASSERT_EQ(count("even"), 150u) << "the running server takes files written beside it";
  server_->stop();
  const auto first = std::move(server_);
  for (int i = 300; i < 700; ++i) sids.push_back(write_topic(i, parity(i)));
  fs::remove(data.path() / "topic" / (sids[3] + ".qtoml"));
  write_topic(4, "changed number");
  start(options);
  wait_built();
  EXPECT_EQ(count("even"), 349u);
  EXPECT_EQ(count("odd"), 349u);
  EXPECT_EQ(paths("changed"), std::vector<std::string>{"Note 4"});
  EXPECT_EQ(paths("seed"), std::vector<std::string>{"Seed"});
  server_->stop();
  const auto second = std::move(server_);
  fs::remove(cache.path() / "voice" / "search.db");
  start(options);
  wait_built();
  EXPECT_EQ(count("even"), 349u);
  EXPECT_EQ(count("number"), 699u);
  EXPECT_EQ(paths("changed"), std::vector<std::string>{"Note 4"});
  // That build was marked finished before the server stopped: the next
  // start keeps its file.
  server_->stop();
  const auto third = std::move(server_);
  start(options);
  wait_built();
  EXPECT_EQ(count("number"), 699u);
  EXPECT_THAT(server_->stderr_text(), ::testing::Not(HasSubstr("is made again")));
}

TEST_F(SearchTest, TurnedOffItSaysSo) {
  server_->stop();
  zorv_test::ServerOptions options;
  options.env["ZORV_SEARCH"] = "off";
  start(options);
  EXPECT_THAT(zorv_test::voice_error(server_->socket_path(), "search", {{"query", "x"}}), HasSubstr("turned off"));
  EXPECT_FALSE(fs::exists(index_file()));
}

}  // namespace
