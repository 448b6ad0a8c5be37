#pragma once
// Whole-binary test fixtures: a temporary directory, the real server process
// on a temporary Unix socket, and HTTP/1.1 and h2c clients for it.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorv_test {

class FakeProvider;

// A fresh directory under /tmp, removed recursively at destruction. Always
// /tmp, whatever TMPDIR says: servers put their sockets in these, and a
// socket's path has to fit a Unix socket address (108 bytes).
class TempDir : public core::testing::TempDir {
 public:
  TempDir() : core::testing::TempDir("/tmp") {}
};

// The value that removes a variable from the server's environment.
inline constexpr std::string_view kUnset = "\x01unset";

struct ServerOptions {
  // Extra or overriding environment variables; a value of kUnset removes one.
  std::map<std::string, std::string> env;
  // Arguments after the binary's path.
  std::vector<std::string> args;
  // A program (looked up on PATH) with its arguments that is started in the
  // server's place and given the binary's path and args after its own, as
  // systemd-socket-activate is.
  std::vector<std::string> launcher;
  // When set, standard error goes to this file (truncated, so it keeps its
  // inode) instead of stderr.txt in the server's directory.
  std::filesystem::path stderr_file;
  // Run the test build of the server, which also reads the test hooks'
  // variables (ZORV_TEST_RPC_DELAY_MS, ZORV_TEST_SHORT_TIMEOUTS), instead of
  // the shipped one.
  bool test_hooks = false;
};

// Options that point the server at `fake` (through the base URL override) as
// its only AI provider, with `api_key` as its key; every other provider's key
// is unset.
ServerOptions only_provider(const FakeProvider& fake, std::string api_key = "or-secret");

// What a server that was expected to fail at start-up left behind.
struct ExitedServer {
  int wait_status = 0;      // raw status from waitpid
  std::string stderr_text;  // everything it wrote on standard error
  std::string stdout_text;  // and on standard output
  // The directory it ran in (its HOME is <root>/home), kept for inspection
  // until the result is destroyed.
  std::shared_ptr<TempDir> root;
};

// The program named by the environment variable `variable`, else `name` at
// the top of this test binary's build tree.
std::filesystem::path built_binary(const char* variable, std::string_view name);

// One running server binary. Movable; the destructor kills (SIGKILL) and
// reaps a server that still runs, then removes its temporary directory.
class ServerProcess {
 public:
  // Starts the binary named by ZORV_SERVER_BINARY (set by ctest; when unset,
  // zorv_voice_server at the top of this test binary's build tree) in a
  // fresh TempDir, which is also its working directory, with HOME=<tmp>/home,
  // ZORV_SOCKET_DIR=<tmp>/sock and ZORV_VOICE_DATA=<tmp>/data, the rest of
  // the environment inherited, plus options.env. Waits (at most
  // 10 s) until the socket accepts; the error tells why it did not.
  static std::expected<ServerProcess, std::string> start(ServerOptions options = {});

  // Runs the binary as start() does but expects it to end by itself (a
  // start-up failure); kills it after `timeout`.
  static ExitedServer run_to_exit(ServerOptions options = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

  ServerProcess(ServerProcess&&) noexcept;
  ServerProcess& operator=(ServerProcess&&) noexcept;
  ~ServerProcess();

  // Where the server listens, following its own rules for ZORV_SOCKET_DIR
  // and HOME; absolute (a relative socket directory is taken from the
  // server's working directory, the TempDir).
  std::filesystem::path socket_path() const { return socket_path_; }
  std::filesystem::path data_dir() const { return data_dir_; }
  std::filesystem::path home() const { return home_; }
  // The TempDir holding everything above (and the server's working directory).
  std::filesystem::path root() const;
  pid_t pid() const { return pid_; }

  // Sends the signal (none when the server has already ended), waits for the
  // server to end and returns the raw wait status.
  int stop(int signal = SIGTERM);
  // What the server wrote on standard error so far.
  std::string stderr_text() const;

 private:
  ServerProcess() = default;
  void kill_and_reap();

  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int wait_status_ = 0;
  std::filesystem::path socket_path_;
  std::filesystem::path data_dir_;
  std::filesystem::path home_;
  std::filesystem::path stderr_path_;
};

enum class Http { V1, V2 };  // V2 = cleartext HTTP/2 with prior knowledge

struct HttpResponse {
  long status = 0;  // 0 when the exchange failed; body then holds curl's error text
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, the final response's only
};

// One request on a fresh connection. A body is sent for any method when not
// empty; HEAD asks for no body.
HttpResponse http_request(const std::filesystem::path& socket, std::string_view method, std::string_view target,
                          std::string_view body = {}, Http version = Http::V1);

// POST /rpc with {"jsonrpc":"2.0","method":method,"params":params,"id":1};
// returns the parsed response envelope. A reply that is not status 200 with
// a JSON body fails the current test and gives null.
nlohmann::json rpc_call(const std::filesystem::path& socket, std::string_view method,
                        const nlohmann::json& params = nlohmann::json::object(), Http version = Http::V1);

// The result of a call of voiceservice.<method>; a call that fails fails
// the current test and gives null.
nlohmann::json voice_result(const std::filesystem::path& socket, std::string_view method, const nlohmann::json& params);

// The error text of a call of voiceservice.<method>; a call that succeeds
// fails the current test and gives "".
std::string voice_error(const std::filesystem::path& socket, std::string_view method, const nlohmann::json& params);

// A sid as text: a result made only of digits arrives as a JSON number.
// Empty for any other value.
std::string sid_text(const nlohmann::json& value);

// The sids of a folder.list or topic.list result (one per line).
std::vector<std::string> listed_sids(const nlohmann::json& listed);

// The body /health answers with: the service's name, "ok" and its version.
std::string health_body();

// Writes `request` as is on a fresh connection, half-closes it and returns
// everything the server sends until it closes (at most 10 s). For requests
// that no HTTP client library would send.
std::string raw_exchange(const std::filesystem::path& socket, std::string_view request);

// A client connection to a Unix socket; empty when it cannot be made.
core::UniqueFd connect_to(const std::filesystem::path& socket);

// Writes all of `bytes`; false once the peer stops taking them.
bool send_all(int fd, std::string_view bytes);

// A fixture base that starts one server (default options) for a whole suite
// of tests that change nothing the others would see.
template <class Base = ::testing::Test>
class SuiteServer : public Base {
 protected:
  static void SetUpTestSuite() {
    auto started = ServerProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = new ServerProcess(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static inline ServerProcess* server_ = nullptr;
};

}  // namespace zorv_test
