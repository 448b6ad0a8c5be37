/*
 * Drives process_envelope() with literal request bodies and compares the response text exactly
 * wherever member order, spacing or number spelling matters. FakeDispatch takes the place of the
 * method table: ok() and failed() build its canned response, and its list of calls shows what
 * reached it. Requests the envelope answers by itself, such as rpc.health or a parse error, must
 * not depend on that response.
 */
#include "jsonrpc/internal/envelope.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zorv_voice/discovery_documents.hpp"

namespace jsonrpc::internal {
namespace {

// A dispatcher that answers from a fixed response and records what it got.
struct FakeDispatch {
  // Copied for every call with the id overwritten, so ok() and failed() leave the id empty.
  RpcResponse response;
  std::vector<RpcRequest> calls;

  // The function captures `this`, so the fake must outlive it. Like dispatch(), it answers with
  // the request's own id.
  DispatchFn fn() {
    return [this](const RpcRequest& request) {
      calls.push_back(request);
      RpcResponse answer = response;
      answer.id = request.id;
      return answer;
    };
  }
};

// result_is_json stays false, as for the generic object methods, so the envelope has to find out
// whether the text is JSON.
RpcResponse ok(std::string result) { return {"", std::move(result), true, std::nullopt}; }
RpcResponse failed(std::optional<std::string> error) { return {"", "", false, std::move(error)}; }

// The dispatched rows show how a result text is read: 1234 is valid JSON and comes back as a
// number, while 0001 is not, because of its leading zeros, and becomes the string "0001". A NUL
// byte is a parse error both after a complete object and inside a string, so the body must be read
// to its full length, not as a C string.
TEST(Envelope, BodiesGiveExactResponses) {
  struct Case {
    std::string body;
    RpcResponse dispatched;
    std::string response;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"rpc.health","id":1})", ok(""), R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})"},
      {R"({"method":"rpc.health"})", ok(""), R"({"id":null,"jsonrpc":"2.0","result":{"status":"ok"}})"},
      {R"([{"jsonrpc":"2.0","method":"rpc.health","id":1}])", ok(""),
       R"({"error":{"code":-32600,"message":"Invalid request: missing method"},"id":null,"jsonrpc":"2.0"})"},
      {"{", ok(""), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"", ok(""), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(R"({"method":"rpc.health"})") + '\0' + "trailing", ok(""),
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(R"({"method":"rpc.health","x":")") + '\0' + "\"}", ok(""),
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":5})", ok(""), R"({"error":{"code":-32600,"message":"Invalid request: missing method"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":7})", ok(""),
       R"({"error":{"code":-32600,"message":"Invalid request: missing method"},"id":5,"jsonrpc":"2.0"})"},
      {R"("rpc.health")", ok(""),
       R"({"error":{"code":-32600,"message":"Invalid request: missing method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"rpc.health","id":"x-1"})", ok(""), R"({"id":"x-1","jsonrpc":"2.0","result":{"status":"ok"}})"},
      {R"({"method":"rpc.health","id":{"b":2,"a":1}})", ok(""),
       R"({"id":{"a":1,"b":2},"jsonrpc":"2.0","result":{"status":"ok"}})"},
      {R"({"method":"rpc.health","id":3.5})", ok(""), R"({"id":3.5,"jsonrpc":"2.0","result":{"status":"ok"}})"},
      {R"({"method":"rpc.health","id":-7})", ok(""), R"({"id":-7,"jsonrpc":"2.0","result":{"status":"ok"}})"},
      // Results: JSON text comes back as that value, sorted; anything else as a string.
      {R"({"method":"m","id":1})", ok(R"({"sid":"0001","audio_files":[],"name":"x"})"),
       R"({"id":1,"jsonrpc":"2.0","result":{"audio_files":[],"name":"x","sid":"0001"}})"},
      {R"({"method":"m","id":1})", ok("1234"), R"({"id":1,"jsonrpc":"2.0","result":1234})"},
      {R"({"method":"m","id":1})", ok("0001"), R"({"id":1,"jsonrpc":"2.0","result":"0001"})"},
      {R"({"method":"m","id":1})", ok("00ab\n00ac"), R"({"id":1,"jsonrpc":"2.0","result":"00ab\n00ac"})"},
      {R"({"method":"m","id":1})", ok(""), R"({"id":1,"jsonrpc":"2.0","result":""})"},
      {R"({"method":"m","id":1})", ok("true"), R"({"id":1,"jsonrpc":"2.0","result":true})"},
      {R"({"method":"m","id":1})", ok("Q:\nname = \"é\"\n"), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"Q:\\nname = \\\"é\\\"\\n\"}"},
      {R"({"method":"m","id":1})", failed("Not found: Topic 0009 not found"),
       R"({"error":{"code":-32603,"message":"Not found: Topic 0009 not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"method":"m","id":1})", failed(std::nullopt),
       R"({"error":{"code":-32603,"message":"Internal error"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    FakeDispatch fake{c.dispatched, {}};
    EXPECT_EQ(process_envelope(c.body, fake.fn()), c.response) << c.body;
  }
}

// The id must not pass through a number type: 1e3 would come back as 1000.0, and a 30-digit
// integer would lose digits. Only whitespace between tokens and the order of members may change.
TEST(Envelope, EchoesTheIdAsItsTextArrived) {
  struct Case {
    std::string id;        // as the body carries it
    std::string echoed;    // as the response must carry it
  };
  const Case cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"1e3", "1e3"},
      {"1E+03", "1E+03"},
      {"-0", "-0"},
      {"0.10", "0.10"},
      {"3.5", "3.5"},
      {R"("A\/b")", R"("A\/b")"},
      {R"("x-1")", R"("x-1")"},
      {"true", "true"},
      {" null ", "null"},
      {R"({ "b" : 1e3 , "a" : [ 1.0 , "x y" ] })", R"({"a":[1.0,"x y"],"b":1e3})"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
  };
  for (const Case& c : cases) {
    // Each id takes three paths: answered directly, dispatched, and refused because the method is
    // not a string.
    FakeDispatch fake{ok("true"), {}};
    const std::string head = R"({"method":"rpc.health","id":)" + c.id + "}";
    EXPECT_EQ(process_envelope(head, fake.fn()), R"({"id":)" + c.echoed + R"(,"jsonrpc":"2.0","result":{"status":"ok"}})")
        << c.id;
    // The space, tab and newline check that the id is found whatever whitespace stands between
    // tokens.
    const std::string call = "{\"id\" :\t" + c.id + ",\n\"method\":\"m\"}";
    EXPECT_EQ(process_envelope(call, fake.fn()), R"({"id":)" + c.echoed + R"(,"jsonrpc":"2.0","result":true})")
        << c.id;
    EXPECT_EQ(process_envelope(R"({"method":7,"id":)" + c.id + "}", fake.fn()),
              R"({"error":{"code":-32600,"message":"Invalid request: missing method"},"id":)" + c.echoed +
                  R"(,"jsonrpc":"2.0"})")
        << c.id;
  }
  // A repeated member counts as the reader keeps it (the last), and a key
  // may be spelled with escapes.
  FakeDispatch fake{ok("true"), {}};
  EXPECT_EQ(process_envelope(R"({"id":1,"method":"rpc.health","\u0069d":2e0})", fake.fn()),
            R"({"id":2e0,"jsonrpc":"2.0","result":{"status":"ok"}})");
  // The string holds }, ] and an escaped quote, none of which may end the id early. Objects inside
  // the array are sorted too.
  EXPECT_EQ(process_envelope(R"({"id":{"k":"}]\"","j":[{"z":1,"y":2}]},"method":"rpc.health"})", fake.fn()),
            R"({"id":{"j":[{"y":2,"z":1}],"k":"}]\""},"jsonrpc":"2.0","result":{"status":"ok"}})");
}

TEST(Envelope, HandsMethodIdAndParamsToTheDispatcher) {
  FakeDispatch fake{ok("true"), {}};
  process_envelope(R"({"method":"topic.exists","params":{"sid":"0001"},"id":"a"})", fake.fn());
  process_envelope(R"({"method":"topic.list"})", fake.fn());
  process_envelope(R"({"method":"topic.list","params":[1,2]})", fake.fn());
  // ASSERT stops the test here on a wrong count; the lines below would index past the end of a
  // shorter list.
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0].method, "topic.exists");
  // The id is kept as JSON text, so the quotes belong to it; a missing id becomes the text null.
  EXPECT_EQ(fake.calls[0].id, "\"a\"");
  EXPECT_EQ(fake.calls[0].params, nlohmann::json({{"sid", "0001"}}));
  EXPECT_EQ(fake.calls[1].id, "null");
  // Missing params arrive as an empty object, while an array is handed on unchanged.
  EXPECT_EQ(fake.calls[1].params, nlohmann::json::object());
  EXPECT_EQ(fake.calls[2].params, nlohmann::json::array({1, 2}));
}

TEST(Envelope, DiscoverAnswersTheInterfaceDocument) {
  FakeDispatch fake{ok(""), {}};
  auto response = nlohmann::json::parse(process_envelope(R"({"method":"rpc.discover","id":2})", fake.fn()));
  // Compared as parsed values, so spacing and member order in the document do not matter.
  EXPECT_EQ(response["result"], nlohmann::json::parse(zorv_voice::interface_document()));
  EXPECT_TRUE(fake.calls.empty());
}

TEST(Envelope, TooDeeplyNestedBodyIsAParseError) {
  // 10000 levels against the limit of 128 in kMaxNesting. The id is part of the refused body, so
  // the response carries null.
  std::string deep = R"({"method":"rpc.health","id":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  FakeDispatch fake{ok(""), {}};
  EXPECT_EQ(process_envelope(deep, fake.fn()),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // Brackets inside a string are not nesting: 1000 of them must still give a result.
  std::string brackets_in_string = R"({"method":"rpc.health","id":")" + std::string(1000, '[') + "\"}";
  EXPECT_NE(process_envelope(brackets_in_string, fake.fn()).find("\"result\""), std::string::npos);
}

}  // namespace
}  // namespace jsonrpc::internal
