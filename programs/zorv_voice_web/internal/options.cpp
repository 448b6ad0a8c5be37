/*
 * Turns the command line and a few environment variables into a full set of options, or into an
 * exit status when the program is to stop at once. parse_options lets CLI11 write mostly into
 * plain local variables, then converts them: listen texts go through parse_endpoint, and an empty
 * socket or token path gets its default. Callers must look at `answered` first, since the options
 * are complete only when it is empty.
 */
#include "zorv_voice_web/internal/options.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "core/socket_path.hpp"
#include "core/sys_error.hpp"
#include "core/version.hpp"

namespace zorv_voice_web::internal {

std::string Endpoint::authority() const {
  // An IPv6 literal contains ':' itself, so without brackets its end and the port would run
  // together.
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The substr is empty when ']' ends the text, so "[::1]" is refused here and close + 2 below
    // stays in range.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last ':' is taken, so "::1:80" splits into ::1 and 80 and is refused by the bracket
    // check below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole port text, or "80x" would pass as 80; the upper bound keeps
  // the cast to 16 bits exact.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  const bool bracketed = text.starts_with('[');
  if (bracketed != address.is_v6()) return std::nullopt;
  return Endpoint{std::string(host), static_cast<std::uint16_t>(value)};
}

std::filesystem::path default_token_file(const char* runtime_dir, const char* state_home, const std::string& home) {
  const auto absolute = [](const char* value) { return value != nullptr && value[0] == '/'; };
  if (absolute(runtime_dir)) return std::filesystem::path(runtime_dir) / "zorv_voice" / "web-token";
  if (absolute(state_home)) return std::filesystem::path(state_home) / "zorv_voice" / "web-token";
  // An empty home gives a path from the root, not one relative to the working directory.
  return std::filesystem::path(home.empty() ? "/" : home) / ".local" / "state" / "zorv_voice" / "web-token";
}

Parsed parse_options(int argc, char** argv) {
  Parsed parsed;
  Options& options = parsed.options;
  CLI::App app{"zorv_voice_web: the Zorv Voice web page on a loopback port"};
  app.name("zorv_voice_web");
  app.set_version_flag("--version", "zorv_voice_web " + std::string(core::kVersion));
  std::vector<std::string> listen;
  app.add_option("--listen", listen,
                 "An address to listen on, ADDRESS:PORT or [IPV6]:PORT, repeatable (default 127.0.0.1:8765 and "
                 "[::1]:8765); ignored when systemd passes the sockets");
  std::string socket;
  app.add_option("--socket", socket, "The service's socket (default: the service's own rule)");
  std::string token_file;
  app.add_option("--token-file", token_file, "Where the token is kept (default $XDG_RUNTIME_DIR/zorv_voice/web-token)");
  long stall = 30;
  app.add_option("--stall-timeout", stall, "Seconds a request's header or body may make no progress (default 30)")
      ->check(CLI::Range(1, 3600));
  long upload_time = 600;
  app.add_option("--upload-time", upload_time, "Seconds a whole upload may take (default 600)")
      ->check(CLI::Range(1, 86400));
  std::uint64_t upload_mb = 64;
  app.add_option("--upload-limit", upload_mb, "Largest recording taken, in MiB (default 64)")
      ->check(CLI::Range(1, 1024));
  app.add_flag("--print-url", options.print_url,
               "Print the page's address with the token (made at first use) and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too; exit() prints the text and returns the
    // status, 0 for those two.
    parsed.answered = app.exit(e);
    return parsed;
  }
  for (const std::string& text : listen) {
    auto endpoint = parse_endpoint(text);
    if (!endpoint) {
      std::cerr << "zorv_voice_web: --listen " << text << ": not ADDRESS:PORT or [IPV6]:PORT\n";
      parsed.answered = 2;
      return parsed;
    }
    options.listen.push_back(*endpoint);
  }
  // Taken before the defaults go in, since afterwards the list is not empty. open_listeners relies
  // on it: a given address that fails is fatal, while one of the two defaults may fail.
  options.listen_given = !options.listen.empty();
  if (options.listen.empty()) options.listen = {{"127.0.0.1", kDefaultPort}, {"::1", kDefaultPort}};
  options.socket = socket.empty() ? core::default_socket_path() : std::filesystem::path(socket);
  options.token_file = token_file.empty() ? default_token_file(std::getenv("XDG_RUNTIME_DIR"),
                                                               std::getenv("XDG_STATE_HOME"), core::home_dir())
                                          : std::filesystem::path(token_file);
  options.stall_timeout = std::chrono::seconds(stall);
  options.upload_time = std::chrono::seconds(upload_time);
  // MiB to bytes: 64 << 20 is 67108864, and the range check above caps the result at 1 GiB.
  options.upload_limit = upload_mb << 20;
  return parsed;
}

}  // namespace zorv_voice_web::internal
