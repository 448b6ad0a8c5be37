// The server killed with SIGKILL at random moments while clients write
// (create_topic, save_content, register_audio, folder.set, create_folder),
// then started again on the same data directory: every object file reads,
// no sid was handed out twice, and every change the server had answered is
// on disk (a content seen is the answered one or a later one).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorv_test::Http;
using zorv_test::listed_sids;
using zorv_test::ServerProcess;
using zorv_test::sid_text;

// What the server answered for one topic.
struct TopicFacts {
  // Numbers start at 1, because a writer draws them by incrementing a counter that starts at 0, so
  // 0 is free to mean that nothing was answered.
  std::uint64_t answered_content = 0;     // number of the latest answered save_content; 0: none
  std::set<std::uint64_t> sent_contents;  // numbers of every save_content sent
  std::set<std::string> answered_audio;   // file names of answered register_audio calls
};

// Everything answered with success over all rounds. Thread-safe.
class Ledger {
 public:
  void allocated(const std::string& family, const std::string& sid) {
    std::lock_guard lock(mutex_);
    allocated_.push_back(sid);
    if (family == "folder") folders_.insert(sid);
    // The bare index creates an empty entry, so a topic that never gets content or audio is still
    // looked for after the restart.
    if (family == "topic") topics_[sid];
  }
  // Called before the request goes out: a killed server may have stored the content without
  // answering, and the check must still know that number as one that was sent.
  void sending_content(const std::string& sid, std::uint64_t number) {
    std::lock_guard lock(mutex_);
    topics_[sid].sent_contents.insert(number);
  }
  void saved_content(const std::string& sid, std::uint64_t number) {
    std::lock_guard lock(mutex_);
    auto& facts = topics_[sid];
    facts.answered_content = std::max(facts.answered_content, number);
  }
  void registered(const std::string& sid, const std::string& filename) {
    std::lock_guard lock(mutex_);
    topics_[sid].answered_audio.insert(filename);
  }

  // Read once the writers have stopped.
  const std::vector<std::string>& allocations() const { return allocated_; }
  const std::set<std::string>& folders() const { return folders_; }
  const std::map<std::string, TopicFacts>& topics() const { return topics_; }

 private:
  std::mutex mutex_;
  // A vector rather than a set, since a repeated sid has to stay visible as two entries.
  std::vector<std::string> allocated_;        // guarded by mutex_
  std::set<std::string> folders_;             // guarded by mutex_
  std::map<std::string, TopicFacts> topics_;  // guarded by mutex_
};

// The result of a call; nullopt when the server did not answer (it was
// killed). An answer that is an error envelope is a test failure.
std::optional<json> answered(const fs::path& socket, std::string_view method, const json& params, Http version) {
  json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
  zorv_test::HttpResponse response = zorv_test::http_request(socket, "POST", "/rpc", request.dump(), version);
  // Status 0 is how a call without an answer shows up here. It is the expected end of a writer, so
  // it records no failure.
  if (response.status == 0) return std::nullopt;
  // With exceptions turned off, a malformed body parses to a discarded value, which is not an
  // object and so lands in the failure branch below.
  json envelope = json::parse(response.body, nullptr, false);
  if (response.status != 200 || !envelope.is_object() || !envelope.contains("result")) {
    ADD_FAILURE() << method << " " << params.dump() << ": status " << response.status << ", " << response.body;
    return std::nullopt;
  }
  return envelope["result"];
}

// One client's write loop; returns when a call goes unanswered.
class Writer {
 public:
  // The ledger and the counter are held by reference and shared between writer threads, so both
  // must outlive the writer.
  Writer(fs::path socket, Http version, std::string tag, std::string new_folder, Ledger& ledger,
         std::atomic<std::uint64_t>& numbers)
      : socket_(std::move(socket)),
        version_(version),
        tag_(std::move(tag)),
        new_folder_(std::move(new_folder)),
        ledger_(ledger),
        numbers_(numbers) {}

  void run() {
    for (std::uint64_t step = 0; step_once(step); ++step) {
    }
  }

 private:
  bool step_once(std::uint64_t step) {
    // Step 0 creates a topic, so topics_ is not empty when the modulo below divides by its size.
    // With topics from steps 0 and 5, step 7 picks index 7 % 2 = 1 and, as 7 % 5 = 2, registers
    // audio.
    if (topics_.empty() || step % 5 == 0) return create("topic", "voiceservice.create_topic");
    const std::string& sid = topics_[step % topics_.size()];
    // The counter is shared by the writers of every round, so no number is used twice. Folder
    // steps draw one too and leave it unused, which is harmless because the checks compare numbers
    // and don't need them consecutive.
    const std::uint64_t number = ++numbers_;
    switch (step % 5) {
      case 1: return save_content(sid, number);
      case 2: return register_audio(sid, number);
      case 3: return create("folder", "folder.set");
      default: return create("folder", "voiceservice.create_folder");
    }
  }

  bool create(const std::string& family, std::string_view method) {
    // folder.set sends the same object text each time, while the other calls get a fresh name: the
    // third name of writer 2 in round 1 is "r1w2-3".
    json params = method == "folder.set" ? json{{"obj", new_folder_}}
                                         : json{{"name", tag_ + "-" + std::to_string(++created_)}, {"parent_path", ""}};
    auto result = answered(socket_, method, params, version_);
    if (!result) return false;
    // The sid is either a field of a returned object or the result itself.
    std::string sid = sid_text(result->is_object() ? (*result)["sid"] : *result);
    ledger_.allocated(family, sid);
    if (family == "topic") topics_.push_back(sid);
    return true;
  }

  bool save_content(const std::string& sid, std::uint64_t number) {
    ledger_.sending_content(sid, number);
    if (!answered(socket_, "voiceservice.save_content", {{"topic_sid", sid}, {"content", "c" + std::to_string(number)}},
                  version_)) {
      return false;
    }
    ledger_.saved_content(sid, number);
    return true;
  }

  // The number makes the file name unique, so finding the name on disk proves this very call was
  // kept. Nothing is noted before sending, because the check ignores audio on disk that was never
  // answered.
  bool register_audio(const std::string& sid, std::uint64_t number) {
    std::string filename = "take" + std::to_string(number) + ".wav";
    json params = {{"topic_sid", sid}, {"filename", filename}, {"format", "wav"}, {"size", number}};
    if (!answered(socket_, "voiceservice.register_audio", params, version_)) return false;
    ledger_.registered(sid, filename);
    return true;
  }

  fs::path socket_;
  Http version_;
  std::string tag_;
  std::string new_folder_;  // object text of an empty folder
  Ledger& ledger_;
  std::atomic<std::uint64_t>& numbers_;
  std::vector<std::string> topics_;  // created by this writer, answered
  int created_ = 0;
};

// Every stored object reads, and the voice listing skipped none of them.
std::map<std::string, json> expect_every_object_reads(const fs::path& socket, const std::string& family) {
  std::vector<std::string> sids =
      listed_sids(answered(socket, family + ".list", json::object(), Http::V1).value_or(""));
  for (const std::string& sid : sids) {
    auto read = answered(socket, family + ".get", {{"sid", sid}}, Http::V1);
    EXPECT_TRUE(read && read->is_string()) << family << " " << sid;
  }
  std::map<std::string, json> records;
  const std::string all = family == "topic" ? "voiceservice.list_all_topics" : "voiceservice.list_all_folders";
  for (const json& record : answered(socket, all, json::object(), Http::V1).value_or(json::array())) {
    records[record["sid"].get<std::string>()] = record;
  }
  // Records are keyed by sid, so an object missing from the voice listing leaves fewer records
  // than listed sids.
  EXPECT_EQ(records.size(), sids.size()) << family << ": some objects do not read";
  return records;
}

void expect_answered_topic(const std::string& sid, const TopicFacts& facts, const json& topic) {
  const std::string content = topic["content"].get<std::string>();
  if (content.empty()) {
    EXPECT_EQ(facts.answered_content, 0u) << sid << " lost its answered content";
  } else {
    // Contents are "c" plus a number, so "c17" gives 17. With 8, 12 and 17 sent and 12 answered,
    // 17 passes, 8 fails as older and 9 fails as never sent.
    std::uint64_t number = std::stoull(content.substr(1));
    EXPECT_TRUE(facts.sent_contents.contains(number)) << sid << " holds content never sent: " << content;
    EXPECT_GE(number, facts.answered_content) << sid << " went back to an older content";
  }
  std::set<std::string> on_disk;
  for (const json& audio : topic["audio_files"]) on_disk.insert(audio["filename"].get<std::string>());
  for (const std::string& filename : facts.answered_audio) {
    EXPECT_TRUE(on_disk.contains(filename)) << sid << " lost the answered audio " << filename;
  }
}

// Reads the ledger without its lock, so no writer may be running. Objects on disk that the ledger
// doesn't know are accepted, since the server may have been killed between storing and answering.
void expect_consistent(const fs::path& socket, const Ledger& ledger) {
  std::map<std::string, json> topics = expect_every_object_reads(socket, "topic");
  std::map<std::string, json> folders = expect_every_object_reads(socket, "folder");
  for (const std::string& sid : ledger.folders()) EXPECT_TRUE(folders.contains(sid)) << "answered folder lost: " << sid;
  for (const auto& [sid, facts] : ledger.topics()) {
    auto topic = topics.find(sid);
    if (topic == topics.end()) {
      ADD_FAILURE() << "answered topic lost: " << sid;
      continue;
    }
    expect_answered_topic(sid, facts, topic->second);
  }
  // Sorts a copy to bring equal sids together: 3, 4, 3 becomes 3, 3, 4. Topic and folder sids are
  // in one list, so a sid shared between the two families counts as a duplicate as well.
  std::vector<std::string> allocations = ledger.allocations();
  std::sort(allocations.begin(), allocations.end());
  auto twice = std::adjacent_find(allocations.begin(), allocations.end());
  // The message operands are evaluated only when the check fails, so the end iterator is not
  // dereferenced on success.
  EXPECT_EQ(twice, allocations.end()) << "sid handed out twice: " << *twice;
}

TEST(CrashSafety, KilledMidWriteTheServerRestartsWithEveryAnsweredChange) {
  constexpr int kRounds = 4;
  constexpr int kWriters = 3;
  // Declared outside the loop so that each restart finds the data the killed server left behind.
  zorv_test::TempDir data;
  zorv_test::ServerOptions options;
  options.env = {{"ZORV_VOICE_DATA", (data.path() / "data").string()}};
  const unsigned seed = std::random_device{}();
  // The seed repeats the sleep lengths of a failed run, but not how the threads interleave.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Ledger ledger;
  std::atomic<std::uint64_t> numbers{0};
  std::string new_folder;

  // Five starts for four kills: the last round only checks what the fourth kill left, then breaks.
  // An earlier failure also ends the loop here, before more writes can blur the state.
  for (int round = 0; round <= kRounds; ++round) {
    auto started = ServerProcess::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    ServerProcess server = std::move(*started);
    expect_consistent(server.socket_path(), ledger);
    if (round == kRounds || ::testing::Test::HasFailure()) break;
    if (new_folder.empty())
      new_folder = answered(server.socket_path(), "folder.new", json::object(), Http::V1).value_or("");

    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      std::string tag = "r" + std::to_string(round) + "w" + std::to_string(w);
      // tag and w are captured by value because they change or end with each pass, while the
      // thread runs on.
      writers.emplace_back([&, tag, w] {
        Writer(server.socket_path(), w == 0 ? Http::V2 : Http::V1, tag, new_folder, ledger, numbers).run();
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(150, 900)(random)));
    // The kill must come before the join: a writer returns only once a call fails, so clearing the
    // threads first would wait on a server that keeps answering. After clear() the ledger can be
    // read without the lock.
    server.stop(SIGKILL);
    writers.clear();
  }
  // Keeps the test from passing with hardly any writes: more than three topics means some writer
  // got beyond its first one or a later round wrote too.
  EXPECT_GT(ledger.topics().size(), std::size_t{kWriters});
}

}  // namespace
