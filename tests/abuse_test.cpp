// Careless and hostile clients: floods of reset streams, request bodies that
// never end, answers that cannot be sent, connections left idle or half
// sent. Each attack runs for a bounded time against the real server, which
// must keep its memory within stated bounds and keep answering others.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "tests/support/h2_client.hpp"
#include "tests/support/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorv_test::H2Client;
using zorv_test::ServerOptions;
using zorv_test::ServerProcess;

const std::string kHealth = zorv_test::health_body();
const std::string kListAllTopics = R"({"jsonrpc":"2.0","method":"voiceservice.list_all_topics","id":1})";
constexpr std::size_t kMiB = 1024 * 1024;

// Freed memory is reused at once, so that resident memory follows what the
// server holds (the address sanitizer otherwise keeps freed blocks aside).
ServerOptions measurable(ServerOptions options = {}) {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(inherited ? inherited : "") + ":quarantine_size_mb=0";
  return options;
}

ServerProcess start(ServerOptions options = {}) {
  auto started = ServerProcess::start(std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error();
    std::abort();
  }
  return std::move(*started);
}

std::string fmt_hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// `count` topics with `content_bytes` of text each, so that list_all_topics
// has work to do and a large answer.
void add_topics(const ServerProcess& server, int count, std::size_t content_bytes) {
  const std::string content(content_bytes, 'c');
  for (int i = 0; i < count; ++i) {
    auto topic = zorv_test::rpc_call(server.socket_path(), "voiceservice.create_topic",
                                     {{"name", "t" + std::to_string(i)}, {"parent_path", ""}});
    std::string sid = zorv_test::sid_text(topic["result"]["sid"]);
    zorv_test::rpc_call(server.socket_path(), "voiceservice.save_content", {{"topic_sid", sid}, {"content", content}});
  }
}

// The slowest of `count` topic.exists calls, each on a fresh connection.
std::chrono::milliseconds slowest_quick_call(const ServerProcess& server, int count) {
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < count; ++i) {
    auto begin = std::chrono::steady_clock::now();
    auto answer = zorv_test::rpc_call(server.socket_path(), "topic.exists", {{"sid", "zz"}});
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_EQ(answer["result"], false);
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(20ms);
  }
  return slowest;
}

// A client that sends 1,100 requests and resets each at once loses its
// connection (GOAWAY with an error); the calls of its reset streams
// are dropped, and another client's quick calls keep answering meanwhile.
TEST(Abuse, ResetFloodIsCutOffAndDoesNotHoldUpOthers) {
  ServerProcess server = start();
  add_topics(server, 25, 16384);
  auto attack = std::async(std::launch::async, [&] {
    auto attacker = H2Client::connect(server.socket_path());
    for (int i = 0; i < 1100; ++i) {
      std::int32_t stream = attacker->request("POST", "/rpc", kListAllTopics);
      attacker->flush();
      attacker->reset(stream);
      attacker->flush();
    }
    attacker->pump(15s);
    return std::make_pair(attacker->closed(), attacker->goaway_error());
  });
  std::this_thread::sleep_for(100ms);
  // A few milliseconds with the address sanitizer, 0.2 s with the thread
  // sanitizer, 0.4 s with it on a machine loaded twice over; the bound
  // leaves room above that and is far below the 17 s and more that running
  // every reset stream's call before the others' takes.
  EXPECT_LT(slowest_quick_call(server, 20), 2s);
  auto [closed, goaway] = attack.get();
  EXPECT_TRUE(closed);
  ASSERT_TRUE(goaway.has_value());
  EXPECT_NE(*goaway, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(zorv_test::http_request(server.socket_path(), "GET", "/health").body, kHealth);
}

// Three connections open 100 streams each and send 2 MiB bodies that never
// end: each connection is let to fill only its share (four bodies admitted
// whole, 8 MiB) and the first 16 KiB window of its other streams before
// flow control holds it, so the server grows by far less than the 600 MiB
// sent its way.
TEST(Abuse, UnendingBodiesAreHeldWithinTheirShare) {
  ServerProcess server = start(measurable());
  std::size_t before = resident_bytes(server.pid());
  std::vector<std::unique_ptr<H2Client>> attackers;
  for (int c = 0; c < 3; ++c) {
    attackers.push_back(H2Client::connect(server.socket_path()));
    for (int s = 0; s < 100; ++s) attackers.back()->unending_upload("/rpc", 2 * kMiB);
  }
  for (int round = 0; round < 30; ++round) {
    for (auto& attacker : attackers) attacker->pump(30ms);
  }
  std::size_t grown = resident_bytes(server.pid()) - before;
  EXPECT_LT(grown, 64 * kMiB) << "grew by " << grown / kMiB << " MiB";
  EXPECT_EQ(zorv_test::http_request(server.socket_path(), "GET", "/health", {}, zorv_test::Http::V2).body, kHealth);
  for (auto& attacker : attackers) EXPECT_FALSE(attacker->closed());
}

// Other connections fill the process's cap with bodies that stop half-way
// and never end (16 of them announcing no length, against a cap of 4 MiB:
// two at a time), while they keep their connections busy with small calls:
// each body admitted is given up after the body time-out, and a large
// upload that waits in line gets its turn instead of waiting as long as
// they stay. Its wait passes the idle time-out (3 s here), which must not
// close a connection whose body waits on the service.
TEST(Abuse, LargeHttp2UploadsGetTheirTurnPastBodiesThatStall) {
  ServerOptions options;
  options.test_hooks = true;
  options.env["ZORV_TEST_SHORT_TIMEOUTS"] = "1";  // body time-out 1.5 s
  options.env["ZORV_TEST_BODY_CAP_BYTES"] = std::to_string(4 * kMiB);
  ServerProcess server = start(std::move(options));
  std::vector<std::unique_ptr<H2Client>> attackers;
  for (int c = 0; c < 4; ++c) {
    attackers.push_back(H2Client::connect(server.socket_path()));
    for (int s = 0; s < 4; ++s) attackers.back()->unending_upload("/rpc", kMiB);
  }
  auto attack = [&] {
    for (auto& attacker : attackers) {
      attacker->request("POST", "/rpc", R"({"jsonrpc":"2.0","method":"topic.exists","id":1,"params":{"sid":"zz"}})");
      attacker->pump(20ms);
    }
  };
  for (int round = 0; round < 5; ++round) attack();
  std::string body = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  body.resize(kMiB, ' ');
  auto victim = H2Client::connect(server.socket_path());
  std::int32_t upload = victim->request("POST", "/rpc", body);
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!victim->closed() && !victim->answer(upload).closed && std::chrono::steady_clock::now() < give_up) {
    victim->pump(100ms, [&] { return victim->answer(upload).closed; });
    attack();
  }
  EXPECT_EQ(victim->answer(upload).status, 200);
  EXPECT_EQ(victim->answer(upload).body, R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})");
}

// More large HTTP/1.1 bodies at once than the process may hold (12 of
// 2 MiB against a cap of 8 MiB): bodies are admitted whole, so the later
// ones wait for the earlier ones instead of all stalling half-read until
// their time-out, and every call is answered.
TEST(Abuse, Http1BodiesBeyondTheProcessCapWaitTheirTurn) {
  ServerOptions options;
  options.test_hooks = true;
  options.env["ZORV_TEST_BODY_CAP_BYTES"] = std::to_string(8 * kMiB);
  ServerProcess server = start(std::move(options));
  std::string body = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  body.resize(2 * kMiB, ' ');  // white space is quick to read
  std::vector<std::future<zorv_test::HttpResponse>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return zorv_test::http_request(server.socket_path(), "POST", "/rpc", body, zorv_test::Http::V1);
    }));
  }
  for (auto& call : calls) {
    auto answer = call.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})");
  }
}

// A body that waits for room leaves the line when its client hangs up:
// with one body stalled half-read and holding most of the cap, a large body
// waits in line and a small one behind it; once the large body's client
// closes, the small call is answered while the stalled body still holds
// its room (its connection open, its body time-out far off).
TEST(Abuse, Http1BodiesWhoseClientsHangUpLeaveTheLine) {
  ServerOptions options;
  options.test_hooks = true;
  options.env["ZORV_TEST_BODY_CAP_BYTES"] = std::to_string(3 * kMiB);
  ServerProcess server = start(std::move(options));
  auto open_body = [&](std::size_t length) {
    core::UniqueFd fd = zorv_test::connect_to(server.socket_path());
    EXPECT_TRUE(fd);
    EXPECT_TRUE(zorv_test::send_all(fd.get(), "POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(length) +
                                                  "\r\n\r\n" + std::string(1000, ' ')));
    return fd;
  };
  core::UniqueFd stalled = open_body(2 * kMiB);
  std::this_thread::sleep_for(200ms);  // admitted, and read as far as it goes
  core::UniqueFd leaving = open_body(2 * kMiB);
  std::this_thread::sleep_for(200ms);  // in line
  std::string call = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  auto small = std::async(std::launch::async, [&] {
    return zorv_test::raw_exchange(server.socket_path(), "POST /rpc HTTP/1.1\r\nContent-Length: " +
                                                             std::to_string(call.size()) + "\r\n\r\n" + call);
  });
  std::this_thread::sleep_for(200ms);  // in line behind the large body
  leaving.reset();
  std::string answer = small.get();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  pollfd state{stalled.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&state, 1, 0), 0) << "the stalled body's connection was closed first";
}

// One h2c client sends 100 bodies at once that announce no length (each
// reserved at the largest size until it ends, 50 times the process's cap
// together), then 100 that announce none and never end, and stops
// reading. Every body's reservation ends with it and the client's share
// bounds the rest, so the bodies of other clients are still admitted and
// answered: an HTTP/1.1 chunked body, one sent after "100 Continue", and
// an h2c body larger than its first window.
TEST(Abuse, BodiesWithoutLengthLeaveRoomForOthers) {
  ServerProcess server = start();
  const std::string call = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  const std::string reply = R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})";
  auto attacker = H2Client::connect(server.socket_path());
  std::vector<std::int32_t> burst;
  for (int i = 0; i < 100; ++i) burst.push_back(attacker->post_without_length("/rpc", call));
  auto all_answered = [&] {
    return std::ranges::all_of(burst, [&](std::int32_t id) { return attacker->answer(id).closed; });
  };
  attacker->pump(20s, all_answered);
  ASSERT_TRUE(all_answered());
  for (std::int32_t id : burst) EXPECT_EQ(attacker->answer(id).body, reply);
  for (int i = 0; i < 100; ++i) attacker->unending_upload("/rpc", 1000);
  attacker->pump(300ms, {}, false);

  std::string chunked = zorv_test::raw_exchange(server.socket_path(),
                                                "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                    fmt_hex(call.size()) + "\r\n" + call + "\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200 OK\r\n")) << chunked;
  EXPECT_NE(chunked.find(reply), std::string::npos);
  std::string continued = zorv_test::raw_exchange(
      server.socket_path(), "POST /rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                                std::to_string(call.size()) + "\r\n\r\n" + call);
  EXPECT_TRUE(continued.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << continued;
  EXPECT_NE(continued.find(reply), std::string::npos);
  std::string large = call;
  large.resize(20 * 1024, ' ');
  auto other = H2Client::connect(server.socket_path());
  std::int32_t upload = other->request("POST", "/rpc", large);
  other->pump(10s, [&] { return other->answer(upload).closed; });
  EXPECT_EQ(other->answer(upload).status, 200);
  EXPECT_EQ(other->answer(upload).body, reply);
}

// A client that opens no window (SETTINGS_INITIAL_WINDOW_SIZE 0) and asks
// for list_all_topics on 256 streams: the server renders only as many
// answers as one connection may have waiting, not all 256.
TEST(Abuse, AnswersThatCannotBeSentAreNotAllRendered) {
  ServerProcess server = start(measurable());
  add_topics(server, 25, 16384);  // an answer of about 400 KiB
  std::size_t before = resident_bytes(server.pid());
  auto attacker = H2Client::connect(server.socket_path(), 0);
  std::vector<std::int32_t> streams;
  for (int i = 0; i < 256; ++i) streams.push_back(attacker->request("POST", "/rpc", kListAllTopics));
  attacker->pump(3s);
  std::size_t grown = resident_bytes(server.pid()) - before;
  EXPECT_LT(grown, 48 * kMiB) << "grew by " << grown / kMiB << " MiB";
  int answered = 0;
  for (std::int32_t stream : streams) answered += attacker->answer(stream).status == 200;
  EXPECT_LT(answered, 64);  // headers of the answers rendered so far
  EXPECT_EQ(zorv_test::rpc_call(server.socket_path(), "topic.exists", {{"sid", "zz"}})["result"], false);
}

// A client that opens no window and keeps sending calls, so that it is
// never idle, takes none of its answers: it is closed once they have waited
// the idle time-out (3 s here), and not before.
TEST(Abuse, ClientsThatTakeNoAnswersAreClosed) {
  ServerOptions options;
  options.test_hooks = true;
  options.env["ZORV_TEST_SHORT_TIMEOUTS"] = "1";
  ServerProcess server = start(std::move(options));
  auto attacker = H2Client::connect(server.socket_path(), 0);
  auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - begin; };
  while (!attacker->closed() && elapsed() < 15s) {
    attacker->request("POST", "/rpc", R"({"jsonrpc":"2.0","method":"rpc.health","id":1})");
    attacker->pump(300ms);
  }
  EXPECT_TRUE(attacker->closed());
  EXPECT_GE(elapsed(), 3s);
}

// HTTP/1.1 clients that send a call and hang up before it starts have it
// dropped: with every call held a second on the pool, 48 clients (more
// than the pool has threads) each ask for a topic and leave while the
// first calls run, and not all 48 topics are made. A client that shut only its sending side
// still gets its answer.
TEST(Abuse, Http1CallsOfClientsThatHangUpAreDropped) {
  ServerOptions options;
  options.test_hooks = true;
  options.env["ZORV_TEST_RPC_DELAY_MS"] = "1000";
  ServerProcess server = start(std::move(options));
  std::vector<core::UniqueFd> clients;
  for (int i = 0; i < 48; ++i) {
    std::string body = R"({"jsonrpc":"2.0","method":"voiceservice.create_topic","id":1,"params":{"name":"left)" +
                       std::to_string(i) + R"(","parent_path":""}})";
    core::UniqueFd fd = zorv_test::connect_to(server.socket_path());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(zorv_test::send_all(
        fd.get(), "POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    clients.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(200ms);  // the server has read every call
  clients.clear();
  std::string exists = R"({"jsonrpc":"2.0","method":"topic.exists","id":1,"params":{"sid":"zz"}})";
  std::string half_closed = zorv_test::raw_exchange(
      server.socket_path(),
      "POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(exists.size()) + "\r\n\r\n" + exists);
  EXPECT_NE(half_closed.find(R"("result":false)"), std::string::npos) << half_closed;
  auto listed = zorv_test::rpc_call(server.socket_path(), "voiceservice.list_all_topics", nlohmann::json::object());
  ASSERT_TRUE(listed["result"].is_array()) << listed;
  EXPECT_LT(listed["result"].size(), 48u);
}

}  // namespace
