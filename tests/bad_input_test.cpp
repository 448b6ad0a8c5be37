// Bad input across the whole surface: parameters of the wrong type for
// every method, bodies that are too large, not UTF-8, not JSON or nested
// too deeply, hostile texts and sids, truncated HTTP/1.1 requests and
// HTTP/2 frames on raw sockets, and connections that stall half-way. The
// service answers each with its documented error or closes that one
// connection, and goes on serving new connections.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "tests/support/server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zorv_test::connect_to;
using zorv_test::Http;
using zorv_test::send_all;
using zorv_test::ServerProcess;

// Each test starts a fresh server process in the fixture and talks to it over its socket. Bad
// content inside well-formed HTTP goes through post, whose replies are compared with texts built
// by rpc_error and missing. Bytes that no HTTP client would send are assembled by hand, here or in
// h2, and written to a raw connection, where receive records what came back and whether the server
// closed. Tests that leave the topic store empty finish with expect_serving, which proves on new
// connections that the damage stayed local. TearDown then searches the server's stderr for
// sanitizer reports.
const std::string kHealth = zorv_test::health_body();

// Replies are compared byte for byte. nlohmann::json sorts object keys, so rpc_error(-32700,
// "Parse error") dumps as {"error":{"code":-32700,"message":"Parse
// error"},"id":null,"jsonrpc":"2.0"}. The default null id fits requests whose id could not be
// read.
std::string rpc_error(int code, std::string_view message, const json& id = nullptr) {
  return json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}}.dump();
}

// Pastes params_text in unparsed, so a test can send number spellings such as 1e3 or
// 18446744073709551616 exactly as written. The id is fixed at 1, which expect_rpc_error relies on.
std::string call_text(std::string_view method, const std::string& params_text) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" + params_text + "}";
}

// Depth counts brackets: nested_arrays(3) is [[[]]]. Text given as `inside` adds whatever levels
// it has itself.
std::string nested_arrays(std::size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// The innermost value is a number, so the depth is exactly the count of objects: nested_objects(2)
// is {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

// HTTP/2 frames written by hand, for frames that no client library sends.
namespace h2 {

// These go into the type byte and the names on the next line into the flags byte. The values 1 and
// 4 occur in both groups, so a mix-up compiles and sends a different frame.
constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kGoaway = 7;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;
// A client has to send these 24 bytes before its first frame, and a SETTINGS frame, which may be
// empty, has to come next.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Takes the length as an argument instead of measuring a payload, so a test can announce more than
// it sends. Fields are big-endian: 24 bits of length, type, flags, then the stream id with its top
// bit cleared. A HEADERS header for 100 bytes on stream 1 with END_HEADERS is 00 00 64 01 04 00 00
// 00 01.
std::string frame_header(std::size_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  return {static_cast<char>(length >> 16 & 0xff),
          static_cast<char>(length >> 8 & 0xff),
          static_cast<char>(length & 0xff),
          static_cast<char>(type),
          static_cast<char>(flags),
          static_cast<char>(stream >> 24 & 0x7f),
          static_cast<char>(stream >> 16 & 0xff),
          static_cast<char>(stream >> 8 & 0xff),
          static_cast<char>(stream & 0xff)};
}

// Builds a frame whose announced length matches its payload. The length field has 24 bits, so a
// payload of 16 MiB or more would be announced with the wrong size.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  return frame_header(payload.size(), type, flags, stream) + std::string(payload);
}

// HPACK block of "POST /rpc": :method POST and :scheme http from the static
// table, :path and :authority as literals without indexing.
std::string post_rpc_block() {
  // 0x83 and 0x86 are whole fields taken from the static table. The first 0x04 names :path and the
  // second is the length of "/rpc"; likewise 0x01 names :authority and the next 0x01 is the length
  // of "x". A different path or host needs its length byte changed too.
  return std::string{'\x83', '\x86', '\x04', '\x04'} + "/rpc" + std::string{'\x01', '\x01'} + "x";
}

// The client preface, its SETTINGS and the headers of a POST /rpc on stream 1.
std::string open_post() {
  // HEADERS carries END_HEADERS but not END_STREAM, so the request stays open and the server goes
  // on expecting DATA on stream 1.
  return kPreface + frame(kSettings, 0, 0, "") + frame(kHeaders, kEndHeaders, 1, post_rpc_block());
}

}  // namespace h2

// ---------------------------------------------------------------------------
// Raw connections

struct Received {
  std::string bytes;
  // Stays false when the wait ran out first, so false means no close was seen.
  bool closed = false;  // the server closed (or reset) the connection
};

// Everything the server sends within `wait`, or until it closes.
Received receive(int fd, std::chrono::milliseconds wait) {
  Received received;
  // The deadline is set once for the whole call; a server that trickles bytes cannot extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // A timeout and a poll error both return what has been gathered so far, with `closed` still
    // false. Poll reports a hang-up or socket error even though only POLLIN is requested, so those
    // cases go on to recv.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return received;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly end of the stream and a negative value an error such as a reset. Both
    // count as closed, because a server may drop a connection with unread input either way.
    if (n <= 0) {
      received.closed = true;
      return received;
    }
    received.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// What the client does after its bytes.
enum class Then {
  HalfClose,  // shut down its sending side and wait for the server
  Close,      // close at once without reading
  Stall,      // keep the connection open without sending more
};

// Sends `bytes` on a new connection, then acts as `then` says; for
// HalfClose and Stall returns what came back (within 10 s / 300 ms).
Received send_then(const fs::path& socket, std::string_view bytes, Then then) {
  core::UniqueFd fd = connect_to(socket);
  if (!fd) {
    // ASSERT macros need a function returning void, so the failure is recorded here and an empty
    // result returned. Its `closed` is false, which makes a caller that expects a close fail as
    // well.
    ADD_FAILURE() << "cannot connect to " << socket;
    return {};
  }
  send_all(fd.get(), bytes);  // the server may close before taking everything
  if (then == Then::Close) return {};
  // Gives the server end-of-input while the reading side stays open, so an error reply can still
  // arrive.
  if (then == Then::HalfClose) ::shutdown(fd.get(), SHUT_WR);
  // Ten seconds is an upper bound, since receive returns as soon as the server closes. A stalled
  // connection that stays open uses up its full 300 ms.
  return receive(fd.get(), then == Then::HalfClose ? std::chrono::seconds(10) : std::chrono::milliseconds(300));
}

// ---------------------------------------------------------------------------
// Fixture

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ServerProcess::start();
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which is
    // why that checks whether server_ holds anything.
    ASSERT_TRUE(started.has_value()) << started.error();
    server_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (server_) {
      // Runs while the server process is still held, so it sees the reports written up to this
      // point.
      EXPECT_THAT(server_->stderr_text(), Not(HasSubstr("Sanitizer")));
    }
  }

  // Hides the ::socket system call inside the fixture. It dereferences server_, so it needs a
  // SetUp that succeeded.
  fs::path socket() const { return server_->socket_path(); }

  // Checks nothing itself; the status, headers and body are left to the caller.
  zorv_test::HttpResponse post(std::string_view body, Http version = Http::V1) const {
    return zorv_test::http_request(socket(), "POST", "/rpc", body, version);
  }

  // The probe and a JSON-RPC call still answer, each on a new connection,
  // over both transports.
  void expect_serving() const {
    for (Http version : {Http::V1, Http::V2}) {
      auto health = zorv_test::http_request(socket(), "GET", "/health", {}, version);
      EXPECT_EQ(health.status, 200);
      EXPECT_EQ(health.body, kHealth);
      // The expected false holds only while no topic has the sid 0001. A test that creates topics
      // cannot count on that.
      EXPECT_EQ(zorv_test::rpc_call(socket(), "topic.exists", {{"sid", "0001"}}, version)["result"], false);
    }
  }

  // The error envelope for a call whose params object text is given.
  void expect_rpc_error(std::string_view method, const std::string& params_text, std::string_view message,
                        Http version = Http::V1) const {
    auto reply = post(call_text(method, params_text), version);
    // A failed call is still a successful HTTP exchange: the error travels in the body with status
    // 200.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, rpc_error(-32603, message, 1)) << method << " " << params_text;
  }

  // Empty until SetUp has started the server, and still empty if the start failed.
  std::optional<ServerProcess> server_;
};

// ---------------------------------------------------------------------------
// Parameters

struct MethodParams {
  std::string method;
  std::vector<std::string> params;  // in binding order
};

// The order of the parameters matters: when several are absent the server names the first, and the
// tests expect params[0] there. The names "size" and "obj" are treated specially by params_with
// and missing. A new method with parameters is covered only once it is added here.
const std::vector<MethodParams> kMethodsWithParams = {
    {"folder.get", {"sid"}},
    {"folder.set", {"obj"}},
    {"folder.delete", {"sid"}},
    {"folder.exists", {"sid"}},
    {"topic.get", {"sid"}},
    {"topic.set", {"obj"}},
    {"topic.delete", {"sid"}},
    {"topic.exists", {"sid"}},
    {"voiceservice.create_topic", {"name", "parent_path"}},
    {"voiceservice.create_folder", {"name", "parent_path"}},
    {"voiceservice.rename_topic", {"topic_sid", "new_name"}},
    {"voiceservice.rename_folder", {"folder_sid", "new_name"}},
    {"voiceservice.move_topic", {"topic_sid", "dest_path"}},
    {"voiceservice.move_folder", {"folder_sid", "dest_path"}},
    {"voiceservice.delete_topic", {"topic_sid"}},
    {"voiceservice.delete_folder", {"folder_sid"}},
    {"voiceservice.reset_topic", {"topic_sid"}},
    {"voiceservice.save_content", {"topic_sid", "content"}},
    {"voiceservice.transform_content", {"topic_sid", "style"}},
    {"voiceservice.restore_transform", {"topic_sid", "style", "markdown"}},
    {"voiceservice.get_audio_path", {"topic_sid"}},
    {"voiceservice.register_audio", {"topic_sid", "filename", "format", "size"}},
    {"voiceservice.delete_audio", {"topic_sid", "filename"}},
    {"voiceservice.get_by_path", {"path"}},
    {"voiceservice.list_children", {"path"}},
    {"voiceservice.get_by_sid", {"sid"}},
};

// JSON texts that a text parameter does not accept; "" leaves it out.
const std::vector<std::string> kNotText = {"", "12", "-1", "1.5", "null", "true", "{}", R"({"a":"b"})", R"(["x"])"};
// JSON texts that `size` does not accept: negative, with a fraction or an
// exponent, beyond 64 bits, or not a number.
const std::vector<std::string> kNotSize = {"",        "-1",   "2.5",  "1e3", "18446744073709551616",
                                           R"("10")", "null", "true", "[1]", "{}"};

// A parameter of the wrong type gets the same answer as an absent one. `obj` alone carries a hint
// about its format in the message.
std::string missing(const std::string& param) {
  return "Missing required parameter: " + (param == "obj" ? std::string("obj (QTOML string)") : param);
}

// The params object text: parameters before `bad` valid, `bad` as
// `bad_value` (left out when empty), the rest valid.
std::string params_with(const MethodParams& method, std::size_t bad, const std::string& bad_value) {
  // For voiceservice.rename_topic with bad = 1, the value 12 gives
  // {"topic_sid":"x","new_name":12}, and an empty value gives {"topic_sid":"x"}.
  std::string text = "{";
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    // The bad position is tested first, so a bad `size` is not replaced by the valid 7.
    std::string value = i == bad ? bad_value : method.params[i] == "size" ? "7" : R"("x")";
    if (value.empty()) continue;
    // Looks at what has been written instead of at the index, so no stray comma appears when the
    // first parameter is left out.
    if (text.size() > 1) text += ",";
    text += "\"" + method.params[i] + "\":" + value;
  }
  return text + "}";
}

TEST_F(BadInput, EveryParameterOfEveryMethodRefusesOtherTypes) {
  int n = 0;
  for (const MethodParams& method : kMethodsWithParams) {
    // The valid parameters are just "x", which is no existing record. The expected message
    // therefore also shows that all parameters are bound before any is looked up.
    for (std::size_t bad = 0; bad < method.params.size(); ++bad) {
      const std::string& name = method.params[bad];
      for (const std::string& value : name == "size" ? kNotSize : kNotText) {
        // The counter alternates the transport, starting with HTTP/1.1, so both carry bad
        // parameters without doubling the number of calls.
        expect_rpc_error(method.method, params_with(method, bad, value), missing(name), ++n % 2 ? Http::V1 : Http::V2);
      }
    }
    // params that are not an object bind nothing: the first parameter is missing
    for (const std::string params : {R"(["x","y","z","w"])", R"("x")", "5", "null"}) {
      expect_rpc_error(method.method, params, missing(method.params[0]));
    }
  }
  expect_serving();
}

// The limits of `size` themselves bind; the call then fails on the topic.
TEST_F(BadInput, SizeTakesTheWholeUnsigned64BitRange) {
  // The upper limit is 2^64 - 1; one more is in kNotSize and is refused. An error about the topic,
  // not about a missing parameter, is the proof that `size` was accepted.
  for (const std::string size : {"0", "18446744073709551615"}) {
    expect_rpc_error("voiceservice.register_audio",
                     R"({"topic_sid":"zzzz","filename":"a.wav","format":"wav","size":)" + size + "}",
                     "Not found: Topic zzzz not found");
  }
}

// ---------------------------------------------------------------------------
// Bodies

TEST_F(BadInput, BodiesTooLargeOrNotUtf8AreRefusedBeforeTheJsonRpcLayer) {
  struct Case {
    std::string name;
    std::string body;
    long status;
    // Only a prefix, because the UTF-8 message goes on with details after the colon.
    std::string answer_start;
  };
  const std::string not_utf8 = "Request body didn't contain valid UTF-8: ";
  // The size case is one byte over 2 * 1024 * 1024. The broken bytes sit in ordinary literals
  // between raw ones, since raw literals do not process escapes. C0 80 spells NUL in two bytes, ED
  // A0 80 would be U+D800, F4 90 80 80 would be U+110000, and E2 82 is the start of a three-byte
  // character.
  const std::vector<Case> cases = {
      {"2 MiB + 1", std::string(2'097'153, ' '), 413, "Failed to buffer the request body: length limit exceeded"},
      {"0xFF", "\xff", 400, not_utf8},
      {"lone continuation byte",
       R"({"method":"rpc.health","x":")"
       "\x80"
       R"("})",
       400, not_utf8},
      {"overlong NUL",
       R"({"method":"rpc.health","x":")"
       "\xc0\x80"
       R"("})",
       400, not_utf8},
      {"surrogate",
       R"({"method":"rpc.health","x":")"
       "\xed\xa0\x80"
       R"("})",
       400, not_utf8},
      {"above U+10FFFF",
       R"({"method":"rpc.health","x":")"
       "\xf4\x90\x80\x80"
       R"("})",
       400, not_utf8},
      {"cut at the end",
       R"({"method":"rpc.health"})"
       "\xe2\x82",
       400, not_utf8},
  };
  for (const Case& c : cases) {
    for (Http version : {Http::V1, Http::V2}) {
      SCOPED_TRACE(c.name + (version == Http::V1 ? " http/1.1" : " h2c"));
      auto reply = post(c.body, version);
      EXPECT_EQ(reply.status, c.status);
      // Plain text instead of JSON shows that the reply did not come from the JSON-RPC layer.
      EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_THAT(reply.body, StartsWith(c.answer_start));
      // The size message has no variable tail, so here the whole body must match.
      if (c.status == 413) {
        EXPECT_EQ(reply.body, c.answer_start);
      }
    }
  }
  expect_serving();
}

TEST_F(BadInput, BodiesThatAreNotJsonOrNestTooDeeplyAreParseErrors) {
  // The id is null even where the body contains a readable part, because nothing is taken from a
  // body that fails to parse.
  const std::string parse_error = rpc_error(-32700, "Parse error");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"open brace", "{"},
      {"cut short", R"({"jsonrpc":"2.0","method":"rpc.he)"},
      {"trailing text", R"({"method":"rpc.health"} x)"},
      {"NUL after the object", std::string(R"({"method":"rpc.health"})") + '\0'},
      {"raw control character in a string", "{\"method\":\"rpc.health\x01\"}"},
      {"lone surrogate escape", R"({"method":"rpc.health","x":"\ud800"})"},
      {"129 levels of arrays", nested_arrays(129)},
      {"129 levels of objects", nested_objects(129)},
      {"2 MiB of open brackets", std::string(2'097'152, '[')},
      {"params at depth 129", R"({"method":"rpc.health","params":)" + nested_arrays(128) + "}"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto reply = post(body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, parse_error);
  }
  // One object plus 127 arrays is 128 levels, the deepest nesting that still parses. This pins the
  // limit from the accepted side.
  auto deepest = post(R"({"method":"rpc.health","id":1,"params":)" + nested_arrays(127) + "}");
  EXPECT_EQ(deepest.body, R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})") << "128 levels are accepted";
  expect_serving();
}

// ---------------------------------------------------------------------------
// Hostile texts and sids

TEST_F(BadInput, HostileTextsAreStoredAndReadBackExactly) {
  // The texts aim at the stored object format: its quotes, backslashes, section and header lines,
  // and control characters. The one with a NUL passes its length, 10, because a plain C string
  // would end after "nul".
  const std::vector<std::string> contents = {
      "",
      "  two spaces  ",
      std::string("nul\0inside", 10),
      "\x01\x1f\x7f",
      R"(""" and ''' and \ and \\)",
      "line\r\nbreak\n",
      "[section]\nkey = \"v\"\n",
      "Q:\nnot a header",
      "\u2028\u2029\U0001F600 \u0627\u0644\u0639\u0631\u0628\u064A\u0629",
      std::string(300'000, 'x'),
  };
  json topic =
      zorv_test::rpc_call(socket(), "voiceservice.create_topic", {{"name", "t"}, {"parent_path", ""}})["result"];
  // If creation failed there is no string to convert; the conversion throws and the test fails
  // here instead of going on with an empty sid.
  const std::string sid = topic["sid"];
  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE("content #" + std::to_string(i));
    json saved =
        zorv_test::rpc_call(socket(), "voiceservice.save_content", {{"topic_sid", sid}, {"content", contents[i]}});
    // One topic is reused for all contents, so each save also has to replace the previous text
    // completely.
    EXPECT_EQ(saved["result"]["content"], contents[i]);
    json listed = zorv_test::rpc_call(socket(), "voiceservice.list_all_topics")["result"];
    // Fatal, because the next check reads element 0.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["content"], contents[i]);
    // The object text goes back in through the generic set unchanged.
    json text = zorv_test::rpc_call(socket(), "topic.get", {{"sid", sid}})["result"];
    // Getting the same sid back shows that the set replaced the topic instead of adding another.
    EXPECT_EQ(zorv_test::rpc_call(socket(), "topic.set", {{"obj", text}})["result"], sid);
    EXPECT_EQ(zorv_test::rpc_call(socket(), "topic.get", {{"sid", sid}})["result"], text);
  }
}

TEST_F(BadInput, MalformedSidsNameNothingAndTouchNoPath) {
  // Besides path tricks, the list has wrong lengths and alphabets, a percent-encoded "..",
  // full-width digits, and 0001 followed by a newline or a NUL. The NUL case needs its explicit
  // length 5, or it would shrink to the well-formed 0001.
  const std::vector<std::string> sids = {"..",
                                         "../x",
                                         "../../etc",
                                         "0001/../0002",
                                         "/tmp",
                                         "00 1",
                                         "ZZZZ",
                                         "abc",
                                         "abcdefg",
                                         "",
                                         "%2e%2e",
                                         "0001\n",
                                         std::string("0001\0", 5),
                                         "\uff10\uff10\uff10\uff11"};
  for (const std::string& sid : sids) {
    // Dumped as JSON so that control characters show up escaped in a failure message.
    SCOPED_TRACE(json(sid).dump());
    for (const std::string method : {"rename_topic", "move_topic", "save_content"}) {
      // Each method needs its own second parameter; without it the answer would be about the
      // missing parameter and the sid would not be reached.
      const std::string second = method == "rename_topic" ? "new_name"
                                 : method == "move_topic" ? "dest_path"
                                                          : "content";
      expect_rpc_error("voiceservice." + method, json{{"topic_sid", sid}, {second, "x"}}.dump(),
                       "Not found: Topic " + sid + " not found");
    }
    for (const std::string method : {"reset_topic", "delete_topic", "get_audio_path"}) {
      expect_rpc_error("voiceservice." + method, json{{"topic_sid", sid}}.dump(),
                       "Not found: Topic " + sid + " not found");
    }
    expect_rpc_error("voiceservice.delete_folder", json{{"folder_sid", sid}}.dump(),
                     "Not found: Folder " + sid + " not found");
    // The generic get reports the format itself, while the voice methods above treat a malformed
    // sid like an unknown one, and exists below answers false.
    expect_rpc_error("folder.get", json{{"sid", sid}}.dump(), "invalid sid format: " + sid);
    EXPECT_EQ(zorv_test::rpc_call(socket(), "topic.exists", {{"sid", sid}})["result"], false);
  }
  // Nothing was created or removed outside the data directory.
  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(server_->root())) top.insert(entry.path().filename().string());
  // An exact set, so an entry that disappeared fails the test just like one that was added.
  EXPECT_EQ(top, (std::set<std::string>{"data", "home", "sock", "stderr.txt", "stdout.txt"}));
  // "../x" would lead here from a directory directly inside the data directory.
  EXPECT_FALSE(fs::exists(server_->data_dir() / "x"));
}

TEST_F(BadInput, AudioFileNamesThatAreNotPlainNamesRemoveNothing) {
  json topic =
      zorv_test::rpc_call(socket(), "voiceservice.create_topic", {{"name", "t"}, {"parent_path", ""}})["result"];
  const std::string sid = topic["sid"];
  // Placed directly in audio, where "../bait.wav" would lead from a directory one level further
  // down.
  const fs::path bait = server_->data_dir() / "audio" / "bait.wav";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // first call.
  std::ofstream(bait) << "keep";
  // bait.string() is the file's full path. The last name needs its length, 7, to keep the NUL
  // after "a".
  for (const std::string& filename : {std::string("../bait.wav"), bait.string(), std::string(), std::string("."),
                                      std::string(".."), std::string("a\0b.wav", 7)}) {
    expect_rpc_error("voiceservice.delete_audio", json{{"topic_sid", sid}, {"filename", filename}}.dump(),
                     "Not found: Audio file " + filename + " not found");
  }
  EXPECT_TRUE(fs::exists(bait));
}

// ---------------------------------------------------------------------------
// Truncated and malformed requests on raw connections

// Whether `bytes` (frames as the server sent them) hold a frame of `type`.
bool has_frame(std::string_view bytes, std::uint8_t type) {
  // Walks from header to header: nine bytes, then as many payload bytes as the header announces.
  // An empty SETTINGS frame, for instance, moves the view on by 9.
  while (bytes.size() >= 9) {
    // The casts to unsigned matter where char is signed: a length byte of 0x80 or more would
    // otherwise turn negative and spoil the sum.
    std::size_t length = static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[0])) << 16 |
                         static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[1])) << 8 |
                         static_cast<std::uint8_t>(bytes[2]);
    // The type is checked before the payload is known to be complete, so a frame cut off after its
    // header still counts.
    if (static_cast<std::uint8_t>(bytes[3]) == type) return true;
    if (bytes.size() < 9 + length) return false;
    bytes.remove_prefix(9 + length);
  }
  return false;
}

TEST_F(BadInput, TruncatedOrMalformedHttp1RequestsCloseOnlyTheirConnection) {
  // The cut chunk announces hexadecimal 10, that is 16 bytes, and delivers 3. The garbage case
  // passes its length, 8, because it begins with a NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"request line cut", "GET /hea"},
      {"headers cut", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Le"},
      {"body shorter than its length", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""},
      {"chunk cut", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"length beyond 64 bits", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"two lengths", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n{}"},
      {"binary garbage", std::string("\0\x01\x02\x03\r\n\r\n", 8)},
      {"header block over 64 KiB", "GET /health HTTP/1.1\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n"},
      {"HTTP/2 preface with a wrong tail", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Received half_closed = send_then(socket(), bytes, Then::HalfClose);
    EXPECT_TRUE(half_closed.closed);
    // Closing without a word is accepted too; if the server does answer, it has to be a 4xx.
    if (!half_closed.bytes.empty()) {
      EXPECT_THAT(half_closed.bytes, StartsWith("HTTP/1.1 4"));
    }
    // The same bytes again on a new connection, this time with the client gone before any answer
    // can be read.
    send_then(socket(), bytes, Then::Close);
    // Checked after each case, so the trace names the input that harmed the server.
    expect_serving();
  }
}

TEST_F(BadInput, TruncatedHttp2FramesCloseOnlyTheirConnection) {
  // A valid opening, so that the fault lies in the frame that follows it.
  const std::string opened = h2::kPreface + h2::frame(h2::kSettings, 0, 0, "");
  // The cuts move forward through a connection: inside the preface, after 5 of 9 header bytes,
  // after 20 of 100 block bytes, after 9 of 40 data bytes. In the last case the frames are whole
  // but END_STREAM never comes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"preface cut", "PRI * HTTP/2.0\r\n"},
      {"frame header cut", opened + h2::frame_header(100, h2::kHeaders, h2::kEndHeaders, 1).substr(0, 5)},
      {"header block cut", opened + h2::frame_header(100, h2::kHeaders, h2::kEndHeaders, 1) + std::string(20, '\x82')},
      {"data frame cut", h2::open_post() + h2::frame_header(40, h2::kData, h2::kEndStream, 1) + "{\"method\""},
      {"body never ended", h2::open_post() + h2::frame(h2::kData, 0, 1, "{\"method\"")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(send_then(socket(), bytes, Then::HalfClose).closed);
    send_then(socket(), bytes, Then::Close);
    expect_serving();
  }
}

// A connection error ends that connection with GOAWAY, with no help from the client.
TEST_F(BadInput, MalformedHttp2FramesEndTheirConnectionWithGoaway) {
  const std::string opened = h2::kPreface + h2::frame(h2::kSettings, 0, 0, "");
  // Both flags make the HEADERS frame a complete request, so the server waits for nothing more and
  // the fault is the block or the stream id.
  const std::uint8_t whole = h2::kEndHeaders | h2::kEndStream;
  // The oversized frame announces 1,048,576 bytes, far above HTTP/2's default limit of 16,384, but
  // only 100 follow. The server has to judge it by its header, not by the full payload.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DATA on stream 0", opened + h2::frame(h2::kData, h2::kEndStream, 0, "x")},
      {"undecodable header block", opened + h2::frame(h2::kHeaders, whole, 1, "\xff\xff\xff\xff")},
      {"frame above the maximum size", opened + h2::frame_header(1 << 20, h2::kData, 0, 1) + std::string(100, 'x')},
      {"even stream id from the client", opened + h2::frame(h2::kHeaders, whole, 2, h2::post_rpc_block())},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    core::UniqueFd fd = connect_to(socket());
    ASSERT_TRUE(send_all(fd.get(), bytes));
    // The sending side stays open here, unlike in send_then with HalfClose, so a close within the
    // ten seconds is the server's own decision.
    Received received = receive(fd.get(), std::chrono::seconds(10));
    EXPECT_TRUE(received.closed);
    EXPECT_TRUE(has_frame(received.bytes, h2::kGoaway));
    expect_serving();
  }
}

TEST_F(BadInput, ConnectionsStalledHalfWayDoNotHoldUpOthers) {
  const std::vector<std::string> partial = {
      "GET /hea",
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"",
      "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
      "PRI * HTTP/2.0\r\n",
      h2::kPreface + h2::frame(h2::kSettings, 0, 0, "") + h2::frame_header(100, h2::kHeaders, h2::kEndHeaders, 1),
      h2::open_post() + h2::frame(h2::kData, 0, 1, "{\"method\""),
  };
  // Holds the descriptors so that the connections stay open during the checks: ten copies of six
  // partial inputs make 60.
  std::vector<core::UniqueFd> held;
  for (int copy = 0; copy < 10; ++copy) {
    for (const std::string& bytes : partial) {
      held.push_back(connect_to(socket()));
      ASSERT_TRUE(send_all(held.back().get(), bytes));
    }
  }
  // A client that asks again and again and never reads the answers.
  std::string pipelined;
  for (int i = 0; i < 300; ++i) pipelined += "GET /openrpc.json HTTP/1.1\r\nHost: x\r\n\r\n";
  // Set to non-blocking before the send, because the server may stop reading once its answers pile
  // up, and a blocking send could then hang the test. How much of the pipeline gets through does
  // not matter.
  core::UniqueFd greedy = connect_to(socket());
  ::fcntl(greedy.get(), F_SETFL, O_NONBLOCK);
  (void)::send(greedy.get(), pipelined.data(), pipelined.size(), MSG_NOSIGNAL);

  // Runs while the stalled connections and the greedy one are all still open.
  expect_serving();
  for (const core::UniqueFd& fd : held) {
    EXPECT_THAT(receive(fd.get(), std::chrono::milliseconds(0)).bytes, Not(HasSubstr("HTTP/1.1")));
  }
  // Lets go of the connections in the middle of their requests; the second round of checks covers
  // the server's handling of that.
  held.clear();
  greedy = core::UniqueFd();
  expect_serving();
}

}  // namespace
