/*
 * Gives each contributor its own series of sids, driven by a counter file. An allocation locks
 * that file, reads the number, turns it into a value, passes over values whose object file exists,
 * and writes back the next number before unlocking. If the sid outgrew the shared minimum length,
 * the configuration is raised afterwards in memory and on disk. The file lock orders processes and
 * threads around the counter, while the slot's mutex guards only the in-memory configuration.
 */
#include "quarn/allocation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/beneath.hpp"
#include "core/file_write.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "quarn/internal/file_io.hpp"
#include "quarn/internal/object_name.hpp"

namespace quarn {
namespace {

// Keeps the message but drops the error number, so code that must tell errors apart, as
// register_contributor does with EEXIST, looks at the number before converting.
SidError io_error(const core::SysError& error) { return SidError(SidError::Kind::IoError, error.message()); }

constexpr std::string_view kMeta = ".meta";
constexpr std::string_view kConfig = ".meta/config";

std::string counter_path(std::uint16_t id) { return ".meta/" + std::to_string(id); }

// The counter: decimal digits after an optional '+', white space around.
std::expected<std::uint64_t, SidError> parse_counter(std::string_view text, std::uint16_t id) {
  // An empty or blank file counts as 0, so a counter file just created by allocate needs no first
  // value.
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return 0;
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  // Only one sign is dropped: "++1" leaves "+1", which the digit check refuses, and "+" alone
  // leaves nothing.
  if (text.front() == '+') text.remove_prefix(1);
  const SidError invalid(SidError::Kind::InvalidCounterFile, std::to_string(id));
  if (text.empty()) return std::unexpected(invalid);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(invalid);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. For 18446744073709551616 the last digit is 6
    // and value is 1844674407370955161, one above the bound of 1844674407370955160, so it is
    // refused; a last digit of 5 would still fit.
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
    // An entry that does not open as a directory, such as a plain file, is skipped without an
    // error. O_PATH is enough because the descriptors only serve as starting points for fstatat.
    if (auto dir = core::open_beneath(root_fd, name, O_PATH | O_DIRECTORY)) dirs.push_back(std::move(*dir));
  }
  return dirs;
}

bool object_file_exists(const std::vector<core::UniqueFd>& dirs, const std::string& sid_text) {
  struct stat info {};
  const std::string name = internal::object_file_name(sid_text);
  // A link bearing the name counts as taken even if its target is gone, because the link itself is
  // examined.
  return std::any_of(dirs.begin(), dirs.end(), [&](const core::UniqueFd& dir) {
    return ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  });
}

struct Pick {
  Sid sid;
  std::uint64_t next_counter = 0;
};

// Chooses the first number from counter on whose sid names no object file.
std::expected<Pick, SidError> pick_number(int root_fd, std::uint16_t id, std::uint64_t counter,
                                          const StoreConfig& config) {
  // A stride of 0 would give the same value for every counter and the search could not advance.
  const std::uint64_t stride = std::max<std::uint64_t>(config.num_contributors, 1);
  const auto dirs = TRY(record_dirs(root_fd));
  for (;; ++counter) {
    // With counter 2, stride 3 and id 0 the value is 2 * 3 + 0 + 1 = 7. The sum is made in 128
    // bits because a counter near the 64-bit limit times the stride would wrap round to a small
    // value that may be in use.
    const unsigned __int128 global = static_cast<unsigned __int128>(counter) * stride + id + 1;
    // Also ends the loop: the value grows with each round, so a search that finds nothing free
    // stops here. The caller returns before writing, so the counter stays as it was.
    if (global >= kSidCapacity) {
      std::string digits;
      // std::to_string has no 128-bit form, so the digits are taken from the lowest up and put in
      // front.
      for (auto rest = global; rest != 0; rest /= 10) digits.insert(digits.begin(), char('0' + int(rest % 10)));
      return std::unexpected(SidError(SidError::Kind::GlobalIdOverflow, digits));
    }
    const auto value = static_cast<std::uint64_t>(global);
    // Pads to the configured minimum but never below what the value needs: 6 with a minimum of 5
    // becomes "00006", while 1679616 needs five characters even with a minimum of 4.
    const std::size_t length = std::min<std::uint64_t>(std::max<std::uint64_t>(config.min_length, natural_length(value)),
                                                       kMaxSidLength);
    const Sid sid{value, length};
    // The next counter lies past the skipped numbers too. From counter 0 with values 1 and 2 taken
    // and a stride of 1, value 3 is returned with next counter 3.
    if (!object_file_exists(dirs, to_text(sid))) return Pick{sid, counter + 1};
  }
}

// Raises min_length in memory and in .meta/config to at least length.
std::expected<void, SidError> raise_min_length(int root_fd, ConfigSlot& slot, std::size_t length) {
  std::unique_lock guard(slot.mutex);
  // Taking the maximum keeps the length from shrinking when another thread has raised it further
  // in the meantime.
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
  // The lock must come before the read and last until the rewrite; otherwise two allocations could
  // read the same number and return the same sid.
  auto lock = TRY_MAP(internal::FileLock::acquire(fd.get()), io_error);
  const std::string text = TRY_MAP(internal::read_all(fd.get()), io_error);
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(SidError(SidError::Kind::IoError, "stream did not contain valid UTF-8"));
  }
  const std::uint64_t counter = TRY(parse_counter(text, id));
  StoreConfig config;
  {
    // Works on a copy so the mutex is free during the directory search. It must also be released
    // before raise_min_length, which locks the same mutex exclusively.
    std::shared_lock guard(slot.mutex);
    config = slot.config;
  }
  if (id > kMaxContributorId) {
    return std::unexpected(SidError(SidError::Kind::ContributorIdTooLarge, std::to_string(id)));
  }
  const Pick pick = TRY(pick_number(root_fd, id, counter, config));
  // The number is consumed before the caller gets the sid, so a caller that fails later leaves a
  // gap and not a sid that is given out twice.
  TRY_MAP(internal::rewrite_in_place(fd.get(), std::to_string(pick.next_counter)), io_error);
  TRY_MAP(lock.unlock(), io_error);
  const std::size_t length = natural_length(pick.sid.value);
  if (config.min_length < length) TRY(raise_min_length(root_fd, slot, length));
  return pick.sid;
}

std::expected<void, SidError> register_contributor(int root_fd, std::uint16_t id, StoreConfig& config) {
  if (id > kMaxContributorId) {
    return std::unexpected(SidError(SidError::Kind::ContributorIdTooLarge, std::to_string(id)));
  }
  // O_EXCL tells a file made here from one that was there, whose counter must not be touched.
  auto fd = internal::open_below(root_fd, counter_path(id), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd) {
    // An allocation may have opened the new file first and written its
    // counter; "0" goes only into a file that is still empty.
    auto lock = TRY_MAP(internal::FileLock::acquire(fd->get()), io_error);
    const std::string text = TRY_MAP(internal::read_all(fd->get()), io_error);
    if (text.empty()) TRY_MAP(internal::rewrite_in_place(fd->get(), "0"), io_error);
    TRY_MAP(lock.unlock(), io_error);
    // Syncs the directory as well, since the new file's name is recorded there and not in the
    // file.
    TRY_MAP(internal::sync_dir_at(root_fd, kMeta), io_error);
  } else if (fd.error().errno_value != EEXIST) {
    return std::unexpected(io_error(fd.error()));
  } else if (!internal::has_details_at(root_fd, counter_path(id))) {
    // Some kernels report a link there as an existing name.
    return std::unexpected(io_error(core::beneath_error(root_fd, counter_path(id), ELOOP)));
  }
  // The highest id decides the count, not the number of registrations: id 4 gives 5 even if ids 1
  // to 3 were never registered.
  config.num_contributors = std::max<std::uint16_t>(config.num_contributors, id + 1);
  return {};
}

}  // namespace quarn
