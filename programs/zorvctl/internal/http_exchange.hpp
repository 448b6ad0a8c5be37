#pragma once
// HTTP/1.1 exchanges over the Unix socket, each on a connection of its own,
// all in flight at once on one io_context run by the calling thread.

#include <filesystem>
#include <string>
#include <vector>

#include "zorvctl/error.hpp"
#include "zorvctl/internal/client.hpp"

namespace zorvctl::internal {

struct HttpRequest {
  bool post = false;  // POST with the body, otherwise GET
  std::string target;
  std::string body;
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// The replies in the order of the requests, or Exit::Unreachable naming the
// socket when a connection fails or the wait limit passes.
Result<std::vector<HttpReply>> exchange(const std::filesystem::path& socket, const std::vector<HttpRequest>& requests,
                                        const WaitOptions& wait);

// The text of Exit::Unreachable: the socket, what failed (`detail`), and
// where to look next: the systemd units when the package's user unit is
// installed (`unit_installed`), else how to start the service by hand.
std::string unreachable_text(const std::filesystem::path& socket, const std::string& detail, bool unit_installed);

}  // namespace zorvctl::internal
