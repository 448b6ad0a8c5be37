/*
 * Clears the regular files out of an open directory, pairs the .wav and .ogg names of a recording,
 * checks single file names and reads the clock in seconds.
 */
#include "zorv_voice/internal/topic_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/beneath.hpp"
#include "core/file_ops.hpp"

namespace zorv_voice::internal {
namespace {

// Both extensions must have the same length: audio_base_name cuts off kWav.size() characters for
// either.
constexpr std::string_view kWav = ".wav";
constexpr std::string_view kOgg = ".ogg";

}  // namespace

std::expected<void, int> remove_regular_files(int dir_fd) {
  int first_error = 0;
  // An entry that cannot be examined, such as a dangling link, is skipped and not counted as an
  // error. A file that vanished before its removal (ENOENT) is no error either.
  for (const std::string& name : core::list_entries(dir_fd)) {
    struct stat info {};
    // Following a link here only asks what it points to; the entry removed
    // is the link itself.
    if (::fstatat(dir_fd, name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode) &&
        core::file_ops::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT && first_error == 0) {
      first_error = errno;
    }
  }
  if (first_error != 0) return std::unexpected(first_error);
  return {};
}

std::string_view audio_base_name(std::string_view filename) {
  if (filename.ends_with(kWav) || filename.ends_with(kOgg)) filename.remove_suffix(kWav.size());
  return filename;
}

// Only the last extension is swapped: "x.wav.ogg" has the base "x.wav" and gives "x.wav.wav".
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
  // Without the check, a negative count would become a huge unsigned number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace zorv_voice::internal
