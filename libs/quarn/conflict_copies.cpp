/*
 * Recognises the file names that file-sync engines give to conflict copies, and lists, reads and
 * removes such files in an object directory. Listing filters each directory entry through the name
 * check; reading and removing take the name as given and do not check it again. Each operation
 * opens what it needs from the ObjectDir, so nothing is kept between calls.
 */
#include "quarn/conflict_copies.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/file_ops.hpp"
#include "core/file_write.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "quarn/internal/file_io.hpp"
#include "quarn/internal/object_name.hpp"
#include "quarn/sid.hpp"

namespace quarn {
namespace {

// Checks the form only, not the calendar: 99999999 passes as a date.
bool digits(std::string_view text, std::size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "-<yyyymmdd>-<hhmmss>-<device>" of a Syncthing conflict copy: the device
// is the first seven characters of its id, upper-case letters and digits.
bool syncthing_stamp(std::string_view text) {
  // The length, 24, is tested first so that the fixed indexes below it are in range. In
  // "-20240131-235959-ABCD234" the dashes stand at 0, 9 and 16, and the device starts at 17.
  if (text.size() != 1 + 8 + 1 + 6 + 1 + 7 || text[0] != '-' || text[9] != '-' || text[16] != '-') return false;
  const std::string_view device = text.substr(17);
  return digits(text.substr(1, 8), 8) && digits(text.substr(10, 6), 6) &&
         std::all_of(device.begin(), device.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

std::optional<std::string_view> sid_of_conflict_copy(std::string_view name) {
  if (!name.ends_with(internal::kObjectSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - internal::kObjectSuffix.size());
  // A sid is followed by "." or " " in a conflict copy, so "0001 (conflict_x)" splits into "0001"
  // and " (conflict_x)". A plain object name has neither in its stem and ends here.
  const auto end = stem.find_first_of(". ");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view sid = stem.substr(0, end);
  // The result is a view into name, so it is valid only as long as the caller's characters are.
  if (!parse_sid(sid)) return std::nullopt;
  const std::string_view rest = stem.substr(end);
  constexpr std::string_view kSyncthing = ".sync-conflict";
  constexpr std::string_view kUnison = " (conflict";
  if (rest.starts_with(kSyncthing) && syncthing_stamp(rest.substr(kSyncthing.size()))) return sid;
  if (rest.starts_with(kUnison) && rest.ends_with(')')) return sid;
  return std::nullopt;
}

std::vector<std::string> list_conflict_copies(const ObjectDir& dir) {
  std::vector<std::string> names;
  auto fd = dir.open_dir(O_RDONLY);
  if (!fd) return names;
  DIR* stream = ::fdopendir(fd->get());
  if (stream == nullptr) return names;
  // After a successful fdopendir the stream owns the descriptor and closedir closes it. Releasing
  // it earlier would leak it when fdopendir fails; not releasing it would close it twice.
  fd->release();
  while (const dirent* entry = ::readdir(stream)) {
    if (entry->d_type != DT_LNK && sid_of_conflict_copy(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  // readdir gives no defined order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::string, core::SysError> read_conflict_copy(const ObjectDir& dir, std::string_view name) {
  auto fd = TRY(dir.open_file(name, O_RDONLY));
  std::string text = TRY(internal::read_all(fd.get()));
  if (!core::is_valid_utf8(text)) return std::unexpected(core::SysError{"stream did not contain valid UTF-8", EILSEQ});
  return text;
}

std::expected<void, core::SysError> remove_conflict_copy(const ObjectDir& dir, std::string_view name) {
  auto fd = TRY(dir.open_dir(O_RDONLY));
  const std::string entry(name);
  // A missing entry falls through to the sync, since an earlier removal of the same name may not
  // be durable yet.
  if (core::file_ops::unlinkat(fd.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(core::SysError::last());
  }
  return core::sync_fd(fd.get());
}

}  // namespace quarn
