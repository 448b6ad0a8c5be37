// Time-outs, on the test build of the service whose time-outs are short
// (header and body 1.5 s, idle 3 s): what stalls is closed, what works or
// waits on a running call is not.

#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "tests/support/h2_client.hpp"
#include "tests/support/server.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zorv_test::ServerOptions;
using zorv_test::ServerProcess;

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

ServerProcess start_short(ServerOptions options = {}) {
  options.test_hooks = true;
  options.env["ZORV_TEST_SHORT_TIMEOUTS"] = "1";
  auto started = ServerProcess::start(std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error();
    std::abort();
  }
  return std::move(*started);
}

// Everything the server sends within `time`, and whether it closed the
// connection by then.
struct Received {
  std::string bytes;
  bool closed = false;
};

Received receive_for(int fd, std::chrono::milliseconds time) {
  Received received;
  auto deadline = std::chrono::steady_clock::now() + time;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      received.closed = true;
      break;
    }
    received.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

struct Stall {
  std::string name;
  std::string sent;                   // the bytes sent, then nothing more
  std::chrono::milliseconds open_at;  // still open this long after
};

// An HTTP/2 frame written by hand.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string frame = {static_cast<char>(payload.size() >> 16 & 0xff),
                       static_cast<char>(payload.size() >> 8 & 0xff),
                       static_cast<char>(payload.size() & 0xff),
                       static_cast<char>(type),
                       static_cast<char>(flags),
                       static_cast<char>(stream >> 24 & 0x7f),
                       static_cast<char>(stream >> 16 & 0xff),
                       static_cast<char>(stream >> 8 & 0xff),
                       static_cast<char>(stream & 0xff)};
  return frame + std::string(payload);
}

// The client preface, its SETTINGS and the HEADERS frame of a POST /rpc
// without END_HEADERS: the header block stays open. The block holds
// :method POST and :scheme http from the static table, :path and
// :authority as literals without indexing.
std::string open_header_block() {
  const std::string post_rpc = std::string{'\x83', '\x86', '\x04', '\x04'} + "/rpc" + std::string{'\x01', '\x01'} + "x";
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, "") + h2_frame(1, 0, 1, post_rpc);
}

// A connection that sends nothing is idle (3 s), one that stops within a
// header or a body is cut after the header or body time-out (1.5 s), and
// so is an h2c connection that leaves a header block open. Each is still
// open a while before its time-out and closed, unanswered, soon after it.
TEST(TimeOuts, CloseStalledConnections) {
  ServerProcess server = start_short();
  const Stall stalls[] = {
      {"nothing sent", "", 2000ms},
      {"header cut short", "GET /health HTTP/1.1\r\nHo", 1000ms},
      {"preface cut short", "PRI * HTTP/2.0\r\n", 1000ms},
      {"body cut short", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"", 1000ms},
      {"header block left open", open_header_block(), 1000ms},
  };
  std::vector<std::future<void>> running;
  for (const Stall& stall : stalls) {
    running.push_back(std::async(std::launch::async, [&server, &stall] {
      SCOPED_TRACE(stall.name);
      core::UniqueFd fd = zorv_test::connect_to(server.socket_path());
      ASSERT_TRUE(fd);
      ASSERT_TRUE(zorv_test::send_all(fd.get(), stall.sent));
      EXPECT_FALSE(receive_for(fd.get(), stall.open_at).closed);
      Received later = receive_for(fd.get(), 6000ms);
      EXPECT_TRUE(later.closed);
      EXPECT_EQ(later.bytes, "");
    }));
  }
  for (auto& done : running) done.get();
}

// A keep-alive connection idle for less than the idle time-out is served
// again; an HTTP/2 connection left idle is sent GOAWAY (no error) and
// closed.
TEST(TimeOuts, KeepWorkingConnectionsAndSendGoawayToIdleHttp2) {
  ServerProcess server = start_short();
  auto h2 = std::async(std::launch::async, [&server] {
    auto client = zorv_test::H2Client::connect(server.socket_path());
    client->pump(8s);
    EXPECT_TRUE(client->closed());
    ASSERT_TRUE(client->goaway_error().has_value());
    EXPECT_EQ(*client->goaway_error(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  });
  core::UniqueFd fd = zorv_test::connect_to(server.socket_path());
  ASSERT_TRUE(fd);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(zorv_test::send_all(fd.get(), kHealthRequest));
    Received answer = receive_for(fd.get(), 2000ms);  // idle 2 s between requests
    EXPECT_FALSE(answer.closed);
    EXPECT_THAT(answer.bytes, HasSubstr("200 OK"));
  }
  h2.get();
}

// h2c bodies that the client may finish but does not (each announces
// 16,384 bytes, its whole first window, and sends 16,383) are counted from
// their first byte: beyond the process's bound on bodies not yet admitted
// (1 MiB here) a stream is refused at once, and those taken in are reset
// after the body time-out, while the connection stays and others are
// served.
TEST(TimeOuts, ResetHttp2BodiesThatStopWithinTheirWindow) {
  ServerProcess server = start_short({{{"ZORV_TEST_BODY_CAP_BYTES", std::to_string(1024 * 1024)}}});
  auto client = zorv_test::H2Client::connect(server.socket_path());
  std::vector<std::int32_t> streams;
  for (int i = 0; i < 100; ++i) streams.push_back(client->partial_upload("/rpc", 16384, 16383));
  client->pump(700ms);  // well within the body time-out: only refusals so far
  for (std::int32_t id : streams) {
    const auto& answer = client->answer(id);
    if (answer.closed) {
      EXPECT_EQ(answer.error_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
    }
  }
  auto all_closed = [&] {
    return std::ranges::all_of(streams, [&](std::int32_t id) { return client->answer(id).closed; });
  };
  client->pump(10s, all_closed);
  ASSERT_TRUE(all_closed());
  int refused = 0, reset = 0;
  for (std::int32_t id : streams) {
    std::uint32_t code = client->answer(id).error_code;
    refused += code == NGHTTP2_REFUSED_STREAM;
    reset += code == NGHTTP2_CANCEL;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(reset, 0);
  EXPECT_EQ(refused + reset, 100);
  EXPECT_FALSE(client->closed());  // streams are reset, not the connection
  EXPECT_EQ(zorv_test::http_request(server.socket_path(), "GET", "/health", {}, zorv_test::Http::V2).status, 200);
}

// A call that runs longer than every time-out is answered, over HTTP/1.1
// and HTTP/2.
TEST(TimeOuts, NeverCutOffARunningCall) {
  ServerProcess server = start_short({{{"ZORV_TEST_RPC_DELAY_MS", "4500"}}});
  for (auto version : {zorv_test::Http::V1, zorv_test::Http::V2}) {
    auto answer = zorv_test::rpc_call(server.socket_path(), "rpc.health", nlohmann::json::object(), version);
    EXPECT_EQ(answer["result"]["status"], "ok");
  }
}

}  // namespace
