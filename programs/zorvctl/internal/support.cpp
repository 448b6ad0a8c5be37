/*
 * Reads and writes local files, finds the service's data on disk and takes facts from its
 * interface document, for the commands to share. The route to a transform's text starts with
 * data_dir, which asks the service for an audio path and derives the directory; transform_text
 * then opens that directory and reads the file below it. transform_styles builds on
 * interface_document, which fetches and parses anew on each call. Failures come back as a Result
 * with an exit code and a message, and nothing is cached between calls.
 */
#include "zorvctl/internal/support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "zorvctl/internal/local_files.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {
// A transform read for display or search; far more than any reply.
constexpr std::size_t kMaxTransformRead = 64 * 1024 * 1024;
}  // namespace

Result<std::string> read_input(const Context& ctx, const std::string& input) {
  std::string text;
  if (input == "-") {
    if (ctx.stdin_tty) ctx.err << "zorvctl: reading the content from standard input (end it with Ctrl-D)\n";
    text.assign(std::istreambuf_iterator<char>(ctx.in), std::istreambuf_iterator<char>());
  } else {
    text = TRY(read_file(input));
  }
  // Checked after both branches, so standard input and files meet the same rule before the text
  // goes any further.
  if (!core::is_valid_utf8(text)) {
    return fail(Exit::Usage, (input == "-" ? std::string("standard input") : input) + " is not UTF-8 text");
  }
  return text;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Exit::NotFound, "cannot read " + path.string() + ": " + core::last_errno_text());
  std::ostringstream text;
  // Streaming an empty file sets the fail bit on `text`, but str() still gives "", so an empty
  // file reads as empty text.
  text << in.rdbuf();
  return text.str();
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW looks only at the last part of the path; links in its parent directories are
  // followed. O_TRUNC empties an existing file at once, so empty `bytes` leaves an empty file
  // without a write.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(Exit::Service, "cannot write " + path.string() + ": " + core::last_errno_text());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) return fail(Exit::Service, "cannot write " + path.string() + ": " + core::last_errno_text());
    // write(2) may take less than it was offered: if 4 of 10 bytes went out, the next round offers
    // the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::filesystem::path> data_dir(const Context& ctx, const std::string& sid) {
  json audio = TRY(ctx.client.call({voice("get_audio_path"), {{"topic_sid", sid}}}));
  if (!audio.is_string()) return fail(Exit::Service, "the audio path is not a text");
  // Two steps up from the audio path: /d/audio/x gives /d/audio, then /d. A trailing slash would
  // use up one of the steps.
  return std::filesystem::path(audio.get<std::string>()).parent_path().parent_path();
}

Result<std::string> transform_text(const Context& ctx, const std::filesystem::path& data, const std::string& sid,
                                   const json& entry) {
  (void)ctx;
  const std::string filename = entry.value("filename", "");
  // The name is joined into a path below, so it must be a single plain component: a slash or ".."
  // could lead out of the topic's own folder.
  if (filename.empty() || filename.find('/') != std::string::npos || filename == "." || filename == "..") {
    return fail(Exit::Service, "the transform entry names no file");
  }
  // Reached without following a link planted in the data directory.
  const LocalDir dir = TRY(open_local_dir(data, false));
  return read_below(dir, "transforms/" + sid + "/" + filename, kMaxTransformRead);
}

Result<json> interface_document(const Context& ctx) {
  std::string text = TRY(ctx.client.get("/openrpc.json"));
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return fail(Exit::Service, "the service's interface document is not JSON");
  return document;
}

Result<std::vector<std::string>> transform_styles(const Context& ctx) {
  json document = TRY(interface_document(ctx));
  const json* values = &document;
  for (const char* key : {"components", "schemas", "TransformStyle", "enum"}) {
    // Tested at each level before stepping down, because indexing a const JSON object with an
    // absent key is undefined. `values` points into the local document, so the names are copied
    // out.
    if (!values->is_object() || !values->contains(key)) {
      return fail(Exit::Service, "the interface document lists no transform styles");
    }
    values = &(*values)[key];
  }
  std::vector<std::string> styles;
  for (const json& v : *values) {
    if (v.is_string()) styles.push_back(v.get<std::string>());
  }
  return styles;
}

// Only ever adds an "s", so `word` must be one whose plural is formed that way.
std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

bool is_within(std::string_view path, std::string_view folder) {
  if (folder.empty() || path == folder) return true;
  // The slash test keeps siblings apart: for folder "a/b", "a/b/c" has '/' at index 3 and is
  // inside, "a/bc" has 'c' there and is not. `folder` must come without a trailing slash.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string voice(std::string_view operation) { return "voiceservice." + std::string(operation); }

}  // namespace zorvctl::internal
