/*
 * Hands out sids from per-contributor counter files and keeps those counters ahead of the sids
 * already in use. An allocation locks and reads its counter, compares the config on disk with the
 * slot, probes the record directories for a free number, writes the counter back, and only then
 * raises min_length if the sid outgrew it. Outside allocation, counters are created at "0" or
 * raised past what directory names and other counters show to be taken. File locks order processes
 * and separate stores on one root, while slot.mutex orders the threads sharing a slot.
 */
#include "quarn/allocation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/beneath.hpp"
#include "core/file_write.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "quarn/internal/file_io.hpp"
#include "quarn/internal/object_name.hpp"

namespace quarn {
namespace {

SidError io_error(const core::SysError& error) { return SidError(SidError::Kind::IoError, error.message()); }

constexpr std::string_view kMeta = ".meta";
constexpr std::string_view kConfig = ".meta/config";

std::string counter_path(std::uint16_t id) { return ".meta/" + std::to_string(id); }

// The counter: decimal digits after an optional '+', white space around.
std::expected<std::uint64_t, SidError> parse_counter(std::string_view text, std::uint16_t id) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  // An empty or blank file counts as 0, so a counter file that allocate has just created needs no
  // initial text.
  if (first == std::string_view::npos) return 0;
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  // Only one sign is dropped: "+7" is 7, "++1" still has a '+' that fails the digit check, and "+"
  // alone leaves nothing and is invalid.
  if (text.front() == '+') text.remove_prefix(1);
  const SidError invalid(SidError::Kind::InvalidCounterFile, std::to_string(id));
  if (text.empty()) return std::unexpected(invalid);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(invalid);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product would wrap silently. With value
    // 1844674407370955161 a next digit of 5 just fits in 64 bits, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(invalid);
    value = value * 10 + digit;
  }
  return value;
}

// The directories of the root that may hold object files, open; dot
// directories (.meta) hold none, and a link in place of a directory is
// foreign.
std::expected<std::vector<core::UniqueFd>, SidError> record_dirs(int root_fd) {
  // A descriptor of its own: the listing moves its position.
  auto root = TRY_MAP(internal::open_below(root_fd, "", O_RDONLY | O_DIRECTORY), io_error);
  std::vector<core::UniqueFd> dirs;
  for (const std::string& name : core::list_entries(root.get())) {
    if (name.starts_with('.')) continue;
    // Entries that do not open as directories, such as plain files, are passed over. O_PATH is
    // enough because the descriptors serve only as the base of fstatat.
    if (auto dir = core::open_beneath(root_fd, name, O_PATH | O_DIRECTORY)) dirs.push_back(std::move(*dir));
  }
  return dirs;
}

// Whether an object file or a directory named by the sid exists in one of
// the root's directories.
bool object_file_exists(const std::vector<core::UniqueFd>& dirs, const std::string& sid_text) {
  struct stat info {};
  const std::string name = internal::object_file_name(sid_text);
  return std::any_of(dirs.begin(), dirs.end(), [&](const core::UniqueFd& dir) {
    // Links are not followed, so a link with this name marks the number as taken even when its
    // target is gone.
    return ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
           ::fstatat(dir.get(), sid_text.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  });
}

// Reads .meta/config again under its flock and checks it against the
// configuration the store opened with.
std::expected<StoreConfig, SidError> check_config(int root_fd, ConfigSlot& slot) {
  auto fd = TRY_MAP(internal::open_below(root_fd, kConfig, O_RDONLY), io_error);
  auto lock = TRY_MAP(internal::FileLock::acquire(fd.get()), io_error);
  const std::string text = TRY_MAP(internal::read_all(fd.get()), io_error);
  // The file lock is released before slot.mutex is taken. raise_min_length holds the mutex while
  // it waits for this same lock, so holding both here in the opposite order could deadlock.
  TRY_MAP(lock.unlock(), io_error);
  auto invalid = [](std::string detail) { return SidError(SidError::Kind::InvalidConfigFile, std::move(detail)); };
  if (!core::is_valid_utf8(text)) return std::unexpected(invalid("not UTF-8"));
  if (text.empty()) return std::unexpected(invalid("the file is empty"));
  const StoreConfig found = TRY_MAP(parse_config(text), invalid);
  core::WriterLock guard(slot.mutex);
  // 0 counts as 1, as everywhere.
  if (std::max<std::uint16_t>(found.num_contributors, 1) != std::max<std::uint16_t>(slot.config.num_contributors, 1)) {
    return std::unexpected(invalid("num_contributors changed from " + std::to_string(slot.config.num_contributors) +
                                   " to " + std::to_string(found.num_contributors) +
                                   " while the store was open; no sid is allocated until the service is restarted"));
  }
  // The larger value wins, so a config file with a smaller min_length never shortens the sids of a
  // running store.
  slot.config.min_length = std::max(slot.config.min_length, found.min_length);
  return slot.config;
}

// The sid value at the start of a directory entry's name: the whole name,
// or the part before the first '.' or ' '.
std::optional<std::uint64_t> sid_value_of_entry(std::string_view name) {
  // "0001.qtoml" and "0001 (copy)" both give "0001". Without a separator, end is npos and substr
  // takes the whole name.
  const auto end = name.find_first_of(". ");
  auto sid = parse_sid(name.substr(0, end));
  if (!sid) return std::nullopt;
  return sid->value;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The chosen sid and the counter value to store after it, which also lies past all numbers skipped
// on the way.
struct Pick {
  Sid sid;
  std::uint64_t next_counter = 0;
};

// Chooses the first number from counter on whose sid names no object file.
std::expected<Pick, SidError> pick_number(int root_fd, std::uint16_t id, std::uint64_t counter,
                                          const StoreConfig& config) {
  const std::uint64_t stride = std::max<std::uint64_t>(config.num_contributors, 1);
  const auto dirs = TRY(record_dirs(root_fd));
  for (;; ++counter) {
    // Computed in 128 bits because a counter file may hold any 64-bit number, and multiplying that
    // by the stride could wrap round to a small value already handed out.
    const unsigned __int128 global = static_cast<unsigned __int128>(counter) * stride + id + 1;
    // This bound also ends the search: each skipped number raises the value until a free one is
    // found or the capacity is reached.
    if (global >= kSidCapacity) {
      std::string digits;
      // std::to_string has no overload for __int128, so the digits are built from the last to the
      // first.
      for (auto rest = global; rest != 0; rest /= 10) digits.insert(digits.begin(), char('0' + int(rest % 10)));
      return std::unexpected(SidError(SidError::Kind::GlobalIdOverflow, digits));
    }
    const auto value = static_cast<std::uint64_t>(global);
    // min_length pads short values and never cuts long ones: 42 is "16" in base 36, so it becomes
    // "00016" at min_length 5. The cap keeps a larger configured length within kMaxSidLength.
    const std::size_t length =
        std::min<std::uint64_t>(std::max<std::uint64_t>(config.min_length, natural_length(value)), kMaxSidLength);
    const Sid sid{value, length};
    if (!object_file_exists(dirs, to_text(sid))) return Pick{sid, counter + 1};
  }
}

// Raises min_length in memory and in .meta/config to at least length.
std::expected<void, SidError> raise_min_length(int root_fd, ConfigSlot& slot, std::size_t length) {
  // Held until the file is written, so threads sharing the slot write their configs one after
  // another and a smaller min_length cannot land after a larger one.
  core::WriterLock guard(slot.mutex);
  slot.config.min_length = std::max<std::uint64_t>(slot.config.min_length, length);
  auto fd = TRY_MAP(internal::open_below(root_fd, kConfig, O_RDWR), io_error);
  auto lock = TRY_MAP(internal::FileLock::acquire(fd.get()), io_error);
  TRY_MAP(internal::rewrite_in_place(fd.get(), config_text(slot.config)), io_error);
  TRY_MAP(lock.unlock(), io_error);
  return {};
}

}  // namespace

std::expected<Sid, SidError> allocate(int root_fd, std::uint16_t id, ConfigSlot& slot) {
  auto fd = TRY_MAP(internal::open_below(root_fd, counter_path(id), O_RDWR | O_CREAT, 0666), io_error);
  // Held from reading the counter to writing it back. Without it, two processes using the same id
  // could read the same counter and choose the same number.
  auto lock = TRY_MAP(internal::FileLock::acquire(fd.get()), io_error);
  const std::string text = TRY_MAP(internal::read_all(fd.get()), io_error);
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(SidError(SidError::Kind::IoError, "stream did not contain valid UTF-8"));
  }
  std::uint64_t counter = TRY(parse_counter(text, id));
  if (id > kMaxContributorId) {
    return std::unexpected(SidError(SidError::Kind::ContributorIdTooLarge, std::to_string(id)));
  }
  // Comes before a number is chosen, so a changed stride or an unreadable config leaves the
  // counter file as it was.
  const StoreConfig config = TRY(check_config(root_fd, slot));
  {
    core::ReaderLock guard(slot.mutex);
    // A counter file set back to 0 while this store has already reached 2 continues from 2.
    counter = std::max(counter, slot.counter_floor);
  }
  const Pick pick = TRY(pick_number(root_fd, id, counter, config));
  TRY_MAP(internal::rewrite_in_place(fd.get(), std::to_string(pick.next_counter)), io_error);
  TRY_MAP(lock.unlock(), io_error);
  {
    // Another thread may have allocated since the file lock was released, so the floor is raised
    // with max and not simply assigned.
    core::WriterLock guard(slot.mutex);
    slot.counter_floor = std::max(slot.counter_floor, pick.next_counter);
  }
  const std::size_t length = natural_length(pick.sid.value);
  // The counter is already on disk, so if this fails the caller gets an error and the number stays
  // consumed.
  if (config.min_length < length) TRY(raise_min_length(root_fd, slot, length));
  return pick.sid;
}

void for_each_sid_in_use(int root_fd, const std::function<void(std::uint64_t)>& visit) {
  auto root = internal::open_below(root_fd, "", O_RDONLY | O_DIRECTORY);
  if (!root) return;
  for (const std::string& name : core::list_entries(root->get())) {
    if (name.starts_with('.')) continue;
    // Opened for reading, unlike in record_dirs, because an O_PATH descriptor cannot be listed.
    auto dir = core::open_beneath(root_fd, name, O_RDONLY | O_DIRECTORY);
    if (!dir) continue;
    // Each name is looked at where the directory's read left it: a store
    // of many objects is listed at every open.
    core::for_each_entry(dir->get(), [&](const dirent& entry) {
      // One value can be visited several times, for example when an object and its conflict copy
      // both exist, so callers must tolerate repeats.
      if (auto value = sid_value_of_entry(entry.d_name)) visit(*value);
    });
  }
}

std::vector<std::pair<std::uint16_t, std::uint64_t>> read_counters(int root_fd) {
  std::vector<std::pair<std::uint16_t, std::uint64_t>> counters;
  auto meta = internal::open_below(root_fd, kMeta, O_RDONLY | O_DIRECTORY);
  if (!meta) return counters;
  for (const std::string& name : core::list_entries(meta->get())) {
    // Accepts just the spelling counter_path produces: "7" but not "07", which would otherwise
    // lead to reading file "7" in its place. Three digits at most also keep stoi and the 16-bit
    // cast in range.
    if (!all_digits(name) || name.size() > 3 || (name.size() > 1 && name.front() == '0')) continue;
    const auto id = static_cast<std::uint16_t>(std::stoi(name));
    auto fd = internal::open_below(root_fd, counter_path(id), O_RDONLY);
    if (!fd) continue;
    auto text = internal::read_all(fd->get());
    if (!text || !core::is_valid_utf8(*text)) continue;
    if (auto counter = parse_counter(*text, id)) counters.emplace_back(id, *counter);
  }
  std::sort(counters.begin(), counters.end());
  return counters;
}

// The counter is the index of the next number, so the last one handed out has index counter - 1.
// Counter 3 of contributor 1 with stride 4 gives 2 * 4 + 2 = 10. Results beyond 64 bits are
// clamped to the maximum.
std::uint64_t highest_of_counter(std::uint64_t counter, std::uint16_t id, std::uint64_t stride) {
  if (counter == 0) return 0;
  const unsigned __int128 highest = static_cast<unsigned __int128>(counter - 1) * stride + id + 1;
  return highest > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(highest);
}

// The inverse of highest_of_counter, rounded up to the next free index; stride must not be 0. For
// highest 20, id 2 and stride 5 it gives 17 / 5 + 1 = 4, whose value is 23, while counter 3 would
// give only 18. Below id + 1 the first value already lies above, so 0 is enough.
std::uint64_t counter_above(std::uint64_t highest, std::uint16_t id, std::uint64_t stride) {
  if (highest < std::uint64_t{id} + 1) return 0;
  return (highest - id - 1) / stride + 1;
}

std::expected<std::uint64_t, SidError> raise_counter(int root_fd, std::uint16_t id, const StoreConfig& config,
                                                     bool fresh) {
  const std::uint64_t stride = std::max<std::uint64_t>(config.num_contributors, 1);
  std::uint64_t needed = 0;
  for_each_sid_in_use(root_fd, [&](std::uint64_t value) {
    // value > id is checked first because the unsigned subtraction would wrap for smaller values.
    if (fresh || (value > id && (value - id - 1) % stride == 0)) {
      needed = std::max(needed, counter_above(value, id, stride));
    }
  });
  if (fresh) {
    for (const auto& [other, counter] : read_counters(root_fd)) {
      if (other != id) needed = std::max(needed, counter_above(highest_of_counter(counter, other, stride), id, stride));
    }
  }
  auto fd = TRY_MAP(internal::open_below(root_fd, counter_path(id), O_RDWR | O_CREAT, 0666), io_error);
  auto lock = TRY_MAP(internal::FileLock::acquire(fd.get()), io_error);
  const std::string text = TRY_MAP(internal::read_all(fd.get()), io_error);
  if (!core::is_valid_utf8(text)) return 0;
  auto counter = parse_counter(text, id);
  if (!counter) return 0;
  // The directories were scanned before the lock was taken, so the counter may have moved on
  // meanwhile; it is raised if too low and never lowered.
  if (*counter < needed) {
    TRY_MAP(internal::rewrite_in_place(fd.get(), std::to_string(needed)), io_error);
    *counter = needed;
  }
  TRY_MAP(lock.unlock(), io_error);
  return *counter;
}

std::expected<void, SidError> register_contributor(int root_fd, std::uint16_t id, StoreConfig& config) {
  if (id > kMaxContributorId) {
    return std::unexpected(SidError(SidError::Kind::ContributorIdTooLarge, std::to_string(id)));
  }
  // O_EXCL lets a single call both create the file and tell whether it was there before, so two
  // registrations cannot both believe they created it.
  auto fd = internal::open_below(root_fd, counter_path(id), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd) {
    // An allocation may have opened the new file first and written its
    // counter; "0" goes only into a file that is still empty.
    auto lock = TRY_MAP(internal::FileLock::acquire(fd->get()), io_error);
    const std::string text = TRY_MAP(internal::read_all(fd->get()), io_error);
    if (text.empty()) TRY_MAP(internal::rewrite_in_place(fd->get(), "0"), io_error);
    TRY_MAP(lock.unlock(), io_error);
    TRY_MAP(internal::sync_dir_at(root_fd, kMeta), io_error);
  } else if (fd.error().errno_value != EEXIST) {
    return std::unexpected(io_error(fd.error()));
  } else if (!internal::has_details_at(root_fd, counter_path(id))) {
    // Some kernels report a link there as an existing name.
    return std::unexpected(io_error(core::beneath_error(root_fd, counter_path(id), ELOOP)));
  }
  // Reached only once the counter file is there, so a failed registration leaves config unchanged.
  // Ids start at 0, so id 4 needs a count of 5.
  config.num_contributors = std::max<std::uint16_t>(config.num_contributors, id + 1);
  return {};
}

}  // namespace quarn
