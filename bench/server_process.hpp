#pragma once
// The server binary run for a benchmark and one HTTP/1.1 connection to it,
// shared by the benchmarks that call the service over its socket.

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
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorv_bench {

namespace fs = std::filesystem;

// build/<preset>/zorv_voice_server beside this benchmark's folder, or
// ZORV_SERVER_BINARY.
inline fs::path server_binary() {
  if (const char* binary = std::getenv("ZORV_SERVER_BINARY")) return binary;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zorv_voice_server";
}

// The server binary on `data`, with its socket in a directory of its own
// and `env` added to its environment; stopped with SIGTERM at destruction.
class Server {
 public:
  explicit Server(const fs::path& data, const std::map<std::string, std::string>& env = {}) {
    fs::create_directories(base_.path() / "home");
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::setenv("ZORV_VOICE_DATA", data.c_str(), 1);
      ::setenv("ZORV_SOCKET_DIR", (base_.path() / "sock").c_str(), 1);
      ::setenv("HOME", (base_.path() / "home").c_str(), 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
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

  // The CPU time (user and system, all threads) the server used so far.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
      if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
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
    const std::string request =
        "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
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

// The middle value (the upper one of an even count); 0 for none.
inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

}  // namespace zorv_bench
