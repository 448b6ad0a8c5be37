// The server process: socket placement and permissions, start-up errors,
// signals and exit statuses, accept errors, and slow calls that must not
// hold up the rest of the service.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "tests/support/server.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zorv_test::ExitedServer;
using zorv_test::ServerOptions;
using zorv_test::ServerProcess;
using zorv_test::TempDir;

const std::string kHealth = zorv_test::health_body();

ServerProcess start_server(ServerOptions options = {}) {
  auto started = ServerProcess::start(std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error();
    std::abort();
  }
  return std::move(*started);
}

void expect_serving(const ServerProcess& server) {
  auto response = zorv_test::http_request(server.socket_path(), "GET", "/health");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kHealth);
}

TEST(ServerProcess, StopsOnSigtermOrSigintWithStatusZeroAndRemovesTheSocket) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    ServerProcess server = start_server();
    expect_serving(server);
    int status = server.stop(signal);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(server.socket_path())));
  }
}

TEST(ServerProcess, PlacesTheSocketByTheEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string socket_below_root;  // relative to the server's temporary root
  };
  const Case cases[] = {
      {"socket dir given", {}, "sock/zorv_voice/rpc.sock"},
      {"home when socket dir unset",
       {{"ZORV_SOCKET_DIR", std::string(zorv_test::kUnset)}},
       "home/zorv/var/sockets/zorv_voice/rpc.sock"},
      {"home when socket dir is not UTF-8",
       {{"ZORV_SOCKET_DIR", "/tmp/\xFF"}},
       "home/zorv/var/sockets/zorv_voice/rpc.sock"},
      {"working directory when socket dir is empty", {{"ZORV_SOCKET_DIR", ""}}, "zorv_voice/rpc.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server = start_server({c.env});
    EXPECT_EQ(server.socket_path(), server.root() / c.socket_below_root);
    struct stat info {};
    ASSERT_EQ(::stat(server.socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0770u);
    expect_serving(server);
  }
}

TEST(ServerProcess, ReplacesAStaleSocketFile) {
  TempDir shared;
  ServerOptions options{{{"ZORV_SOCKET_DIR", shared.path().string()}}};
  ServerProcess killed = start_server(options);
  killed.stop(SIGKILL);
  ASSERT_TRUE(fs::exists(fs::symlink_status(killed.socket_path())));  // left behind

  ServerProcess next = start_server(options);
  expect_serving(next);
  EXPECT_EQ(next.stop(), 0);
}

// A second instance for the same socket path (started while the first
// serves, or both at the same moment) leaves the socket alone and exits 1;
// the first keeps serving on the same socket file.
TEST(ServerProcess, RefusesToStartOnASocketThatIsServed) {
  TempDir shared;
  ServerOptions options{{{"ZORV_SOCKET_DIR", shared.path().string()}}};
  ServerProcess first = start_server(options);
  struct stat before {};
  ASSERT_EQ(::stat(first.socket_path().c_str(), &before), 0);
  auto second = ServerProcess::run_to_exit(options);
  ASSERT_TRUE(WIFEXITED(second.wait_status)) << second.wait_status;
  EXPECT_EQ(WEXITSTATUS(second.wait_status), 1);
  EXPECT_EQ(second.stderr_text, "Error: another instance of zorv_voice_server is already serving on " +
                                    first.socket_path().string() + "\n");
  struct stat after {};
  ASSERT_EQ(::stat(first.socket_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  expect_serving(first);

  // Started together: one serves, the other exits 1.
  TempDir race_dir;
  ServerOptions race{{{"ZORV_SOCKET_DIR", race_dir.path().string()}}};
  auto a = std::async(std::launch::async, [&] { return ServerProcess::run_to_exit(race, std::chrono::seconds(3)); });
  auto b = std::async(std::launch::async, [&] { return ServerProcess::run_to_exit(race, std::chrono::seconds(3)); });
  int exited_with_one = 0;
  for (auto* result : {&a, &b}) {
    ExitedServer exited = result->get();
    exited_with_one += WIFEXITED(exited.wait_status) && WEXITSTATUS(exited.wait_status) == 1;
  }
  EXPECT_EQ(exited_with_one, 1);  // the other ran until killed at the end of its time
}

TEST(ServerProcess, ReportsStartUpErrorsWithStatusOne) {
  TempDir dir;
  std::ofstream(dir.path() / "plain-file") << "not a directory";
  std::string too_long = (dir.path() / std::string(120, 'x')).string();
  struct Case {
    std::string socket_dir;
    std::string stderr_text;
  };
  const Case cases[] = {
      {(dir.path() / "plain-file").string(),
       "Error: failed to create socket directory: " + (dir.path() / "plain-file/zorv_voice").string() +
           ": Not a directory (os error 20)\n"},
      {too_long,
       "Error: failed to bind socket: " + too_long + "/zorv_voice/rpc.sock: path too long for a Unix socket address\n"},
  };
  for (const Case& c : cases) {
    auto exited = ServerProcess::run_to_exit({{{"ZORV_SOCKET_DIR", c.socket_dir}}});
    ASSERT_TRUE(WIFEXITED(exited.wait_status)) << exited.wait_status;
    EXPECT_EQ(WEXITSTATUS(exited.wait_status), 1);
    EXPECT_EQ(exited.stderr_text, c.stderr_text);
  }
}

// CPU time (user and system, in clock ticks) the process has used so far.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

// The server is built as this binary is, unless ZORV_SERVER_SANITIZER names
// the sanitizer of another build (the ThreadSanitizer stage sets it).
bool server_has_address_sanitizer() {
  if (const char* sanitizer = std::getenv("ZORV_SERVER_SANITIZER"); sanitizer != nullptr) {
    return std::string_view(sanitizer) == "address";
  }
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// With no file descriptors left, accepting fails: the error is logged and
// the loop goes on, serving the waiting client once descriptors are back.
TEST(ServerProcess, LogsAcceptErrorsAndKeepsServing) {
  // UBSan's type check probes memory through a pipe, which a process out of
  // descriptors cannot make: it reports a fault at the first virtual call.
  // The ThreadSanitizer stage runs this test.
  if (server_has_address_sanitizer()) {
    GTEST_SKIP() << "needs a server built without AddressSanitizer and UBSan";
  }
  ServerProcess server = start_server();
  // A connect succeeds once the socket listens, before the accept loop and
  // its reactor are made; only a server that answers is serving.
  expect_serving(server);
  rlimit original{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit starved{1, original.rlim_max};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &starved, nullptr), 0);

  auto reply =
      std::async(std::launch::async, [&] { return zorv_test::http_request(server.socket_path(), "GET", "/health"); });
  long cpu_before = cpu_ticks(server.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // accept fails all this while
  long cpu_spent = cpu_ticks(server.pid()) - cpu_before;
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &original, nullptr), 0);

  EXPECT_EQ(reply.get().body, kHealth);
  std::string log = server.stderr_text();
  EXPECT_THAT(log, HasSubstr("Accept error: Too many open files (os error 24)"));
  // The retries back off (10 ms doubling to 1 s) instead of spinning, and
  // the same error is logged at most once a second, with its repeats
  // counted.
  EXPECT_LT(cpu_spent, ::sysconf(_SC_CLK_TCK) / 2) << "CPU ticks spent while out of descriptors";
  std::size_t lines = 0;
  for (std::size_t at = log.find("Accept error"); at != std::string::npos; at = log.find("Accept error", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u) << log;
}

core::UniqueFd send_raw(const fs::path& socket, std::string_view bytes) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = socket.string();
  std::copy(path.begin(), path.end(), address.sun_path);
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return {};
  return fd;
}

bool has_reply(const core::UniqueFd& fd) {
  pollfd ready{fd.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

// Slow calls run on the blocking pool: while more of them are in flight
// than there are threads driving sockets, the health probe and a
// discovery document still answer before any slow call is done.
TEST(ServerProcess, SlowCallsDoNotHoldUpOtherRequests) {
  ServerProcess server = start_server({.env = {{"ZORV_TEST_RPC_DELAY_MS", "3000"}}, .test_hooks = true});
  const std::string body = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  const std::string request =
      "POST /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const unsigned slow_calls = 2 * std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::vector<core::UniqueFd> calls;
  for (unsigned i = 0; i < slow_calls; ++i) {
    calls.push_back(send_raw(server.socket_path(), request));
    ASSERT_TRUE(calls.back());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the server take them up

  expect_serving(server);
  EXPECT_EQ(zorv_test::http_request(server.socket_path(), "GET", "/openrpc.json", {}, zorv_test::Http::V2).status, 200);
  for (const auto& call : calls) EXPECT_FALSE(has_reply(call));

  for (auto& call : calls) {
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(call.get(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    EXPECT_THAT(reply, HasSubstr(R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})"));
  }
}

}  // namespace
