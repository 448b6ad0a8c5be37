/*
 * Clears the regular files of a directory, derives the counterpart of a .wav or .ogg name, checks
 * that a name stays within one directory and reads the clock in whole seconds. The functions share
 * no state.
 */
#include "zorv_voice/internal/topic_files.hpp"

#include <chrono>
#include <system_error>

namespace zorv_voice::internal {
namespace {

constexpr std::string_view kWav = ".wav";
constexpr std::string_view kOgg = ".ogg";

}  // namespace

void remove_regular_files(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return;
  for (const auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) return;
    // Separate from the loop's error, so that one file that cannot be examined or removed does not
    // end the walk.
    std::error_code ignored;
    if (entries->is_regular_file(ignored)) std::filesystem::remove(entries->path(), ignored);
  }
}

std::string_view audio_base_name(std::string_view filename) {
  // Both endings are four bytes long, so one length serves for either: "note.ogg" gives "note".
  // The match is case-sensitive, so "note.OGG" stays whole.
  if (filename.ends_with(kWav) || filename.ends_with(kOgg)) filename.remove_suffix(kWav.size());
  return filename;
}

std::optional<std::string> audio_sibling_name(std::string_view filename) {
  const std::string base(audio_base_name(filename));
  if (filename.ends_with(kWav)) return base + std::string(kOgg);
  if (filename.ends_with(kOgg)) return base + std::string(kWav);
  return std::nullopt;
}

bool is_plain_file_name(std::string_view filename) {
  if (filename.empty() || filename == "." || filename == "..") return false;
  return filename.find('/') == std::string_view::npos && filename.find('\0') == std::string_view::npos;
}

std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace zorv_voice::internal
