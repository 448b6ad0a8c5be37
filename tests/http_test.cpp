// The HTTP surface of the running server: routes, rejections and framing,
// the same over HTTP/1.1 and h2c.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/version.hpp"
#include "tests/support/h2_client.hpp"
#include "tests/support/server.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zorv_test::Http;
using zorv_test::ServerProcess;

// Two MiB. A body of 2,097,152 bytes is still read, and one of 2,097,153 is refused with 413.
constexpr std::size_t kBodyLimit = 2'097'152;
const std::string kHealth = zorv_test::health_body();
const std::string kRpcHealth = R"({"jsonrpc":"2.0","method":"rpc.health","id":7})";
// Replies are compared byte for byte, so key order counts: "id" stands before "jsonrpc" here,
// although the request sends them the other way round.
const std::string kRpcHealthReply = R"({"id":7,"jsonrpc":"2.0","result":{"status":"ok"}})";
// The three escaped bytes are an em dash in UTF-8. The space after them has to stay: a hex escape
// takes in whatever hex digits follow it directly. The version comes from the core constant, so a
// version change needs no edit here.
const std::string kDescriptor =
    "{\"description\":\"Zorv Voice Server \xE2\x80\x94 JSON-RPC 2.0 voice transcription "
    "service\",\"name\":\"zorv_voice\","
    "\"protocol\":\"openrpc\",\"socket\":\"rpc\",\"title\":\"Zorv Voice Server\",\"version\":\"" +
    std::string(core::kVersion) + "\"}";

// Chunk sizes go on the wire in hexadecimal without a prefix: the 46 bytes of kRpcHealth become
// "2e".
std::string fmt_hex(std::size_t value) {
  // A 64-bit size takes at most 16 hex digits and the terminator, so the text cannot be cut off.
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// One server for each suite: these routes keep no state.
class ServerSuite : public zorv_test::SuiteServer<> {
 protected:
  // The caller supplies the whole framing: the blank line after the header fields, and a
  // Content-Length or chunk sizes that match the body.
  static std::string raw(std::string_view bytes) { return zorv_test::raw_exchange(server_->socket_path(), bytes); }
};

// Each case runs over HTTP/1.1 and over h2c with prior knowledge.
class HttpTest : public ServerSuite, public ::testing::WithParamInterface<Http> {
 protected:
  // GetParam() picks the transport, so an expectation written once with this helper must hold for
  // both protocols.
  static zorv_test::HttpResponse request(std::string_view method, std::string_view target, std::string_view body = {}) {
    return zorv_test::http_request(server_->socket_path(), method, target, body, GetParam());
  }
};

struct RouteCase {
  std::string method;
  std::string target;
  std::string body;
  long status;
  // Without a value here or in `allow`, the header must be absent from the response; it does not
  // mean that the header goes unchecked.
  std::optional<std::string> content_type;
  std::optional<std::string> allow;
  std::string response_body;
};

// Routing works in two steps that the table tells apart: a path no route has gives 404 without an
// Allow header, while a known path with the wrong method gives 405 and names the methods it takes.
// The query string plays no part in the match, but a trailing slash does: /health?probe=1 is found
// and /health/ is not.
TEST_P(HttpTest, AnswersEachRouteByExactPathAndMethod) {
  const RouteCase cases[] = {
      {"GET", "/health", "", 200, "application/json", std::nullopt, kHealth},
      {"GET", "/health?probe=1", "", 200, "application/json", std::nullopt, kHealth},
      {"GET", "/.well-known/zorvservice.json", "", 200, "application/json", std::nullopt, kDescriptor},
      {"POST", "/rpc", kRpcHealth, 200, "application/json", std::nullopt, kRpcHealthReply},
      {"POST", "/rpc?trace=1", kRpcHealth, 200, "application/json", std::nullopt, kRpcHealthReply},
      {"GET", "/health/", "", 404, std::nullopt, std::nullopt, ""},
      {"POST", "/ctx/domain/rpc", kRpcHealth, 404, std::nullopt, std::nullopt, ""},
      {"GET", "/", "", 404, std::nullopt, std::nullopt, ""},
      {"GET", "/rpc", "", 405, std::nullopt, "POST", ""},
      {"PUT", "/rpc", kRpcHealth, 405, std::nullopt, "POST", ""},
      {"POST", "/health", "{}", 405, std::nullopt, "GET, HEAD", ""},
      {"DELETE", "/openrpc.json", "", 405, std::nullopt, "GET, HEAD", ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto response = request(c.method, c.target, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.response_body);
    // Uses find, since operator[] would insert an empty value and make a missing header look like
    // an empty one. Names are looked up in lower case, the form HTTP/2 requires on the wire.
    auto header = [&](const std::string& name) -> std::optional<std::string> {
      auto found = response.headers.find(name);
      if (found == response.headers.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(header("content-type"), c.content_type);
    EXPECT_EQ(header("allow"), c.allow);
  }
}

TEST_P(HttpTest, HeadAnswersAsGetWithoutTheBody) {
  auto response = request("HEAD", "/openrpc.json");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.headers["content-type"], "application/json");
  // The length of the body that GET would send. The same number stands in
  // ServesTheInterfaceDocumentAlsoAsTheDiscoverResult, so a change to the interface document has
  // to update both.
  EXPECT_EQ(response.headers["content-length"], "25384");
}

TEST_P(HttpTest, ReadsBodiesUpToTheLimitAndRefusesOneByteMore) {
  // JSON allows white space after the value, so 2,097,106 spaces behind the 46-byte request fill
  // the limit exactly and still parse as the same call.
  std::string exact = kRpcHealth + std::string(kBodyLimit - kRpcHealth.size(), ' ');
  auto accepted = request("POST", "/rpc", exact);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, kRpcHealthReply);

  // One more space gives 2,097,153 bytes. The refusal is plain text from the HTTP layer, not a
  // JSON-RPC error envelope.
  auto refused = request("POST", "/rpc", exact + " ");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_P(HttpTest, RefusesBodiesThatAreNotUtf8) {
  // The byte FF cannot occur in UTF-8 at all, hence "1 bytes from index 0". The body is refused
  // with 400 before it is treated as JSON, so no parse error envelope comes back.
  auto response = request("POST", "/rpc", "\xFF");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_P(HttpTest, ServesTheInterfaceDocumentAlsoAsTheDiscoverResult) {
  auto response = request("GET", "/openrpc.json");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers["content-type"], "application/json");
  EXPECT_EQ(response.body.size(), 25384u);
  // With exceptions turned off, bad JSON gives a discarded value, which the next line turns into a
  // test failure instead of a throw.
  auto document = nlohmann::json::parse(response.body, nullptr, false);
  ASSERT_FALSE(document.is_discarded());
  // Printing the parsed document again with an indent of two gives the same bytes, so the served
  // text has sorted keys, no duplicate keys and no newline at its end.
  EXPECT_EQ(document.dump(2), response.body);

  // The result is compared as a JSON value, so the layout of the envelope does not matter here,
  // unlike that of the document above.
  auto envelope = zorv_test::rpc_call(server_->socket_path(), "rpc.discover", nlohmann::json::object(), GetParam());
  EXPECT_EQ(envelope["result"], document);
}

// The last argument names the instances, so a failure reads as .../http1 or .../h2c instead of a
// bare index.
INSTANTIATE_TEST_SUITE_P(Transports, HttpTest, ::testing::Values(Http::V1, Http::V2),
                         [](const auto& info) { return info.param == Http::V1 ? "http1" : "h2c"; });

// Answers of several DATA frames and more than one write, on several
// streams of one connection at once (and a small answer between them),
// arrive whole and the same as over HTTP/1.1.
TEST(LargeAnswers, ArriveWholeOnSeveralH2cStreamsAtOnce) {
  // A server of its own, because the topics stored here would otherwise stay behind in the one the
  // suites share.
  auto server = ServerProcess::start();
  ASSERT_TRUE(server) << server.error();
  // Forty topics of 16,384 bytes come to 655,360 bytes of content, which takes the listing past
  // the 600,000 checked below.
  const std::string content(16384, 'c');
  for (int i = 0; i < 40; ++i) {
    auto topic = zorv_test::rpc_call(server->socket_path(), "voiceservice.create_topic",
                                     {{"name", "t" + std::to_string(i)}, {"parent_path", ""}});
    zorv_test::rpc_call(server->socket_path(), "voiceservice.save_content",
                        {{"topic_sid", zorv_test::sid_text(topic["result"]["sid"])}, {"content", content}});
  }
  const std::string list = R"({"jsonrpc":"2.0","method":"voiceservice.list_all_topics","id":1})";
  auto expected = zorv_test::http_request(server->socket_path(), "POST", "/rpc", list, Http::V1);
  // Keeps the test meaningful: a short listing would fit in a few frames and pass without trying
  // anything. At HTTP/2's default frame limit of 16,384 bytes, more than 600,000 bytes need at
  // least 37 DATA frames. It also catches topics that were not stored, as the calls in the loop
  // are not checked.
  ASSERT_GT(expected.body.size(), 600'000u);

  auto client = zorv_test::H2Client::connect(server->socket_path());
  ASSERT_NE(client, nullptr);
  std::vector<std::int32_t> streams;
  // Three listings, the small health request and a fourth listing are all requested before the
  // flush, so five streams are open together and their answers compete for one connection.
  for (int i = 0; i < 3; ++i) streams.push_back(client->request("POST", "/rpc", list));
  const std::int32_t health = client->request("GET", "/health", "");
  streams.push_back(client->request("POST", "/rpc", list));
  client->flush();
  // Serves as the condition for pump and is asked again afterwards, so that running out of the 20
  // seconds fails the test before any partial answer is compared.
  auto all_closed = [&] {
    return client->answer(health).closed &&
           std::ranges::all_of(streams, [&](std::int32_t id) { return client->answer(id).closed; });
  };
  client->pump(std::chrono::seconds(20), all_closed);
  ASSERT_TRUE(all_closed());
  EXPECT_EQ(client->answer(health).body, kHealth);
  for (std::int32_t id : streams) {
    const auto& answer = client->answer(id);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), expected.body.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints the stream number and not two bodies
    // of more than 600,000 bytes; the size check above shows how far off the answer is.
    EXPECT_TRUE(answer.body == expected.body) << "stream " << id;
  }
}

// Requests no client library sends as such, written on the wire.
using Http1WireTest = ServerSuite;

TEST_F(Http1WireTest, IgnoresTheRequestContentType) {
  std::string reply =
      raw("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(kRpcHealth.size()) + "\r\n\r\n" + kRpcHealth);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\n" + kRpcHealthReply));
}

TEST_F(Http1WireTest, AnswersPipelinedRequestsInOrderOnOneConnection) {
  // Only the last request asks for the connection to be closed. The two before it must leave it
  // open, and so must the 404 in the middle.
  std::string reply =
      raw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /.well-known/zorvservice.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = reply.find("HTTP/1.1 200 OK");
  auto second = reply.find("HTTP/1.1 404 Not Found");
  // Starts one past the first match to find the other 200. If there is no first match, npos + 1
  // wraps to 0, the search fails again and the assertion below stops the test. A missing 404
  // leaves `second` at npos, the largest value, which fails the last comparison.
  auto third = reply.find("HTTP/1.1 200 OK", first + 1);
  ASSERT_NE(third, std::string::npos) << reply;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_THAT(reply, HasSubstr(kHealth));
  EXPECT_THAT(reply, HasSubstr(kDescriptor));
}

// Bodies that arrive with their header and the requests behind them, in
// one write: each body ends where its framing says (a length, or chunks),
// and what follows is read as the next request.
TEST_F(Http1WireTest, AnswersPipelinedBodiesInOrder) {
  // The first body ends after the 46 bytes its length gives, the second with the zero chunk and
  // its blank line. One byte too many or too few would spoil the request line that follows.
  std::string reply = raw(
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kRpcHealth.size()) + "\r\n\r\n" +
      kRpcHealth + "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt_hex(kRpcHealth.size()) +
      "\r\n" + kRpcHealth + "\r\n0\r\n\r\n" + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = reply.find(kRpcHealthReply);
  auto second = reply.find(kRpcHealthReply, first + 1);
  auto third = reply.find(kHealth, second + 1);
  ASSERT_NE(second, std::string::npos) << reply;
  EXPECT_NE(third, std::string::npos) << reply;
}

TEST_F(Http1WireTest, AcceptsHttp10) {
  // HTTP/1.0 has no required Host field, and the status line answers with the version of the
  // request.
  std::string reply = raw("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\n" + kHealth));
}

TEST_F(Http1WireTest, SendsContinueBeforeReadingAnAnnouncedBody) {
  std::string reply =
      raw("POST /rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(kRpcHealth.size()) + "\r\n\r\n" + kRpcHealth);
  // The body is already there in the same write, yet the interim answer still comes first. It has
  // no header fields, so its blank line follows at once and the final status line comes right
  // after.
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr(kRpcHealthReply));
}

TEST_F(Http1WireTest, RefusesAnAnnouncedOversizeBodyWithoutReadingIt) {
  // Only the header is sent. A server that waited for the announced 2,097,153 bytes would have
  // nothing to answer, and one that sent 100 Continue first would fail the check on how the reply
  // starts.
  std::string reply =
      raw("POST /rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
          "\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\nFailed to buffer the request body: length limit exceeded"));
}

TEST_F(Http1WireTest, ReportsABrokenChunkedBody) {
  // "zz" is not a hexadecimal chunk size. Only the fixed start of the message is checked below,
  // not the detail behind it.
  std::string reply = raw("POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\nFailed to buffer the request body: "));
}

// A request whose body cannot be framed for certain is refused (501 for a
// coding the server does not know, else 400) and its connection closed,
// so that nothing after it is read as a request: the health request sent
// behind each stays unanswered. Plain chunked framing keeps the connection.
TEST_F(Http1WireTest, RefusesAmbiguousFramingAndCloses) {
  const std::string length = "Content-Length: " + std::to_string(kRpcHealth.size()) + "\r\n";
  // The chunked form takes 57 bytes: 4 for the size line, 46 of data and 7 for the end. Sent with
  // the length of 46 above, the two framings disagree by 11 bytes on where the next request
  // begins.
  const std::string chunked = fmt_hex(kRpcHealth.size()) + "\r\n" + kRpcHealth + "\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // header fields after Host
    std::string body;
    std::string status_line;
    // Whether the health request behind the body must be answered on the same connection.
    bool kept;
  };
  // An unknown coding gives 501 even next to a usable length or a final "chunked". Known codings
  // in a wrong order, given twice or combined with a length give 400. In the last case a reader
  // that stopped at the digits of "4x" would take exactly "abcd" and go on to the health request.
  const std::vector<Case> cases = {
      {"chunked alone", "Transfer-Encoding: chunked\r\n", chunked, "HTTP/1.1 200 OK", true},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n" + length, kRpcHealth,
       "HTTP/1.1 400 Bad Request", false},
      {"unknown coding and a length", "Transfer-Encoding: foo\r\n" + length, kRpcHealth, "HTTP/1.1 501 Not Implemented",
       false},
      {"compressed then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked, "HTTP/1.1 501 Not Implemented",
       false},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked,
       "HTTP/1.1 400 Bad Request", false},
      {"chunked and a length", "Transfer-Encoding: chunked\r\n" + length, chunked, "HTTP/1.1 400 Bad Request", false},
      {"a length and chunked", length + "Transfer-Encoding: chunked\r\n", chunked, "HTTP/1.1 400 Bad Request", false},
      {"two different lengths", length + "Content-Length: 3\r\n", kRpcHealth, "HTTP/1.1 400 Bad Request", false},
      {"a length that is no number", "Content-Length: 4x\r\n", "abcd", "HTTP/1.1 400 Bad Request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply =
        raw("POST /rpc HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(reply, StartsWith(c.status_line + "\r\n"));
    EXPECT_EQ(reply.find(kHealth) != std::string::npos, c.kept) << reply;
    if (!c.kept) {
      // A refusal must also announce the close, so that the client does not send more on this
      // connection.
      EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
    }
  }
}

}  // namespace
