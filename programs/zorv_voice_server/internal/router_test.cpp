#include "zorv_voice_server/internal/router.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "tests/support/interface_document.hpp"
#include "voice_rpc/service_state.hpp"

namespace zorv_voice_server::internal {
namespace {

// A router whose JSON-RPC layer echoes the body it was given: at once for a
// body that starts with "now", else from a job on the pool.
class RouterTest : public ::testing::Test {
 protected:
  Response call(std::string method, std::string target, std::string body = {}, BodyStatus status = BodyStatus::Complete,
                std::string body_error = {}) {
    // The promise lives on this stack frame and the responder refers to it, so call() must not
    // return before the answer is set; future.get() waits for that, on whichever thread it
    // happens.
    std::promise<Response> answer;
    auto future = answer.get_future();
    router_.handle(
        {std::move(method), std::move(target), std::move(body), status, std::move(body_error)},
        [&answer](Response response) { answer.set_value(std::move(response)); }, *client_, nullptr);
    return future.get();
  }

  // Declaration order matters: members are destroyed in reverse, so the client goes before the
  // pool it came from.
  BlockingPool pool_{PoolLimits{2, 1, 2}};
  std::unique_ptr<PoolClient> client_ = pool_.client();
  // The prefix of the answer tells which way it took: "at once:" was returned by the handler
  // itself, "echo:" came from a job in the default Quick lane.
  Router router_{[](std::string body) -> std::variant<std::string, RpcWork> {
                   if (body.starts_with("now")) return "at once:" + body;
                   return RpcWork{[body = std::move(body)](const std::atomic<bool>*) { return "echo:" + body; }};
                 },
                 std::string(zorv_test::expected_interface_document())};
};

// One request and everything expected of its response. An empty content_type or allow means that
// the response carries none.
struct Case {
  std::string method;
  std::string target;
  std::string body;
  unsigned status;
  std::string content_type;
  std::string allow;
  std::string response_body;
  bool send_body;
};

TEST_F(RouterTest, RoutesByExactPathAndMethod) {
  // The version is written out here while the router takes it from ZORV_VERSION, so this text has
  // to change together with the version.
  const std::string health = R"({"service":"zorv_voice","status":"ok","version":"0.5.0"})";
  const std::string descriptor(voice_rpc::service_descriptor());
  // The same text the fixture gave to the router, so these rows check that it is passed on
  // unchanged.
  const std::string interface(zorv_test::expected_interface_document());
  const Case cases[] = {
      {"GET", "/health", "", 200, "application/json", "", health, true},
      {"GET", "/health?probe=1", "", 200, "application/json", "", health, true},
      {"HEAD", "/health", "", 200, "application/json", "", health, false},
      {"GET", "/.well-known/zorvservice.json", "", 200, "application/json", "", descriptor, true},
      {"GET", "/openrpc.json", "", 200, "application/json", "", interface, true},
      {"HEAD", "/openrpc.json", "", 200, "application/json", "", interface, false},
      {"POST", "/rpc", "{}", 200, "application/json", "", "echo:{}", true},
      {"POST", "/rpc?x=1", "", 200, "application/json", "", "echo:", true},
      {"POST", "/rpc", "now{}", 200, "application/json", "", "at once:now{}", true},
      {"GET", "/health/", "", 404, "", "", "", true},
      {"GET", "/", "", 404, "", "", "", true},
      {"POST", "/ctx/domain/rpc", "{}", 404, "", "", "", true},
      {"GET", "/HEALTH", "", 404, "", "", "", true},
      // Absolute form: scheme and authority are dropped, for every route.
      {"GET", "http://localhost/health", "", 200, "application/json", "", health, true},
      {"GET", "HTTP://localhost:80/health?probe=1", "", 200, "application/json", "", health, true},
      {"GET", "http://x/.well-known/zorvservice.json", "", 200, "application/json", "", descriptor, true},
      {"HEAD", "http://x/openrpc.json", "", 200, "application/json", "", interface, false},
      {"POST", "http://localhost/rpc", "{}", 200, "application/json", "", "echo:{}", true},
      {"GET", "http://localhost/rpc", "", 405, "", "POST", "", true},
      {"GET", "http://localhost", "", 404, "", "", "", true},
      {"GET", "http://localhost/ctx/health", "", 404, "", "", "", true},
      {"GET", "localhost/health", "", 404, "", "", "", true},
      {"GET", "*", "", 404, "", "", "", true},
      {"GET", "/rpc", "", 405, "", "POST", "", true},
      {"HEAD", "/rpc", "", 405, "", "POST", "", true},
      {"POST", "/health", "", 405, "", "GET, HEAD", "", true},
      {"DELETE", "/openrpc.json", "", 405, "", "GET, HEAD", "", true},
      {"get", "/health", "", 405, "", "GET, HEAD", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response response = call(c.method, c.target, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(response.allow, c.allow);
    // HEAD rows expect the full document here as well; only send_body tells them apart from GET.
    EXPECT_EQ(response.body, c.response_body);
    EXPECT_EQ(response.send_body, c.send_body);
  }
}

TEST_F(RouterTest, RejectsRpcBodiesThatCannotBeHandedOn) {
  struct Rejection {
    std::string body;
    BodyStatus status;
    std::string error;
    unsigned http_status;
    std::string text;
  };
  // The first two rows have an empty body, which is valid UTF-8, so their rejection can come only
  // from the status. In the third the status is Complete and the byte 0xFF, which never occurs in
  // UTF-8, is what fails.
  const Rejection cases[] = {
      {"", BodyStatus::TooLarge, "", 413, "Failed to buffer the request body: length limit exceeded"},
      {"", BodyStatus::ReadFailed, "bad chunk", 400, "Failed to buffer the request body: bad chunk"},
      {"\xFF", BodyStatus::Complete, "", 400,
       "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.text);
    Response response = call("POST", "/rpc", c.body, c.status, c.error);
    EXPECT_EQ(response.status, c.http_status);
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, c.text);
  }
  // Routing comes before the body: a too-large body to an unknown path is a 404.
  EXPECT_EQ(call("POST", "/nowhere", "", BodyStatus::TooLarge).status, 404u);
}

TEST(BlockingPool, RunsJobsBeyondItsThreadCountInTurn) {
  // Declared outside the block so that it outlives the pool and can still be read once the pool is
  // gone.
  std::atomic<int> done{0};
  {
    BlockingPool pool(PoolLimits{2, 1, 2});
    auto client = pool.client();
    std::promise<void> all;
    for (int i = 0; i < 10; ++i) {
      client->post(
          Lane::Quick,
          [&] {
            // Compares the value its own increment gave, so exactly one job sees 10; a second
            // set_value would throw.
            if (++done == 10) all.set_value();
          },
          nullptr);
    }
    // Waits for the tenth job before the block ends, as closing the client may drop jobs that have
    // not started.
    all.get_future().wait();
  }
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace zorv_voice_server::internal
