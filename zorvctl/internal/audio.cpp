// audio path | ls | add | rm.

#include <filesystem>
#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/support.hpp"

namespace zorvctl {

using nlohmann::json;
using internal::voice;
namespace fs = std::filesystem;

namespace {

Result<Entry> topic_at(const Context& ctx, const std::string& path) { return lookup(ctx.client, path, Want::Topic); }

// "wav" or "ogg" from --format or the file's extension.
Result<std::string> audio_format(const std::string& file, const std::string& format) {
  // An explicit format wins; the extension counts when none was given.
  std::string f = format;
  if (f.empty()) {
    const std::string ext = fs::path(file).extension().string();
    // extension() keeps the dot, so "talk.ogg" yields ".ogg" and substr(1) leaves "ogg".
    f = ext.empty() ? "" : ext.substr(1);
  }
  if (f != "wav" && f != "ogg") return fail(Exit::Usage, "cannot tell the format of " + file + " (give --format wav|ogg)");
  return f;
}

}  // namespace

Result<void> audio_path_command(const Context& ctx, const std::string& path) {
  const Entry at = TRY(topic_at(ctx, path));
  json dir = TRY(ctx.client.call({voice("get_audio_path"), {{"topic_sid", at.sid()}}}));
  // The comma runs emit first and then yields the empty success that the function returns.
  if (ctx.json) return ctx.emit(dir), Result<void>{};
  ctx.out << dir.get<std::string>() << '\n';
  return {};
}

Result<void> audio_ls_command(const Context& ctx, const std::string& path) {
  const Entry at = TRY(topic_at(ctx, path));
  const json files = at.record->value("audio_files", json::array());
  if (ctx.json) return ctx.emit(files), Result<void>{};
  for (const json& f : files) {
    char line[64];
    // The columns have fixed widths, so they fit a small buffer; the filename can be of any length
    // and is streamed after it.
    std::snprintf(line, sizeof line, "%-4s %12llu  ", f.value("format", "").c_str(),
                  static_cast<unsigned long long>(f.value("size", 0ULL)));
    ctx.out << line << f.value("filename", "") << '\n';
  }
  return {};
}

Result<void> audio_add_command(const Context& ctx, const std::string& path, const std::string& file,
                               const std::string& format) {
  // The format and the local file are checked before the service is asked, so a mistyped argument
  // costs no call.
  const std::string kind = TRY(audio_format(file, format));
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return fail(Exit::NotFound, "no file " + file);
  const Entry at = TRY(topic_at(ctx, path));
  json dir = TRY(ctx.client.call({voice("get_audio_path"), {{"topic_sid", at.sid()}}}));
  const std::string name = fs::path(file).filename().string();
  const fs::path target = fs::path(dir.get<std::string>()) / name;
  // This process writes into the directory the service named, so that path must be reachable from
  // here. A file of the same name there is replaced.
  fs::copy_file(file, target, fs::copy_options::overwrite_existing, error);
  if (error) return fail(Exit::Service, "cannot copy " + file + " to " + target.string() + ": " + error.message());
  const std::uintmax_t size = fs::file_size(target, error);
  // Registering comes after the copy, so a failed copy leaves no record of a file that did not
  // arrive. If registering fails, the copied file stays. A size that cannot be read is sent as 0
  // instead of failing the command.
  json topic = TRY(ctx.client.call(
      {voice("register_audio"), {{"topic_sid", at.sid()}, {"filename", name}, {"format", kind}, {"size", error ? 0 : size}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

Result<void> audio_rm_command(const Context& ctx, const std::string& path, const std::string& name) {
  const Entry at = TRY(topic_at(ctx, path));
  // The name goes to the service as typed; it is not compared with the topic's audio_files here.
  json topic = TRY(ctx.client.call({voice("delete_audio"), {{"topic_sid", at.sid()}, {"filename", name}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

}  // namespace zorvctl
