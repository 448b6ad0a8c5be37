#pragma once
// The companion's command line and the places it reads from the
// environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_voice_web/error.hpp"

namespace zorv_voice_web::internal {

// An address to listen on: an IP address literal and a port.
struct Endpoint {
  std::string address;  // "127.0.0.1", "::1" (no brackets)
  std::uint16_t port = 0;

  // "127.0.0.1:8765" or "[::1]:8765": how a browser writes it in a URL and
  // in the Host header.
  std::string authority() const;
  bool operator==(const Endpoint&) const = default;
};

// "127.0.0.1:8765", "[::1]:8765" or "[fe80::1%eth0]:80" (an IPv6 address
// in brackets; port 0 lets the system choose one); nothing for anything
// else (names are not resolved).
std::optional<Endpoint> parse_endpoint(std::string_view text);

inline constexpr std::uint16_t kDefaultPort = 8765;

struct Options {
  std::vector<Endpoint> listen;              // the loopback addresses on kDefaultPort unless given
  std::filesystem::path socket;              // the service's socket
  std::filesystem::path token_file;          // where the token is kept
  std::chrono::seconds stall_timeout{30};    // a request's header or body making no progress
  std::chrono::seconds upload_time{600};     // a whole upload
  std::uint64_t upload_limit = 64ull << 20;  // bytes of one recording
  bool print_url = false;
  bool listen_given = false;  // --listen given: each address must be had
};

// Where the token is kept: $XDG_RUNTIME_DIR/zorv_voice/web-token, else
// $XDG_STATE_HOME/zorv_voice/web-token, else
// $HOME/.local/state/zorv_voice/web-token (a variable counts when it holds
// an absolute path).
std::filesystem::path default_token_file(const char* runtime_dir, const char* state_home, const std::string& home);

// Parses the command line. Answered at once (help, version, a usage error
// with its message on standard error): the exit status; otherwise the
// options.
struct Parsed {
  std::optional<int> answered;
  Options options;
};
Parsed parse_options(int argc, char** argv);

}  // namespace zorv_voice_web::internal
