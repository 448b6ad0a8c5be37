// Many clients at once against one server: HTTP/1.1 and h2c callers that
// create, change, list and delete records, sids allocated through both
// stores, many streams on one h2c connection, transforms against the fake
// provider, retry warnings logged from many threads, and the health probe
// while transforms hang. ./dev test runs these against a ThreadSanitizer
// build as well; every test ends by stopping the server and checking that
// it exited cleanly without a sanitizer report.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using zorv_test::FakeProvider;
using zorv_test::FakeReply;
using zorv_test::Http;
using zorv_test::listed_sids;
using zorv_test::ServerProcess;
using zorv_test::sid_text;

const std::string kHealth = zorv_test::health_body();

std::size_t count_lines_with(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

Http transport_of(int index) { return index % 2 == 0 ? Http::V1 : Http::V2; }

// Runs body(0) … body(count - 1) on threads of their own and joins them all.
void run_in_threads(int count, const std::function<void(int)>& body) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
}

// HTTP/2 frames written and read by hand, for a connection that carries
// many streams at once (common clients open one connection per transfer).
namespace h2 {

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7;
constexpr std::uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t length = payload.size();
  std::string out = {static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8 & 0xff),
                     static_cast<char>(length & 0xff),
                     static_cast<char>(type),
                     static_cast<char>(flags),
                     static_cast<char>(stream >> 24 & 0x7f),
                     static_cast<char>(stream >> 16 & 0xff),
                     static_cast<char>(stream >> 8 & 0xff),
                     static_cast<char>(stream & 0xff)};
  return out + std::string(payload);
}

// HPACK block of "POST /rpc": :method POST and :scheme http from the static
// table, :path and :authority as literals without indexing.
std::string post_rpc_block() {
  return std::string{'\x83', '\x86', '\x04', '\x04'} + "/rpc" + std::string{'\x01', '\x01'} + "x";
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Reads whole frames from a connection; nullopt once it closes or after 30 s.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  std::optional<Frame> next() {
    while (buffer_.size() < 9 || buffer_.size() < 9 + length()) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 30'000) <= 0) return std::nullopt;
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
    Frame frame{byte(3), byte(4), (byte(5) & 0x7fu) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8),
                buffer_.substr(9, length())};
    buffer_.erase(0, 9 + length());
    return frame;
  }

 private:
  std::size_t length() const {
    auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<std::uint8_t>(buffer_[i])); };
    return byte(0) << 16 | byte(1) << 8 | byte(2);
  }

  int fd_;
  std::string buffer_;
};

}  // namespace h2

class Concurrency : public ::testing::Test {
 protected:
  // The server, pointed at the fake provider as its only AI provider.
  void SetUp() override {
    auto started = ServerProcess::start(zorv_test::only_provider(fake_));
    ASSERT_TRUE(started.has_value()) << started.error();
    server_.emplace(std::move(*started));
  }

  // An orderly stop, and no sanitizer report from the server on the way.
  void TearDown() override {
    if (!server_) return;
    stop_server();
  }

  void stop_server() {
    int status = server_->stop(SIGTERM);
    std::string errors = server_->stderr_text();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "; stderr:\n" << errors;
    EXPECT_THAT(errors, Not(HasSubstr("ThreadSanitizer")));
    EXPECT_THAT(errors, Not(HasSubstr("AddressSanitizer")));
    EXPECT_THAT(errors, Not(HasSubstr("runtime error:")));
  }

  // The envelope of a call; safe from any thread.
  json call(std::string_view method, const json& params = json::object(), Http version = Http::V1) {
    return zorv_test::rpc_call(server_->socket_path(), method, params, version);
  }
  // The result of a call that must succeed; null after a recorded failure.
  json result(std::string_view method, const json& params = json::object(), Http version = Http::V1) {
    json envelope = call(method, params, version);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << params.dump() << ": " << envelope.dump();
    return envelope.value("result", json());
  }

  // A new top-level topic holding `content`; its sid.
  std::string topic_with(const std::string& name, const std::string& content) {
    std::string sid = sid_text(result("voiceservice.create_topic", {{"name", name}, {"parent_path", ""}})["sid"]);
    result("voiceservice.save_content", {{"topic_sid", sid}, {"content", content}});
    return sid;
  }

  FakeProvider fake_;
  std::optional<ServerProcess> server_;
};

// One client's work: a folder of its own, topics created, changed, listed
// and some deleted in it, then the folder renamed with what is left.
// Returns the sids of the topics it kept.
std::vector<std::string> work_in_own_folder(int client, int rounds,
                                            const std::function<json(std::string_view, const json&)>& result) {
  const std::string folder = "f" + std::to_string(client);
  const std::string folder_sid =
      sid_text(result("voiceservice.create_folder", {{"name", folder}, {"parent_path", ""}})["sid"]);
  std::vector<std::string> kept;
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = std::to_string(client) + "-" + std::to_string(round);
    const std::string sid =
        sid_text(result("voiceservice.create_topic", {{"name", "t" + tag}, {"parent_path", folder}})["sid"]);
    EXPECT_EQ(result("voiceservice.save_content", {{"topic_sid", sid}, {"content", "text " + tag}})["content"],
              "text " + tag);
    EXPECT_EQ(result("voiceservice.rename_topic", {{"topic_sid", sid}, {"new_name", "r" + tag}})["name"], "r" + tag);
    json audio = {{"topic_sid", sid}, {"filename", "take.wav"}, {"format", "wav"}, {"size", round}};
    EXPECT_EQ(result("voiceservice.register_audio", audio)["audio_files"].size(), 1u);
    // Objects are replaced by rename, so a listing never misses one that is being rewritten.
    json topics = result("voiceservice.list_all_topics", json::object());
    EXPECT_TRUE(std::any_of(topics.begin(), topics.end(), [&](const json& t) { return t["sid"] == sid; })) << tag;
    json folders = result("voiceservice.list_all_folders", json::object());
    EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [&](const json& f) { return f["sid"] == folder_sid; }));
    if (round % 2 == 1) {
      EXPECT_EQ(result("voiceservice.delete_topic", {{"topic_sid", sid}}), json(true));
    } else {
      kept.push_back(sid);
    }
  }
  EXPECT_EQ(result("voiceservice.rename_folder",
                   {{"folder_sid", folder_sid}, {"new_name", "g" + std::to_string(client)}})["name"],
            "g" + std::to_string(client));
  return kept;
}

TEST_F(Concurrency, ClientsCreateChangeListAndDeleteTopicsAndFoldersAtOnce) {
  constexpr int kClients = 8;
  constexpr int kRounds = 6;
  std::vector<std::vector<std::string>> kept(kClients);
  run_in_threads(kClients, [&](int client) {
    auto result_over = [&](std::string_view method, const json& params) {
      return result(method, params, transport_of(client));
    };
    kept[client] = work_in_own_folder(client, kRounds, result_over);
  });

  std::map<std::string, json> topics;
  for (const json& topic : result("voiceservice.list_all_topics")) topics[topic["sid"].get<std::string>()] = topic;
  std::size_t expected_count = 0;
  for (int client = 0; client < kClients; ++client) {
    for (const std::string& sid : kept[client]) {
      ++expected_count;
      ASSERT_TRUE(topics.contains(sid)) << sid;
      const json& topic = topics[sid];
      EXPECT_EQ(topic["parent_path"], "g" + std::to_string(client)) << topic.dump();
      EXPECT_EQ(topic["name"].get<std::string>().substr(0, 1), "r") << topic.dump();
      EXPECT_EQ(topic["audio_files"].size(), 1u) << topic.dump();
    }
  }
  EXPECT_EQ(topics.size(), expected_count);
  std::set<std::string> folder_names;
  for (const json& folder : result("voiceservice.list_all_folders"))
    folder_names.insert(folder["name"].get<std::string>());
  std::set<std::string> expected_names;
  for (int client = 0; client < kClients; ++client) expected_names.insert("g" + std::to_string(client));
  EXPECT_EQ(folder_names, expected_names);
}

// Sids come from one counter shared by the folder and the topic store; the
// generic set and the voice create methods all draw from it at once.
TEST_F(Concurrency, SidsAreNeverHandedOutTwiceAcrossBothStores) {
  constexpr int kClients = 8;
  constexpr int kPerClient = 12;
  const json new_folder = result("folder.new");
  const json new_topic = result("topic.new");
  ASSERT_TRUE(new_folder.is_string() && new_topic.is_string());
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> allocated;  // (family, sid); guarded by mutex
  run_in_threads(kClients, [&](int client) {
    const Http version = transport_of(client);
    for (int i = 0; i < kPerClient; ++i) {
      const std::string name = "n" + std::to_string(client) + "-" + std::to_string(i);
      std::pair<std::string, std::string> made;
      switch (i % 4) {
        case 0: made = {"folder", sid_text(result("folder.set", {{"obj", new_folder}}, version))}; break;
        case 1: made = {"topic", sid_text(result("topic.set", {{"obj", new_topic}}, version))}; break;
        case 2:
          made = {"topic",
                  sid_text(result("voiceservice.create_topic", {{"name", name}, {"parent_path", ""}}, version)["sid"])};
          break;
        default:
          made = {"folder", sid_text(result("voiceservice.create_folder", {{"name", name}, {"parent_path", ""}},
                                            version)["sid"])};
      }
      std::lock_guard lock(mutex);
      allocated.push_back(std::move(made));
    }
  });

  ASSERT_EQ(allocated.size(), std::size_t{kClients * kPerClient});
  std::set<std::string> distinct;
  for (const auto& [family, sid] : allocated) {
    EXPECT_TRUE(distinct.insert(sid).second) << "sid handed out twice: " << sid;
    json read = call(family + ".get", {{"sid", sid}});
    EXPECT_TRUE(read.contains("result") && read["result"].is_string()) << family << " " << sid << ": " << read.dump();
  }
  for (const std::string family : {"folder", "topic"}) {
    const std::vector<std::string> lines = listed_sids(result(family + ".list"));
    const std::set<std::string> on_list(lines.begin(), lines.end());
    std::set<std::string> expected;
    for (const auto& [made_family, sid] : allocated) {
      if (made_family == family) expected.insert(sid);
    }
    EXPECT_EQ(on_list, expected) << family;
  }
}

// Responses of one h2c connection are completed by many pool threads at
// once and handed back to the connection's own strand.
TEST_F(Concurrency, ManyStreamsOnOneH2cConnectionGetTheirOwnAnswers) {
  constexpr std::uint32_t kStreams = 40;
  core::UniqueFd connection = zorv_test::connect_to(server_->socket_path());
  ASSERT_TRUE(connection);
  std::string requests = h2::kPreface + h2::frame(h2::kSettings, 0, 0, "");
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    json params = {{"name", "s" + std::to_string(i)}, {"parent_path", "streams"}};
    json call = {{"jsonrpc", "2.0"}, {"method", "voiceservice.create_topic"}, {"params", params}, {"id", i}};
    requests += h2::frame(h2::kHeaders, h2::kEndHeaders, 2 * i + 1, h2::post_rpc_block());
    requests += h2::frame(h2::kData, h2::kEndStream, 2 * i + 1, call.dump());
  }
  ASSERT_TRUE(zorv_test::send_all(connection.get(), requests));

  std::map<std::uint32_t, std::string> bodies;
  std::set<std::uint32_t> ended;
  h2::FrameReader reader(connection.get());
  while (ended.size() < kStreams) {
    std::optional<h2::Frame> frame = reader.next();
    ASSERT_TRUE(frame.has_value()) << "the connection ended after " << ended.size() << " answers";
    ASSERT_NE(frame->type, h2::kGoaway);
    ASSERT_NE(frame->type, h2::kRstStream) << "stream " << frame->stream;
    if (frame->type == h2::kSettings && (frame->flags & h2::kAck) == 0) {
      ASSERT_TRUE(zorv_test::send_all(connection.get(), h2::frame(h2::kSettings, h2::kAck, 0, "")));
    }
    if (frame->type == h2::kData) bodies[frame->stream] += frame->payload;
    bool request_frame = frame->type == h2::kData || frame->type == h2::kHeaders;
    if (request_frame && (frame->flags & h2::kEndStream) != 0) ended.insert(frame->stream);
  }
  std::set<std::string> sids;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    json reply = json::parse(bodies[2 * i + 1], nullptr, false);
    EXPECT_EQ(reply["id"], i) << bodies[2 * i + 1];
    EXPECT_EQ(reply["result"]["name"], "s" + std::to_string(i)) << bodies[2 * i + 1];
    sids.insert(sid_text(reply["result"]["sid"]));
  }
  EXPECT_EQ(sids.size(), std::size_t{kStreams});
}

TEST_F(Concurrency, TransformsRunAtOnceAgainstTheProvider) {
  constexpr int kTopics = 8;
  FakeReply slow = FakeProvider::completion("- rewritten");
  slow.delay = std::chrono::milliseconds(300);
  fake_.set_default(slow);
  std::vector<std::string> sids;
  for (int i = 0; i < kTopics; ++i)
    sids.push_back(topic_with("topic" + std::to_string(i), "note " + std::to_string(i)));

  run_in_threads(kTopics, [&](int i) {
    json topic =
        result("voiceservice.transform_content", {{"topic_sid", sids[i]}, {"style", "summary"}}, transport_of(i));
    EXPECT_EQ(topic["content"], "note " + std::to_string(i));
    ASSERT_EQ(topic["transforms"].size(), 1u) << topic.dump();
    EXPECT_EQ(topic["transforms"][0]["size"], 11);
  });
  for (const std::string& sid : sids) {
    EXPECT_EQ(read_file(server_->data_dir() / "transforms" / sid / "summary.md"), "- rewritten") << sid;
  }
  EXPECT_EQ(fake_.requests().size(), std::size_t{kTopics});
}

// Every failed attempt and every wait is a warning, written whole as one
// line on the console and in the log file, whichever worker wrote it.
TEST_F(Concurrency, RetryWarningsFromManyThreadsReachTheLogWhole) {
  constexpr int kCalls = 6;
  fake_.set_default({.status = 500, .body = R"({"error":{"message":"upstream down"}})"});
  std::vector<std::string> sids;
  for (int i = 0; i < kCalls; ++i) sids.push_back(topic_with("topic" + std::to_string(i), "note"));

  run_in_threads(kCalls, [&](int i) {
    json reply = call("voiceservice.transform_content", {{"topic_sid", sids[i]}, {"style", "email"}}, transport_of(i));
    EXPECT_EQ(reply["error"]["message"],
              "Internal error: Transform failed: All providers failed: "
              "[(OpenRouter, \"API error from OpenRouter: upstream down\")]")
        << reply.dump();
  });
  EXPECT_EQ(fake_.requests().size(), std::size_t{3 * kCalls});
  stop_server();  // the log file is complete once the writer has shut down

  std::string console = server_->stderr_text();
  std::string file;
  for (const auto& entry : fs::recursive_directory_iterator(server_->home() / "zorv" / "var" / "logs")) {
    if (entry.is_regular_file()) file += read_file(entry.path());
  }
  for (const std::string* text : {&console, &file}) {
    EXPECT_EQ(count_lines_with(*text, "Transform retry 2/3 after 500ms\n"), std::size_t{kCalls}) << *text;
    EXPECT_EQ(count_lines_with(*text, "Transform retry 3/3 after 1s\n"), std::size_t{kCalls}) << *text;
    EXPECT_EQ(count_lines_with(*text,
                               "Transform failed: All providers failed: "
                               "[(OpenRouter, \"API error from OpenRouter: upstream down\")]\n"),
              std::size_t{3 * kCalls})
        << *text;
  }
  server_.reset();
}

// Calls run on the blocking pool, so transforms waiting on their provider
// leave the probe and quick calls free.
TEST_F(Concurrency, HealthAnswersWhileSlowTransformsHang) {
  constexpr int kHanging = 8;
  FakeReply hanging = FakeProvider::completion("late");
  hanging.delay = std::chrono::seconds(5);
  fake_.set_default(hanging);
  std::vector<std::string> sids;
  for (int i = 0; i < kHanging; ++i) sids.push_back(topic_with("topic" + std::to_string(i), "note"));

  std::vector<std::jthread> transforms;
  for (int i = 0; i < kHanging; ++i) {
    transforms.emplace_back([&, i] {
      json topic =
          result("voiceservice.transform_content", {{"topic_sid", sids[i]}, {"style", "story"}}, transport_of(i));
      EXPECT_EQ(topic["transforms"].size(), 1u) << topic.dump();
    });
  }
  auto waiting_since = std::chrono::steady_clock::now();
  while (fake_.requests().size() < kHanging &&
         std::chrono::steady_clock::now() - waiting_since < std::chrono::seconds(4)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(fake_.requests().size(), std::size_t{kHanging}) << "the transforms did not all reach the provider";

  for (Http version : {Http::V1, Http::V2}) {
    auto start = std::chrono::steady_clock::now();
    auto health = zorv_test::http_request(server_->socket_path(), "GET", "/health", {}, version);
    json listed = call("voiceservice.list_all_topics", json::object(), version);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, kHealth);
    EXPECT_EQ(listed["result"].size(), std::size_t{kHanging});
    EXPECT_LT(elapsed, std::chrono::seconds(2));
  }
  transforms.clear();  // joins: every transform completes once its provider answers
}

}  // namespace
