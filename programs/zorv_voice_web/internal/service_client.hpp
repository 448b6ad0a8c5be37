#pragma once
// The companion's calls to the service: one HTTP/1.1 request on a fresh
// connection to its Unix socket, bounded in time and in the size of the
// answer.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "zorv_voice_web/error.hpp"

namespace zorv_voice_web::internal {

// Largest answer taken from the service.
inline constexpr std::uint64_t kServiceAnswerLimit = 64ull << 20;

struct ServiceAnswer {
  unsigned status = 0;
  std::string body;
};

// POSTs `body` (a JSON-RPC request) to /rpc on the service's socket and
// reads the answer, all within `timeout`.
boost::asio::awaitable<Result<ServiceAnswer>> call_service(std::filesystem::path socket, std::string body,
                                                           std::chrono::seconds timeout);

}  // namespace zorv_voice_web::internal
