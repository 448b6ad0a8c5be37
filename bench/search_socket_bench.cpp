// voiceservice.search over the socket, as zorvctl calls it: the server binary
// (build/<preset>/zorv_voice_server, or ZORV_SERVER_BINARY) on a data
// directory of 100,000 generated topics (Zipf-distributed words over a
// 60,000-word vocabulary, 25–55 words of content each), with its own cache
// directory. Reported, in the same run:
// - the first build: from the server's start until a search answers without
//   "indexing" (wall time, and the server's CPU time until then), and the
//   index file's size beside the text;
// - p50 of a search (limit 20) for a rare word (in 12 topics) and a common
//   one, one call at a time on one HTTP/1.1 connection, beside `grep -ril`
//   of the same word over the data directory;
// - save_content with the search index on, and with ZORV_SEARCH=off, the
//   saves one after another (the index takes a change at the next query),
//   and the first search after a save (which re-indexes the topic).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/data_fixture.hpp"
#include "bench/measure.hpp"
#include "bench/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using zorv_bench::Connection;
using zorv_bench::measure;
using zorv_bench::median_of;
using zorv_bench::Server;

constexpr std::size_t kTopics = 100'000;
constexpr std::size_t kVocabulary = 60'000;
constexpr const char* kRareWord = "zephyrandine";

std::string search_body(const std::string& word) {
  return R"({"jsonrpc":"2.0","method":"voiceservice.search","id":1,"params":{"query":")" + word + R"(","limit":20}})";
}

// Writes kTopics topics of generated text into the data directory's topic
// store; gives the bytes of text and the most common word but a few.
std::pair<std::size_t, std::string> fill(const fs::path& root) {
  std::mt19937 random(7);
  const char* syllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "te",  "vo",  "zi",  "bra", "cor", "dan", "fel",
                             "gri", "hum", "jor", "kel", "lin", "mor", "nes", "pal", "qui", "ros", "sté", "tür", "val",
                             "wen", "xa",  "yel", "zé",  "an",  "er",  "in",  "on",  "us",  "ij",  "ço",  "ña"};
  std::vector<std::string> vocabulary;
  std::map<std::string, bool> seen;
  while (vocabulary.size() < kVocabulary) {
    const std::size_t length = 1 + std::min<std::size_t>(vocabulary.size() / 1000, 4) + random() % 2;
    std::string word;
    for (std::size_t i = 0; i < length; ++i) word += syllables[random() % std::size(syllables)];
    if (seen.emplace(word, true).second) vocabulary.push_back(word);
  }
  std::vector<double> cumulative(kVocabulary);
  double sum = 0;
  for (std::size_t i = 0; i < kVocabulary; ++i) cumulative[i] = sum += 1.0 / static_cast<double>(i + 1);
  auto text = [&](std::size_t words) {
    std::string t;
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) t += (i % 12 == 0) ? ". " : " ";
      const double u = std::uniform_real_distribution<double>(0, sum)(random);
      t += vocabulary[std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin()];
    }
    return t + ".";
  };
  fs::create_directories(root / "topic");
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kTopics; ++i) {
    zorv_voice::Topic topic = zorv_voice::new_topic(text(2 + i % 4), "Folder" + std::to_string(i % 40));
    topic.content = text(25 + random() % 30);
    if (i % (kTopics / 12) == 0) topic.content += std::string(" ") + kRareWord;
    topic.sid = quarn::Sid{1'000'000 + i, 6};
    bytes += topic.name.size() + topic.parent_path.size() + topic.content.size();
    core::testing::write_file(root / "topic" / (quarn::to_text(topic.sid) + ".qtoml"), qtoml::to_qtoml(topic).value());
  }
  return {bytes, vocabulary[20]};
}

double grep_ms(const std::string& word, const fs::path& root) {
  const std::string command = "grep -ril " + word + " " + root.string() + " > /dev/null";
  return measure([&] { benchmark::DoNotOptimize(std::system(command.c_str())); }).wall_ms;
}

double save_ms(Connection& connection, const std::string& sid, int round) {
  const std::string body = R"({"jsonrpc":"2.0","method":"voiceservice.save_content","id":1,"params":{"topic_sid":")" +
                           sid + R"(","content":"a changed note, take )" + std::to_string(round) + R"("}})";
  double ms = 0;
  ms = measure([&] {
         if (connection.call(body).find("\"result\"") == std::string::npos) std::abort();
       }).wall_ms;
  return ms;
}

void BM_SearchOverSocket(benchmark::State& state) {
  core::testing::TempDir data_dir{"/tmp"}, cache_dir{"/tmp"};
  const fs::path data = data_dir.path();
  const auto [text_bytes, common] = fill(data);
  // An existing store's files were written long before: none waits to be
  // written back while the index is built.
  ::sync();
  const std::string saved = quarn::to_text(quarn::Sid{1'000'007, 6});
  for (auto _ : state) {
    double build_s = 0, build_cpu_s = 0, rare_ms = 0, common_ms = 0, save_on = 0, save_off = 0, save_then_search = 0;
    {
      const auto started = std::chrono::steady_clock::now();
      Server server(data, {{"ZORV_CACHE_DIR", cache_dir.path().string()}});
      Connection connection(server.socket());
      while (connection.call(search_body(kRareWord)).find("\"indexing\"") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      build_cpu_s = server.cpu_seconds();
      std::vector<double> rare, frequent, saves, after;
      for (int i = 0; i < 30; ++i) {
        rare.push_back(measure([&] { benchmark::DoNotOptimize(connection.call(search_body(kRareWord))); }).wall_ms);
        frequent.push_back(measure([&] { benchmark::DoNotOptimize(connection.call(search_body(common))); }).wall_ms);
      }
      // The saves one after another, as with the index off below; then each
      // save followed by the search that takes its change into the index.
      for (int i = 0; i < 20; ++i) saves.push_back(save_ms(connection, saved, i));
      for (int i = 0; i < 20; ++i) {
        save_ms(connection, saved, 50 + i);
        after.push_back(measure([&] { benchmark::DoNotOptimize(connection.call(search_body(kRareWord))); }).wall_ms);
      }
      rare_ms = median_of(rare);
      common_ms = median_of(frequent);
      save_on = median_of(saves);
      save_then_search = median_of(after);
    }
    {
      Server server(data, {{"ZORV_CACHE_DIR", cache_dir.path().string()}, {"ZORV_SEARCH", "off"}});
      Connection connection(server.socket());
      std::vector<double> saves;
      for (int i = 0; i < 20; ++i) saves.push_back(save_ms(connection, saved, 100 + i));
      save_off = median_of(saves);
    }
    const double grep_rare = grep_ms(kRareWord, data), grep_common = grep_ms(common, data);
    state.counters["text_mb"] = static_cast<double>(text_bytes) / 1e6;
    std::uintmax_t index_bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
      std::error_code error;
      const auto size = fs::file_size(cache_dir.path() / "voice" / (std::string("search.db") + suffix), error);
      if (!error) index_bytes += size;
    }
    state.counters["index_file_mb"] = static_cast<double>(index_bytes) / 1e6;
    state.counters["first_build_s"] = build_s;
    state.counters["first_build_cpu_s"] = build_cpu_s;
    state.counters["rare_p50_ms"] = rare_ms;
    state.counters["common_p50_ms"] = common_ms;
    state.counters["grep_rare_ms"] = grep_rare;
    state.counters["grep_common_ms"] = grep_common;
    state.counters["x_grep_rare"] = grep_rare / rare_ms;
    state.counters["x_grep_common"] = grep_common / common_ms;
    state.counters["save_on_ms"] = save_on;
    state.counters["save_off_ms"] = save_off;
    state.counters["search_after_save_ms"] = save_then_search;
  }
}
BENCHMARK(BM_SearchOverSocket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
