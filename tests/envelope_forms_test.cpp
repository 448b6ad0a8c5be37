// Request forms a client may legitimately send and the shipped binary's
// configuration surface: absolute-form targets, ids whose number text must
// come back unchanged, and no test hook in the binary users run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// Sends hand-written HTTP requests to a running server over its socket and matches the raw reply
// text, so status lines and JSON are compared as sent, without a parser in between. The fixture
// tests share the server behind server_, and post() builds their POST requests. The last test
// stands apart: it scans the binary named by the environment, then starts a server of its own with
// a hook variable set.
const std::string kHealth = zorv_test::health_body();

// The target goes in verbatim, so it may be a path or an absolute URL. Content-Length counts bytes
// of the body: {"method":"rpc.health","id":1} gives 30.
std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

class EnvelopeForms : public zorv_test::SuiteServer<> {
 protected:
  std::string exchange(std::string_view request) { return zorv_test::raw_exchange(server_->socket_path(), request); }
};

TEST_F(EnvelopeForms, AbsoluteFormTargetsRouteOnTheirPath) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string body_end;
  };
  // An empty body_end matches any reply, so the 405 and 404 rows check the status line alone.
  const Case cases[] = {
      {"GET http://localhost/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "HTTP/1.1 200",
       std::string(kHealth)},
      {"GET http://localhost/health?probe=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200",
       std::string(kHealth)},
      {"GET http://localhost/openrpc.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "}"},
      {post("http://localhost/rpc", R"({"method":"rpc.health","id":1})"), "HTTP/1.1 200",
       R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})"},
      {"GET http://localhost/rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405", ""},
      {"GET http://localhost/health/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", ""},
  };
  for (const Case& c : cases) {
    const std::string reply = exchange(c.request);
    EXPECT_THAT(reply, StartsWith(c.status_line)) << c.request;
    EXPECT_THAT(reply, EndsWith(c.body_end)) << c.request;
  }
}

TEST_F(EnvelopeForms, IdsComeBackAsTheirTextArrived) {
  // Reading these as doubles and printing them again would lose digits of the first and the
  // trailing zero of -0.50. The last is a raw string, so the escape itself is sent and must return
  // unconverted.
  for (std::string_view id : {"123456789012345678901234567890", "1e3", "-0.50", "1E+30", R"("\u00e9")"}) {
    const std::string reply =
        exchange(post("/rpc", R"({"jsonrpc":"2.0","method":"rpc.health","id":)" + std::string(id) + "}"));
    EXPECT_THAT(reply, EndsWith(R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"status":"ok"}})"));
    const std::string failed =
        exchange(post("/rpc", R"({"method":"topic.get","params":{"sid":"0009"},"id":)" + std::string(id) + "}"));
    // The trailing comma makes the match cover the whole id: 1e3 does not pass for 1e30.
    EXPECT_THAT(failed, HasSubstr(R"("id":)" + std::string(id) + ","));
  }
}

// The binary users run reads only the variables its README lists: the test
// hooks live in a separate test build of the server.
TEST(ShippedBinary, HasNoTestHooks) {
  const char* binary = std::getenv("ZORV_SERVER_BINARY");
  // Stops here when the variable is unset, before the null pointer is used as a path.
  ASSERT_NE(binary, nullptr);
  EXPECT_THAT(core::testing::read_file(binary), testing::Not(HasSubstr("ZORV_TEST_")));

  auto server = zorv_test::ServerProcess::start({{{"ZORV_TEST_RPC_DELAY_MS", "600000"}}});
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_THAT(zorv_test::raw_exchange(server->socket_path(), post("/rpc", R"({"method":"rpc.health","id":1})")),
              EndsWith(R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})"));
}

}  // namespace
