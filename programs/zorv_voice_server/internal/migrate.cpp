/*
 * Handles the --migrate-devices command line: arguments are parsed first, then the socket path is
 * claimed, and only then do the parsed numbers go to voice_rpc::migrate_devices; the first step
 * that fails ends the run. Malformed arguments are therefore turned away before the socket path is
 * touched. The contributor count and each device id pass through the same small_number check.
 */
#include "zorv_voice_server/internal/migrate.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/socket_path.hpp"
#include "voice_rpc/service_state.hpp"
#include "zorv_voice_server/internal/listener.hpp"

namespace zorv_voice_server::internal {
namespace {

constexpr std::string_view kUsage =
    "usage: zorv_voice_server --migrate-devices <number of contributors> <device id>[,<device id>...]\n";

void print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// A decimal number of at most three digits.
std::optional<std::uint16_t> small_number(std::string_view text) {
  // Checked before std::stoi, which then sees one to three digits and cannot throw; the largest
  // result, 999, fits 16 bits. A sign or a space gives nothing.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::stoi(std::string(text)));
}

std::optional<std::vector<std::uint16_t>> device_ids(std::string_view text) {
  std::vector<std::uint16_t> ids;
  while (true) {
    const auto comma = text.find(',');
    // With no comma left, substr takes the whole rest. An empty piece is refused, so "3,4" gives 3
    // and 4, but "3,,4" and "3," give nothing.
    auto id = small_number(text.substr(0, comma));
    if (!id) return std::nullopt;
    ids.push_back(*id);
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

int failed(const std::string& text) {
  print(stderr, "zorv_voice_server: " + text + "\n");
  return 1;
}

}  // namespace

std::optional<int> migrate_devices(int argc, const char* const* argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--migrate-devices") return std::nullopt;
  const auto contributors = argc == 4 ? small_number(argv[2]) : std::nullopt;
  const auto devices = argc == 4 ? device_ids(argv[3]) : std::nullopt;
  if (!contributors || !devices) {
    print(stderr, kUsage);
    return 2;
  }
  // A service on this environment's socket would go on allocating with the
  // old stride: it must be stopped first.
  auto claimed = claim_socket_path(core::default_socket_path());
  if (!claimed) return failed(claimed.error().message() + "; stop it before migrating");
  auto report = voice_rpc::migrate_devices(*contributors, *devices);
  if (!report) return failed(report.error().message());
  print(stdout, *report);
  return 0;
}

}  // namespace zorv_voice_server::internal
