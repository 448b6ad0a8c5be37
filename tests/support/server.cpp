/*
 * Runs the server binary as a child process in a temporary directory of its own and talks to it
 * over its Unix socket. Starting builds the child's environment, works out from it the socket path
 * the server should choose, spawns, then either polls until that socket accepts or waits for the
 * exit. The request helpers stack up: the voice calls go through the JSON-RPC call, which goes
 * through one libcurl request. Raw exchanges skip libcurl and write bytes to a plain connection.
 * Failures come back as values or as non-fatal GoogleTest failures.
 */
#include "tests/support/server.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "tests/support/fake_provider.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace zorv_test {

std::filesystem::path built_binary(const char* variable, std::string_view name) {
  // A variable that is set but empty counts as unset, so the path next to the test binary is used.
  if (const char* named = std::getenv(variable); named != nullptr && *named != '\0') return named;
  // Run by hand: <build>/tests/integration_tests → <build>/<name>.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / name;
}

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// The shipped server, or the build of it with the test hooks.
std::filesystem::path server_binary(bool test_hooks = false) {
  return test_hooks ? built_binary("ZORV_TEST_HOOKS_BINARY", "zorv_voice_server_test_hooks")
                    : built_binary("ZORV_SERVER_BINARY", "zorv_voice_server");
}

// Copies this process's environment into a map. Each entry is split at its first '=', so "A=b=c"
// gives A the value "b=c"; an entry without '=' is skipped, and of two entries with one name the
// first stays.
Env inherited_environment() {
  Env env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

// Layers three sources, later ones winning: the inherited environment, the directories below
// `root`, then the test's own settings. Thus a test can replace even HOME or the socket directory.
Env server_environment(const fs::path& root, const ServerOptions& options) {
  Env env = inherited_environment();
  env.erase("ZORV_LOG_DIR");
  env["HOME"] = (root / "home").string();
  env["ZORV_SOCKET_DIR"] = (root / "sock").string();
  env["ZORV_VOICE_DATA"] = (root / "data").string();
  for (const auto& [name, value] : options.env) {
    // kUnset is a marker, not a value: it removes the name altogether, which differs from setting
    // it to an empty string.
    if (value == kUnset) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  return env;
}

// The server's own socket rules, seen from its working directory `root`: a
// value that is not UTF-8 counts as unset.
fs::path expected_socket_path(const fs::path& root, const Env& env) {
  // ZORV_SOCKET_DIR comes first, then HOME, then the fixed path. With root /tmp/t and no overrides
  // the result is /tmp/t/sock/zorv_voice/rpc.sock. This has to stay in step with the server's
  // choice, as start() polls just this path.
  fs::path base;
  auto dir = env.find("ZORV_SOCKET_DIR");
  auto home = env.find("HOME");
  if (dir != env.end() && core::is_valid_utf8(dir->second)) {
    base = dir->second;
  } else if (home != env.end() && core::is_valid_utf8(home->second)) {
    base = home->second + "/zorv/var/sockets";
  } else {
    base = "/root/zorv/var/sockets";
  }
  // The child runs with `root` as its working directory, while this process does not, so a
  // relative value is resolved here: "s" becomes <root>/s.
  if (base.is_relative()) base = root / base;
  return base / "zorv_voice" / "rpc.sock";
}

// posix_spawn of the server with its cwd at root, stdin on /dev/null and
// stdout/stderr captured to files in root.
pid_t spawn_server(const fs::path& root, const Env& env, const ServerOptions& options) {
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : env) env_lines.push_back(name + "=" + value);
  // The pointers are taken only once env_lines is complete: a vector that grows moves its strings,
  // and pointers to their characters could dangle. The words of the command line below are handled
  // in the same order.
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  std::string binary = server_binary(options.test_hooks).string();
  std::string stdout_path = (root / "stdout.txt").string();
  std::string stderr_path = (options.stderr_file.empty() ? root / "stderr.txt" : options.stderr_file).string();
  std::string cwd = root.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added. The change of directory comes after the opens, so a
  // relative stderr_file is resolved from the test's directory, the same one from which it is read
  // back later.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The launcher's words go in front of the binary, which becomes an argument to it. The pid
  // returned is then that of the launcher process.
  std::vector<std::string> words = options.launcher;
  words.push_back(binary);
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks argv[0] up in PATH when it has no slash, so a launcher can be given by its
  // bare name. Errors arrive as the return value, not in errno.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

}  // namespace

// Returns a server only after its socket has accepted a connection, so the caller can send
// requests at once. An early exit or 10 seconds without a connection gives an error text that
// includes the captured stderr.
std::expected<ServerProcess, std::string> ServerProcess::start(ServerOptions options) {
  ServerProcess server;
  server.dir_ = std::make_unique<TempDir>();
  const fs::path& root = server.dir_->path();
  fs::create_directories(root / "home");
  Env env = server_environment(root, options);
  server.socket_path_ = expected_socket_path(root, env);
  server.home_ = env.contains("HOME") ? fs::path(env["HOME"]) : fs::path();
  server.data_dir_ = env.contains("ZORV_VOICE_DATA") ? fs::path(env["ZORV_VOICE_DATA"]) : fs::path();
  server.stderr_path_ = options.stderr_file.empty() ? root / "stderr.txt" : options.stderr_file;
  server.pid_ = spawn_server(root, env, options);
  if (server.pid_ < 0) return std::unexpected("cannot start " + server_binary(options.test_hooks).string());

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // This probe connection is a temporary and carries no bytes. Returning moves `server` out,
    // which leaves the local with pid -1, so its destructor does not kill the child.
    if (connect_to(server.socket_path_)) return server;
    int status = 0;
    if (::waitpid(server.pid_, &status, WNOHANG) == server.pid_) {
      // The child has been reaped and its pid may be reused by the system; -1 keeps the destructor
      // from signalling it.
      server.pid_ = -1;
      return std::unexpected("server " + describe_status(status) +
                             " before listening; stderr: " + server.stderr_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The text is built while the files still exist; after that the destructor of `server` kills and
  // reaps the child.
  return std::unexpected("server did not accept on " + server.socket_path_.string() +
                         " within 10 s; stderr: " + server.stderr_text());
}

// For runs that are expected to end by themselves. The exit is polled every 10 ms; at the timeout
// the child gets SIGKILL, and the wait status then shows that signal instead of an exit code.
ExitedServer ServerProcess::run_to_exit(ServerOptions options, std::chrono::milliseconds timeout) {
  auto root = std::make_shared<TempDir>();
  const TempDir& dir = *root;
  fs::create_directories(dir.path() / "home");
  pid_t pid = spawn_server(dir.path(), server_environment(dir.path(), options), options);
  ExitedServer result;
  // The result shares ownership of the directory, so a test can still inspect what the server left
  // there.
  result.root = root;
  if (pid < 0) return {-1, "cannot start " + server_binary(options.test_hooks).string()};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::waitpid(pid, &result.wait_status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &result.wait_status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.stderr_text =
      core::testing::read_file(options.stderr_file.empty() ? dir.path() / "stderr.txt" : options.stderr_file);
  result.stdout_text = core::testing::read_file(dir.path() / "stdout.txt");
  return result;
}

// The source's pid becomes -1, so exactly one object is left to kill and reap the child.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : dir_(std::move(other.dir_)),
      pid_(std::exchange(other.pid_, -1)),
      wait_status_(other.wait_status_),
      socket_path_(std::move(other.socket_path_)),
      data_dir_(std::move(other.data_dir_)),
      home_(std::move(other.home_)),
      stderr_path_(std::move(other.stderr_path_)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first, before the directory it runs in is released by the
    // next assignment.
    kill_and_reap();
    dir_ = std::move(other.dir_);
    pid_ = std::exchange(other.pid_, -1);
    wait_status_ = other.wait_status_;
    socket_path_ = std::move(other.socket_path_);
    data_dir_ = std::move(other.data_dir_);
    home_ = std::move(other.home_);
    stderr_path_ = std::move(other.stderr_path_);
  }
  return *this;
}

ServerProcess::~ServerProcess() { kill_and_reap(); }

void ServerProcess::kill_and_reap() {
  // The guard matters beyond saving work: kill() with 0 signals the caller's whole process group,
  // and with -1 every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &wait_status_, 0);
  pid_ = -1;
}

std::filesystem::path ServerProcess::root() const { return dir_ ? dir_->path() : fs::path(); }

// Sends the signal and blocks, with no time limit, until the child has ended. The wait status is
// kept, so a further call sends nothing and returns the same status.
int ServerProcess::stop(int signal) {
  if (pid_ <= 0) return wait_status_;
  ::kill(pid_, signal);
  ::waitpid(pid_, &wait_status_, 0);
  pid_ = -1;
  return wait_status_;
}

std::string ServerProcess::stderr_text() const {
  return stderr_path_.empty() ? std::string() : core::testing::read_file(stderr_path_);
}

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl may deliver a body in several pieces, so each is appended. Returning any count other
// than the one given would make it abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Keeps the header lines of the last response only (a 100 Continue comes first).
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over; the full count is still
  // returned so that the transfer goes on.
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  // Names are lower-cased, since HTTP/1.1 servers may use any case: "Content-Type: text/plain\r\n"
  // is stored as "content-type" with "text/plain". The lambda takes unsigned char because tolower
  // is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  // A header that occurs more than once keeps its last value.
  headers[name] = std::string(value);
  return size * count;
}

}  // namespace

HttpResponse http_request(const std::filesystem::path& socket, std::string_view method, std::string_view target,
                          std::string_view body, Http version) {
  // Set up once, on the first request, and cleaned up when the program ends.
  static CurlGlobal global;
  HttpResponse response;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  // The host only fills the URL and the Host header; the connection goes to the Unix socket.
  std::string url = "http://localhost" + std::string(target);
  std::string socket_text = socket.string();
  std::string method_text(method);
  curl_easy_setopt(curl.get(), CURLOPT_UNIX_SOCKET_PATH, socket_text.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION,
                   version == Http::V2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  // Keeps proxy settings in the test's environment from applying.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 300L);
  if (method == "HEAD") {
    // Without this libcurl would wait for a body that an answer to HEAD never has.
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  } else if (!body.empty() || method == "POST") {
    // libcurl does not copy these bytes, so `body` must stay alive until the transfer is done. The
    // explicit size lets it hold NUL bytes and go without a terminator. Another method with a
    // body, such as PUT, is sent as a POST with its method word replaced.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response.headers);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    // Status 0 marks a failed transfer, as no HTTP response has it; the body then carries
    // libcurl's message.
    return {0, std::string("curl: ") + curl_easy_strerror(rc), {}};
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Returns the whole envelope, so an answer holding "error" also passes through here. A status
// other than 200 or a body that is not JSON fails the test without ending it, and gives null.
nlohmann::json rpc_call(const std::filesystem::path& socket, std::string_view method, const nlohmann::json& params,
                        Http version) {
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
  HttpResponse response = http_request(socket, "POST", "/rpc", request.dump(), version);
  if (response.status != 200) {
    ADD_FAILURE() << "POST /rpc " << method << ": status " << response.status << ", body " << response.body;
    return nullptr;
  }
  // With exceptions turned off, a parse error yields a discarded value, which is checked next.
  nlohmann::json envelope = nlohmann::json::parse(response.body, nullptr, false);
  if (envelope.is_discarded()) {
    ADD_FAILURE() << "POST /rpc " << method << ": body is not JSON: " << response.body;
    return nullptr;
  }
  return envelope;
}

// The method is given without its prefix: "search" is sent as "voiceservice.search".
nlohmann::json voice_result(const std::filesystem::path& socket, std::string_view method,
                            const nlohmann::json& params) {
  nlohmann::json answer = rpc_call(socket, "voiceservice." + std::string(method), params);
  EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
  return answer.value("result", nlohmann::json());
}

// The counterpart for calls that must fail: an answer without "error" fails the test and gives an
// empty string.
std::string voice_error(const std::filesystem::path& socket, std::string_view method, const nlohmann::json& params) {
  nlohmann::json answer = rpc_call(socket, "voiceservice." + std::string(method), params);
  EXPECT_TRUE(answer.contains("error")) << method << ": " << answer.dump();
  return answer.contains("error") ? answer["error"]["message"].get<std::string>() : std::string();
}

std::string health_body() {
  return R"({"service":"zorv_voice","status":"ok","version":")" + std::string(core::kVersion) + "\"}";
}

// Sends the bytes as they are, closes the sending side so the server sees the end of input, and
// collects the reply until the server closes or 10 seconds pass. On the time limit, what has
// arrived so far is returned.
std::string raw_exchange(const std::filesystem::path& socket, std::string_view request) {
  core::UniqueFd fd = connect_to(socket);
  if (!fd) return {};
  send_all(fd.get(), request);
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd.get(), POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check its deadline even when the server sends
    // nothing.
    if (::poll(&ready, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

core::UniqueFd connect_to(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = socket.string();
  // A path must leave room for the closing NUL, which the zeroed address supplies. Linux has 108
  // bytes here, so 107 is the longest path accepted.
  if (text.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, text.data(), text.size());
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // A send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns
    // a connection closed by the peer into an error return; otherwise SIGPIPE would end the test
    // program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Points the server at the fake provider and removes the other providers' keys, which it could
// otherwise inherit from the environment of whoever runs the tests.
ServerOptions only_provider(const FakeProvider& fake, std::string api_key) {
  return {{{"OPENROUTER_API_KEY", std::move(api_key)},
           {"ZORV_OPENROUTER_BASE_URL", fake.base_url()},
           {"SAMBANOVA_API_KEY", std::string(kUnset)},
           {"GROQ_API_KEY", std::string(kUnset)},
           {"DEEPINFRA_API_KEY", std::string(kUnset)}}};
}

std::string sid_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Numbers parsed from JSON text are unsigned unless negative, so 42 gives "42". A json value
  // built from a plain C++ int is signed and gives an empty string, like every other type.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return {};
}

std::vector<std::string> listed_sids(const nlohmann::json& listed) {
  std::string text = sid_text(listed);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a line feed ends at the end of the text. "a\nb\n" gives "a" and "b" with
    // no empty entry after them, while an empty line in the middle is kept as an empty string.
    std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace zorv_test
