/*
 * Moves a store root to a new contributor count. The arguments are checked before anything on disk
 * is touched; then, under the lock on the config file, the old config and counters yield the
 * highest value used. That one value is the base for each device's new counter. Counter files of
 * other ids go next, and the config is rewritten last.
 */
#include "quarn/migration.hpp"

#include <fcntl.h>

#include <algorithm>
#include <string>

#include "core/file_ops.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "quarn/internal/file_io.hpp"
#include "quarn/object_dir.hpp"
#include "quarn/sid.hpp"

namespace quarn {
namespace {

StoreError io_error(const core::SysError& error) { return StoreError(StoreError::Kind::IoError, error.message()); }

StoreError invalid(std::string detail) { return StoreError(StoreError::Kind::InvalidName, std::move(detail)); }

}  // namespace

std::expected<MigrationResult, StoreError> migrate_contributors(const std::filesystem::path& root,
                                                                std::uint16_t contributors,
                                                                std::span<const std::uint16_t> devices) {
  if (contributors == 0 || contributors > kMaxContributorId + 1) {
    return std::unexpected(invalid("the number of contributors must be 1 to 999"));
  }
  if (devices.empty()) return std::unexpected(invalid("no device id given"));
  for (const std::uint16_t id : devices) {
    // Ids start at 0, so with 3 contributors the ids 0, 1 and 2 pass and 3 is refused.
    if (id >= contributors) {
      return std::unexpected(invalid("device id " + std::to_string(id) + " is not below the number of contributors " +
                                     std::to_string(contributors)));
    }
  }
  const ObjectDir dir = TRY_MAP(ObjectDir::open(root, ".meta"), io_error);
  const int root_fd = dir.root_fd();
  // O_CREAT below creates a missing config file but not its directory, so this comes first.
  TRY_MAP(internal::make_dir_at(root_fd, ".meta"), io_error);
  auto config_fd = TRY_MAP(internal::open_below(root_fd, ".meta/config", O_RDWR | O_CREAT, 0666), io_error);
  // Taken before the read and held past the rewrite, so the config cannot change in between under
  // another holder of this lock.
  auto lock = TRY_MAP(internal::FileLock::acquire(config_fd.get()), io_error);
  const std::string text = TRY_MAP(internal::read_all(config_fd.get()), io_error);
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(StoreError(StoreError::Kind::IoError, "stream did not contain valid UTF-8"));
  }
  StoreConfig old;
  // A config file just created is empty and leaves the defaults of StoreConfig in place.
  if (!text.empty()) old = TRY_MAP(parse_config(text), invalid);
  const std::uint64_t old_stride = std::max<std::uint64_t>(old.num_contributors, 1);

  MigrationResult result;
  for_each_sid_in_use(root_fd, [&](std::uint64_t value) { result.highest = std::max(result.highest, value); });
  // This snapshot must precede the rewrites below: the old counters are to be read under the old
  // stride.
  const auto counters = read_counters(root_fd);
  for (const auto& [id, counter] : counters) {
    result.highest = std::max(result.highest, highest_of_counter(counter, id, old_stride));
  }

  // Sorting serves both unique, which drops only neighbouring duplicates, and the binary search
  // below: {2, 0, 2} becomes {0, 2}, so each counter is written once.
  std::vector<std::uint16_t> sorted(devices.begin(), devices.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (const std::uint16_t id : sorted) {
    const std::uint64_t counter = counter_above(result.highest, id, contributors);
    auto fd = TRY_MAP(internal::open_below(root_fd, ".meta/" + std::to_string(id), O_RDWR | O_CREAT, 0666), io_error);
    auto counter_lock = TRY_MAP(internal::FileLock::acquire(fd.get()), io_error);
    TRY_MAP(internal::rewrite_in_place(fd.get(), std::to_string(counter)), io_error);
    TRY_MAP(counter_lock.unlock(), io_error);
    result.counters.emplace_back(id, counter);
  }
  const auto meta = TRY_MAP(dir.open_dir(O_RDONLY), io_error);
  for (const auto& [id, counter] : counters) {
    if (std::binary_search(sorted.begin(), sorted.end(), id)) continue;
    const std::string name = std::to_string(id);
    if (core::file_ops::unlinkat(meta.get(), name.c_str(), 0) != 0) {
      return std::unexpected(io_error(core::SysError::last()));
    }
    result.removed.push_back(id);
  }
  result.config = StoreConfig{contributors, old.min_length};
  // An error return before this point leaves the old config text in place.
  TRY_MAP(internal::rewrite_in_place(config_fd.get(), config_text(result.config)), io_error);
  TRY_MAP(lock.unlock(), io_error);
  TRY_MAP(internal::sync_dir_at(root_fd, ".meta"), io_error);
  return result;
}

}  // namespace quarn
