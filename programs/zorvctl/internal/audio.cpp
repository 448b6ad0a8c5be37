// audio path | ls | add | rm.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>

#include "core/audio_format.hpp"
#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/local_files.hpp"
#include "zorvctl/internal/transcribe.hpp"

namespace zorvctl::internal {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Want::Topic makes a folder or the root an error here, so callers can use at.topic unchecked. The
// Entry shares ownership of the catalog it points into, so at.sent and at.topic stay valid while
// it is held.
Result<Entry> topic_at(const Context& ctx, const std::string& path) { return lookup(ctx.client, path, Want::Topic); }

// The user's file, opened as named (a link the user gives is followed),
// and its first bytes.
struct Recording {
  core::UniqueFd fd;
  std::string head;
};

Result<Recording> open_recording(const std::string& file) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, so the
  // regular-file test below gets its turn. O_NOCTTY keeps a terminal device from becoming the
  // controlling terminal.
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd && (errno == ENOENT || errno == ENOTDIR)) return fail(Exit::NotFound, "no file " + file);
  if (!fd) return fail(Exit::NotFound, "cannot read " + file + ": " + core::last_errno_text());
  struct stat info {};
  // Tests the open descriptor and not the name, so the file checked is the one that is sniffed and
  // copied, even if the name changes meanwhile.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(Exit::Usage, file + " is not a regular file");
  }
  std::string head(core::kAudioSniffBytes, '\0');
  // pread leaves the file offset at 0 for the later copy. A file shorter than the buffer gives a
  // smaller n, 0 for an empty one, and the resize below drops the unused zero bytes.
  const ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
  if (n < 0) return fail(Exit::Service, "cannot read " + file + ": " + core::last_errno_text());
  head.resize(static_cast<std::size_t>(n));
  return Recording{std::move(fd), std::move(head)};
}

// --format as given, else the container the first bytes show.
Result<std::string> audio_format(const std::string& file, const std::string& head, const std::string& format) {
  // A given format wins, and the head is then not looked at.
  if (!format.empty()) return format;
  if (auto found = core::sniff_audio_format(head)) return *found;
  return fail(Exit::Usage, file +
                               " is not a recording zorvctl recognises (WAV, Ogg, WebM, M4A/MP4, MP3, AAC or FLAC, "
                               "told from its first bytes); give --format to register it anyway");
}

}  // namespace

Result<void> audio_path_command(const Context& ctx, const std::string& path) {
  const Entry at = TRY(topic_at(ctx, path));
  json dir = TRY(ctx.client.call({voice("get_audio_path"), {{"topic_sid", at.sid()}}}));
  if (ctx.json) return ctx.emit(dir), Result<void>{};
  ctx.out << dir.get<std::string>() << '\n';
  return {};
}

Result<void> audio_ls_command(const Context& ctx, const std::string& path) {
  const Entry at = TRY(topic_at(ctx, path));
  // With --json, the list as the service sent it.
  if (ctx.json) return ctx.emit(at.sent->at("audio_files")), Result<void>{};
  for (const AudioEntry& f : at.topic->audio_files) {
    char line[64];
    // The format is padded to 4 columns and the size to 12, so names start at column 20 while both
    // fit their columns.
    std::snprintf(line, sizeof line, "%-4s %12llu  ", f.format.c_str(), static_cast<unsigned long long>(f.size));
    ctx.out << line << f.filename << '\n';
  }
  return {};
}

Result<void> audio_add_command(const Context& ctx, const std::string& path, const std::string& file,
                               const std::string& format, const std::optional<TranscribeOptions>& transcribe) {
  // The file and its format are checked before the first call to the service, so a bad file ends
  // the command with nothing changed.
  const Recording recording = TRY(open_recording(file));
  const std::string kind = TRY(audio_format(file, recording.head, format));
  const Entry at = TRY(topic_at(ctx, path));
  json dir = TRY(ctx.client.call({voice("get_audio_path"), {{"topic_sid", at.sid()}}}));
  if (!dir.is_string()) return fail(Exit::Service, "the audio path is not a text");
  const std::string name = fs::path(file).filename().string();
  // The copy goes below the data directory, so that a link planted in
  // place of audio/<sid> or of the file is refused, never written through.
  const fs::path audio_dir = dir.get<std::string>();
  // Two steps up from the service's path give the data directory: /d/audio/12 becomes /d, and
  // audio/12 is added again below it.
  const LocalDir data = TRY(open_local_dir(audio_dir.parent_path().parent_path(), false));
  // The copy comes before register_audio: if it fails, the service is not told of a recording that
  // is not there. The size it returns is the one registered.
  const std::uint64_t size = TRY(replace_below(recording.fd.get(), file, data, "audio/" + at.sid(), name));
  json topic = TRY(ctx.client.call(
      {voice("register_audio"), {{"topic_sid", at.sid()}, {"filename", name}, {"format", kind}, {"size", size}}}));
  if (!transcribe) {
    if (ctx.json) ctx.emit(topic);
    return {};
  }
  // A failure here returns the error, but the copy and the registration stay in place.
  const json status = TRY(transcribe_recording(ctx, at, name, *transcribe));
  if (ctx.json) return ctx.emit(json{{"topic", topic}, {"transcription", status}}), Result<void>{};
  print_transcript(ctx, name, status);
  return {};
}

Result<void> audio_rm_command(const Context& ctx, const std::string& path, const std::string& name) {
  const Entry at = TRY(topic_at(ctx, path));
  json topic = TRY(ctx.client.call({voice("delete_audio"), {{"topic_sid", at.sid()}, {"filename", name}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

}  // namespace zorvctl::internal
