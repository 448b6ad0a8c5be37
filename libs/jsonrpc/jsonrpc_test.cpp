/*
 * Checks the JSON-RPC envelope as exact response text, from request body to answer. Most tests
 * send bodies through a fake dispatcher, which calls read(), returns at once when that already
 * gave a response, and otherwise records the call and passes a preset outcome to answer(). The
 * recorded calls show what a real dispatcher would be handed, and their absence shows that a body
 * was settled without one. One test calls answer() directly, because it is about the capacity of
 * the result string rather than about reading a body.
 */
#include "jsonrpc/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vector>

namespace jsonrpc {
namespace {

// These results are spliced into the response unparsed, so they are written here compact and with
// sorted names, just as the expected texts show them.
const FixedAnswer kFixed[] = {{"rpc.health", R"({"status":"ok"})"},
                              {"rpc.discover", R"({"methods":[],"openrpc":"1.3.2"})"}};

// Reads bodies with kFixed and answers every call with one fixed outcome,
// recording the calls it got.
struct FakeDispatch {
  // Copied into each answer, so one fake can serve several bodies in a row.
  Outcome outcome;
  std::vector<Call> calls;

  // A body answered by read() leaves `calls` untouched; only one that yields a Call is recorded.
  std::string respond(std::string_view body) {
    auto read_body = read(body, kFixed);
    // Null when the variant holds finished response text instead of a call.
    auto* call = std::get_if<Call>(&read_body);
    if (call == nullptr) return std::get<std::string>(std::move(read_body));
    calls.push_back(*call);
    return answer(*call, outcome);
  }
};

// The string converts to a Result with `json` false, so answer() tries to parse it: 1234 becomes a
// number, while 0001 is not valid JSON and becomes a string.
Outcome ok(std::string result) { return result; }
// With nullopt the response carries the default message, "Internal error".
Outcome failed(std::optional<std::string> error) { return std::unexpected(std::move(error)); }

TEST(Envelope, BodiesGiveExactResponses) {
  struct Case {
    std::string body;
    // Used only when the body reaches the dispatcher; rows that read() settles carry ok("") as a
    // filler.
    Outcome dispatched;
    std::string response;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"rpc.health","id":1})", ok(""),
       R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})"},
      {R"({"method":"rpc.health"})", ok(""), R"({"id":null,"jsonrpc":"2.0","result":{"status":"ok"}})"},
      {R"([{"jsonrpc":"2.0","method":"rpc.health","id":1}])", ok(""),
       R"({"error":{"code":-32600,"message":"Invalid request: missing method"},"id":null,"jsonrpc":"2.0"})"},
      {"{", ok(""), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"", ok(""), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(R"({"method":"rpc.health"})") + '\0' + "trailing", ok(""),
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(R"({"method":"rpc.health","x":")") + '\0' + "\"}", ok(""),
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":5})", ok(""),
       R"({"error":{"code":-32600,"message":"Invalid request: missing method"},"id":5,"jsonrpc":"2.0"})"},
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
      // A result the service wrote as JSON is spliced in as it is, never read again.
      {R"({"method":"m","id":1})", Outcome(Result(R"({"b":1,"a":[2]})", true)),
       R"({"id":1,"jsonrpc":"2.0","result":{"b":1,"a":[2]}})"},
      {R"({"method":"m","id":1})", ok("Q:\nname = \"é\"\n"),
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"Q:\\nname = \\\"é\\\"\\n\"}"},
      {R"({"method":"m","id":1})", failed("Not found: Topic 0009 not found"),
       R"({"error":{"code":-32603,"message":"Not found: Topic 0009 not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"method":"m","id":1})", failed(std::nullopt),
       R"({"error":{"code":-32603,"message":"Internal error"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    FakeDispatch fake{c.dispatched, {}};
    EXPECT_EQ(fake.respond(c.body), c.response) << c.body;
  }
}

// The id must not pass through a parsed number, which would lose digits beyond 64 bits or turn 1e3
// into 1000.0. Only white space between tokens and the order of object members may change.
TEST(Envelope, EchoesTheIdAsItsTextArrived) {
  struct Case {
    std::string id;      // as the body carries it
    std::string echoed;  // as the response must carry it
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
    FakeDispatch fake{ok("true"), {}};
    // Each id is sent through three ways of answering: a fixed answer, a dispatched call and a
    // failure.
    const std::string head = R"({"method":"rpc.health","id":)" + c.id + "}";
    EXPECT_EQ(fake.respond(head), R"({"id":)" + c.echoed + R"(,"jsonrpc":"2.0","result":{"status":"ok"}})") << c.id;
    // The space before the colon, the tab after it and the newline after the comma must all be
    // skipped when the raw id is located.
    const std::string call = "{\"id\" :\t" + c.id + ",\n\"method\":\"m\"}";
    EXPECT_EQ(fake.respond(call), R"({"id":)" + c.echoed + R"(,"jsonrpc":"2.0","result":true})") << c.id;
    // A method that is not a string is refused, yet the response still carries the id, here placed
    // after the method.
    EXPECT_EQ(fake.respond(R"({"method":7,"id":)" + c.id + "}"),
              R"({"error":{"code":-32600,"message":"Invalid request: missing method"},"id":)" + c.echoed +
                  R"(,"jsonrpc":"2.0"})")
        << c.id;
  }
  // A repeated member counts as the reader keeps it (the last), and a key
  // may be spelled with escapes.
  FakeDispatch fake{ok("true"), {}};
  EXPECT_EQ(fake.respond(R"({"id":1,"method":"rpc.health","\u0069d":2e0})"),
            R"({"id":2e0,"jsonrpc":"2.0","result":{"status":"ok"}})");
  // The brackets and the escaped quote inside the string must not end the value early, and names
  // are sorted even in an object held by an array.
  EXPECT_EQ(fake.respond(R"({"id":{"k":"}]\"","j":[{"z":1,"y":2}]},"method":"rpc.health"})"),
            R"({"id":{"j":[{"y":2,"z":1}],"k":"}]\""},"jsonrpc":"2.0","result":{"status":"ok"}})");
}

// A JSON result with room for the envelope is answered in its own buffer;
// the bytes are those of one answered by copying, whatever the id's length.
TEST(Envelope, AJsonResultWithRoomGivesTheSameAnswer) {
  const std::string result = R"([{"name":"a"},{"name":"b"}])";
  // The envelope takes 33 bytes plus the id. The last id is 302 characters with its quotes and
  // needs 335, more than the 256 bytes of room requested below, so it covers the fallback to
  // copying.
  for (const std::string& id : std::vector<std::string>{"1", "\"x\"", "null", "\"" + std::string(300, 'i') + "\""}) {
    const Call call{"voiceservice.list_all_topics", id, nlohmann::json::object()};
    std::string roomy = result;
    // Reserved after the assignment, since copying a string need not carry over its capacity.
    roomy.reserve(result.size() + kEnvelopeRoom);
    const std::string copied = answer(call, Result(std::string(result), true));
    // Moved rather than copied, so that the spare capacity reaches answer() along with the text.
    EXPECT_EQ(answer(call, Result(std::move(roomy), true)), copied) << id;
    // Compares with the literal envelope too, as two equally wrong answers would pass the check
    // above.
    EXPECT_EQ(copied, R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}");
  }
}

TEST(Envelope, HandsMethodIdAndParamsToTheDispatcher) {
  FakeDispatch fake{ok("true"), {}};
  fake.respond(R"({"method":"topic.exists","params":{"sid":"0001"},"id":"a"})");
  fake.respond(R"({"method":"topic.list"})");
  fake.respond(R"({"method":"topic.list","params":[1,2]})");
  // Stops the test here if the count is off, because the lines below index into `calls`.
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0].method, "topic.exists");
  EXPECT_EQ(fake.calls[0].id, "\"a\"");
  EXPECT_EQ(fake.calls[0].params, nlohmann::json({{"sid", "0001"}}));
  // A request without an id is still dispatched, with the text null as its id and an empty object
  // as its params.
  EXPECT_EQ(fake.calls[1].id, "null");
  EXPECT_EQ(fake.calls[1].params, nlohmann::json::object());
  EXPECT_EQ(fake.calls[2].params, nlohmann::json::array({1, 2}));
}

TEST(Envelope, FixedAnswersRunNoCall) {
  FakeDispatch fake{ok(""), {}};
  EXPECT_EQ(fake.respond(R"({"method":"rpc.discover","id":2})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"methods":[],"openrpc":"1.3.2"}})");
  // The response alone could not prove this: the fake must have recorded nothing.
  EXPECT_TRUE(fake.calls.empty());
}

TEST(Envelope, TooDeeplyNestedBodyIsAParseError) {
  // The nesting is 10001 levels deep, counting the outer object, against a limit of 128. The body
  // is refused before it is parsed, so its id is unknown and comes back as null.
  std::string deep = R"({"method":"rpc.health","id":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  FakeDispatch fake{ok(""), {}};
  EXPECT_EQ(fake.respond(deep), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // The 1000 brackets sit inside a string and do not count as nesting, so the fixed answer is
  // given.
  std::string brackets_in_string = R"({"method":"rpc.health","id":")" + std::string(1000, '[') + "\"}";
  EXPECT_NE(fake.respond(brackets_in_string).find("\"result\""), std::string::npos);
}

}  // namespace
}  // namespace jsonrpc
