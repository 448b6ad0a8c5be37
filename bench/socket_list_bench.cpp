// list_all_topics over the socket, as a client sees it: the server binary
// (build/<preset>/zorv_voice_server, or ZORV_SERVER_BINARY) on a data
// directory of 10,000 and 100,000 typical topics, called over HTTP/1.1 on one
// connection, one call at a time, after a first (cold) call. Beside it, in
// the same run, the raw read floor of the same files (open, read, close each).
// Reported: p50 wall per call, the server's CPU per call (from
// /proc/<pid>/stat over all calls), its resident memory when idle, its peak
// (VmHWM) and after the calls, once it has been idle for two seconds, long
// enough to free the large buffers it keeps for reuse (VmRSS), and the size
// of the answer.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/data_fixture.hpp"
#include "bench/measure.hpp"
#include "core/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using zorv_bench::Data;
using zorv_bench::measure;
using zorv_bench::read_all_files;

fs::path server_binary() {
  if (const char* binary = std::getenv("ZORV_SERVER_BINARY")) return binary;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zorv_voice_server";
}

// The server binary on `data`, with its socket in a directory of its own;
// stopped with SIGTERM at destruction.
class Server {
 public:
  explicit Server(const fs::path& data) {
    fs::create_directories(base_.path() / "home");
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::setenv("ZORV_VOICE_DATA", data.c_str(), 1);
      ::setenv("ZORV_SOCKET_DIR", (base_.path() / "sock").c_str(), 1);
      ::setenv("HOME", (base_.path() / "home").c_str(), 1);
      const std::string binary = server_binary().string();
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      std::perror(binary.c_str());
      ::_exit(127);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  fs::path socket() const { return base_.path() / "sock" / "zorv_voice" / "rpc.sock"; }

 private:
  core::testing::TempDir base_{"/tmp"};
  pid_t pid_ = -1;
};

// One HTTP/1.1 connection to the server's socket.
class Connection {
 public:
  // Connects, retrying for up to 10 s while the server starts.
  explicit Connection(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // POSTs body to /rpc; gives the answer's body, valid until the next call.
  // The answer is received into one buffer kept from call to call, as a
  // client that makes many calls would, so that the client's own memory
  // handling does not weigh on the figures.
  std::string_view call(const std::string& body) {
    const std::string request = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      std::abort();
    }
    received_.clear();
    std::size_t header_end;
    while ((header_end = received_.find("\r\n\r\n")) == std::string::npos) receive();
    const std::size_t length = content_length(received_.substr(0, header_end));
    received_.reserve(header_end + 4 + length);
    while (received_.size() < header_end + 4 + length) receive();
    return std::string_view(received_).substr(header_end + 4, length);
  }

 private:
  void receive() {
    char buffer[1 << 16];
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) std::abort();
    received_.append(buffer, static_cast<std::size_t>(got));
  }
  static std::size_t content_length(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = head.find("content-length:");
    if (at == std::string::npos) std::abort();
    return std::stoul(head.substr(at + 15));
  }

  core::UniqueFd fd_;
  std::string received_;
};

// The process's user + system CPU so far.
double cpu_ms_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmHWM:" or "VmRSS:" line of /proc/<pid>/status, in MB.
double memory_mb_of(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1000.0;
  }
  return 0;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

void BM_ListAllTopicsOverSocket(benchmark::State& state) {
  Data data;
  data.add_topics(static_cast<int>(state.range(0)), "Home", "note ");
  Server server(data.root());
  Connection connection(server.socket());
  const std::string body = R"({"jsonrpc":"2.0","method":"voiceservice.list_all_topics","id":1})";
  connection.call(R"({"jsonrpc":"2.0","method":"rpc.health","id":0})");
  const double idle_mb = memory_mb_of(server.pid(), "VmRSS:");
  const std::size_t answer = connection.call(body).size();  // cold: the index is filled
  std::vector<double> walls, floors;
  const double cpu_before = cpu_ms_of(server.pid());
  for (auto _ : state) {
    walls.push_back(measure([&] { benchmark::DoNotOptimize(connection.call(body)); }).wall_ms);
  }
  const double cpu_per_call = (cpu_ms_of(server.pid()) - cpu_before) / static_cast<double>(walls.size());
  for (int i = 0; i < 5; ++i) {
    floors.push_back(measure([&] { benchmark::DoNotOptimize(read_all_files(data.root(), {"topic"})); }).wall_ms);
  }
  const double p50 = median_of(walls), floor = median_of(floors);
  state.counters["p50_ms"] = p50;
  state.counters["server_cpu_ms"] = cpu_per_call;
  state.counters["floor_ms"] = floor;
  state.counters["x_floor"] = p50 / floor;
  state.counters["answer_mb"] = static_cast<double>(answer) / 1e6;
  state.counters["idle_rss_mb"] = idle_mb;
  state.counters["peak_rss_mb"] = memory_mb_of(server.pid(), "VmHWM:");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  state.counters["rss_after_mb"] = memory_mb_of(server.pid(), "VmRSS:");
}
// Enough calls for the server's CPU, counted in clock ticks, to be exact to
// a fraction of a millisecond per call.
BENCHMARK(BM_ListAllTopicsOverSocket)->Arg(10000)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListAllTopicsOverSocket)->Arg(100000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
