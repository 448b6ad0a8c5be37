#pragma once
// Preparing a store root for several devices that share it through a
// file-sync engine: each device allocates with a contributor id of its
// own, and the stride between one device's sids is fixed once for the
// root. The migration runs offline (no service on the root) on one device
// while the devices are in sync; the engine carries its result to the
// others.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "quarn/allocation.hpp"
#include "quarn/store_error.hpp"

namespace quarn {

struct MigrationResult {
  // The highest sid value in use before: in object files, in directories
  // named by a sid (audio/<sid>, transforms/<sid>) and as given out by the
  // old counters under the old stride.
  std::uint64_t highest = 0;
  StoreConfig config;                                             // as written
  std::vector<std::pair<std::uint16_t, std::uint64_t>> counters;  // each device's counter, as written
  std::vector<std::uint16_t> removed;                             // counter files of ids not among the devices
};

// Writes .meta/<id> of every device so that its next sid lies above
// `highest` in its own residue class modulo `contributors`, removes the
// counter files of other ids (their numbers are accounted for in
// `highest`), and writes .meta/config once with num_contributors =
// `contributors` and min_length kept. All of it under the config file's
// flock. Fails with InvalidName when `contributors` is not 1 to 999, a
// device id is not below it, or no device is given; with IoError when a
// file cannot be read or written.
std::expected<MigrationResult, StoreError> migrate_contributors(const std::filesystem::path& root,
                                                                std::uint16_t contributors,
                                                                std::span<const std::uint16_t> devices);

}  // namespace quarn
