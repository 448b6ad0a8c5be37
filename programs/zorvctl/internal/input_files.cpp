/*
 * Reads a command's input whole into memory, from a file or standard input, and checks it as UTF-8
 * in one place for both, and writes bytes back to a file, naming the path when a file cannot be
 * opened.
 */
#include "zorvctl/internal/input_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace zorvctl::internal {
namespace {

// The whole file; Exit::NotFound naming the file when it cannot be read.
Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Exit::NotFound, "cannot read " + path.string() + ": " + core::last_errno_text());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Result<std::string> read_input(const Context& ctx, const std::string& input) {
  std::string text;
  if (input == "-") {
    if (ctx.stdin_tty) ctx.err << "zorvctl: reading the content from standard input (end it with Ctrl-D)\n";
    // Takes the bytes as they come; formatted reading with >> would drop the whitespace.
    text.assign(std::istreambuf_iterator<char>(ctx.in), std::istreambuf_iterator<char>());
  } else {
    text = TRY(read_file(input));
  }
  if (!core::is_valid_utf8(text)) {
    return fail(Exit::Usage, (input == "-" ? std::string("standard input") : input) + " is not UTF-8 text");
  }
  return text;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC empties an existing file at the open, so a write that fails later leaves it shortened
  // and its old content gone.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(Exit::Service, "cannot write " + path.string() + ": " + core::last_errno_text());
  while (!bytes.empty()) {
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round sends the
    // remaining 6.
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) return fail(Exit::Service, "cannot write " + path.string() + ": " + core::last_errno_text());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zorvctl::internal
