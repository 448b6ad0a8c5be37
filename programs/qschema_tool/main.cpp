// qschema: checks, lists the tokens of, or dumps a schema source.
//   qschema check FILE    exit 0 when FILE parses, else the error on stderr, exit 1
//   qschema tokens FILE   one "{line}:{column} {kind}[ {payload}]" line per token
//   qschema dump FILE     the parsed model as JSON
//   qschema --help | --version
// FILE "-" reads standard input. Token positions, like error positions, count
// from the first line after the "# ===SCHEMA===" marker when there is one.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"
#include "core/version.hpp"
#include "qschema/schema.hpp"
#include "qschema_tool/schema_json.hpp"

namespace {

constexpr std::string_view kUsage = "usage: qschema {check|tokens|dump} FILE  (FILE - reads standard input)\n";

// Laid out for help2man, which makes the manual page from it.
constexpr std::string_view kHelp = R"(Usage: qschema {check|tokens|dump} FILE
Checks, tokenises or dumps a schema written in the Zorv Voice service's
interface language. FILE - reads standard input.

Commands:
  check FILE   exit 0 when FILE parses, else print the error, exit 1
  tokens FILE  one "line:column kind [payload]" line per token
  dump FILE    the parsed model as JSON

Options:
  --help       print this help and exit
  --version    print the version and exit

Positions count from the first line after a "# ===SCHEMA===" marker when
the file has one. Exit status: 0 success, 1 the file does not parse or
cannot be read, 2 usage error.
)";

void write_to(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// The whole content of fd, or the system's text for the failure.
std::expected<std::string, std::string> read_all(int fd) {
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::last_errno_text());
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::string> read_source(const std::string& path) {
  if (path == "-") return read_all(STDIN_FILENO);
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(core::last_errno_text());
  return read_all(fd.get());
}

int fail(const qschema::SchemaError& error) {
  write_to(stderr, error.message() + "\n");
  return 1;
}

int run_tokens(std::string_view source) {
  const auto tokens = qschema::tokenize(qschema::split_source(source).body);
  if (!tokens) return fail(tokens.error());
  std::string out;
  for (const qschema::Token& token : *tokens) out += qschema::describe_token(token) + "\n";
  write_to(stdout, out);
  return 0;
}

int run_dump(std::string_view source) {
  const auto schema = qschema::parse_schema(source);
  if (!schema) return fail(schema.error());
  // Only a description with invalid UTF-8 could make dump throw; replace it.
  write_to(stdout, qschema_tool::schema_to_json(*schema).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  write_to(stdout, "\n");
  return 0;
}

int run(std::string_view command, std::string_view source) {
  if (command == "tokens") return run_tokens(source);
  if (command == "dump") return run_dump(source);
  const auto schema = qschema::parse_schema(source);
  return schema ? 0 : fail(schema.error());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view option = argc == 2 ? argv[1] : "";
  if (option == "--help") {
    write_to(stdout, kHelp);
    return 0;
  }
  if (option == "--version") {
    write_to(stdout, "qschema " + std::string(core::kVersion) + "\n");
    return 0;
  }
  const std::string_view command = argc == 3 ? argv[1] : "";
  if (command != "check" && command != "tokens" && command != "dump") {
    write_to(stderr, kUsage);
    return 2;
  }
  const std::string path = argv[2];
  const auto source = read_source(path);
  if (!source) {
    write_to(stderr, "qschema: " + path + ": " + source.error() + "\n");
    return 1;
  }
  return run(command, *source);
}
