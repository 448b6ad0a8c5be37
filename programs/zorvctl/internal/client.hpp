#pragma once
// The service's socket as a client sees it: HTTP/1.1 requests over the Unix
// socket, JSON-RPC calls at /rpc. Each request uses a connection of its own;
// several calls can be in flight at once (the service runs them in parallel).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvctl/error.hpp"

namespace zorvctl::internal {

// "voiceservice." + operation: a voice method as the service names it.
std::string voice(std::string_view operation);

// The largest request body the service takes: a text sent in one call (a
// note's content, a transform's Markdown) must fit it with its envelope.
inline constexpr std::size_t kMaxCallBytes = 2 * 1024 * 1024;

struct RpcCall {
  std::string method;  // as the service names it, e.g. "voiceservice.create_topic"
  nlohmann::json params = nlohmann::json::object();
};

struct WaitOptions {
  // The whole exchange ends (Exit::Unreachable) when this much time passed.
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  // Called on the calling thread about every 100 ms while the answer is
  // awaited, with the time since the request was sent.
  std::function<void(std::chrono::milliseconds)> on_tick;
};

class Client {
 public:
  explicit Client(std::filesystem::path socket) : socket_(std::move(socket)) {}

  const std::filesystem::path& socket() const { return socket_; }

  // The `result` of one call. A JSON-RPC error is Exit::Service with the
  // service's message (Exit::NotFound when it begins "Not found: ").
  Result<nlohmann::json> call(const RpcCall& call, const WaitOptions& wait = {}) const;

  // Several calls sent at once on separate connections; the results in the
  // order of `calls`, or the first failure.
  Result<std::vector<nlohmann::json>> call_all(const std::vector<RpcCall>& calls, const WaitOptions& wait = {}) const;

  // The body of a GET of `target` (status 200 only).
  Result<std::string> get(std::string_view target) const;

 private:
  std::filesystem::path socket_;
};

}  // namespace zorvctl::internal
