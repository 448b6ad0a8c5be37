#pragma once
// Sid allocation. Each contributor of a store root owns a counter file
// <root>/.meta/<id> holding how many sids it has taken; contributor id gets
// the values id+1, id+1+n, id+1+2n, ... for n contributors, so contributors
// never collide. <root>/.meta/config holds the StoreConfig shared by all.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.hpp"
#include "quarn/sid.hpp"

namespace quarn {

// The configuration shared by every contributor of a root.
struct StoreConfig {
  // Registered contributors and the stride between one contributor's
  // values; 0 counts as 1.
  std::uint16_t num_contributors = 0;
  // The shortest sid text allocated from now on; it only grows.
  std::uint64_t min_length = 4;
  bool operator==(const StoreConfig&) const = default;
};

// One open store's in-memory copy of the configuration.
struct ConfigSlot {
  core::SharedMutex mutex;
  StoreConfig config ZORV_GUARDED_BY(mutex);
  // The next counter value this store handed out beyond: a counter file
  // found lower than this (a file-sync engine put an older copy back) is
  // taken as this value, so a number is never given out twice.
  std::uint64_t counter_floor ZORV_GUARDED_BY(mutex) = 0;
};

// The text of .meta/config: "num_contributors = N\nmin_length = M\n".
std::string config_text(const StoreConfig& config);

// Reads the text of .meta/config: TOML with both keys required and other
// keys ignored. The error is the reader's message. An empty text is not
// handled here (the caller treats it as {0, 4}).
std::expected<StoreConfig, std::string> parse_config(std::string_view text);

// Takes the next sid of contributor id on root. First reads .meta/config
// again: a num_contributors other than the one in slot (the file changed
// while the store was open) stops every allocation with InvalidConfigFile,
// since the stride must not change under a running writer; a grown
// min_length is taken over. Holds the exclusive flock of
// the counter file while choosing the number and writing the counter back,
// then, when the sid is longer than min_length, raises min_length in slot
// (under its write lock) and in .meta/config (under that file's flock).
// A number whose object file already exists in any record directory of the
// root (<root>/*/<sid>.qtoml, a link in place of a directory left out) is
// skipped and stays consumed, and so is one that names a directory there
// (audio/<sid>, transforms/<sid>). root_fd is the open root: every file is
// reached below it without following a symbolic link, so a link in place
// of .meta or a counter fails with "<path> is a symbolic link". Failures:
// InvalidCounterFile, ContributorIdTooLarge, GlobalIdOverflow, or IoError
// with the system's description. Safe from any thread and process.
std::expected<Sid, SidError> allocate(int root_fd, std::uint16_t id, ConfigSlot& slot);

// Raises the counter of contributor id (under its flock) so that its next
// sid lies above every sid of its residue class in use below root (see
// highest_sid_in_use); with `fresh` (a counter file just created) also
// above every other contributor's counter and every sid in use at all, so
// that a device added after others allocated never takes a number an
// earlier, deleted object had. A counter file that cannot be read is left
// for the allocation to report. Returns the counter now in the file.
std::expected<std::uint64_t, SidError> raise_counter(int root_fd, std::uint16_t id, const StoreConfig& config,
                                                     bool fresh);

// What below a root shows a sid to be taken: in every directory of the root
// except dot directories, an entry named by a sid, alone (audio/<sid>) or
// followed by ".qtoml" or by a '.' or ' ' and anything (a temporary or a
// conflict copy of a file-sync engine). Calls `visit` with the value of
// each, in no particular order.
void for_each_sid_in_use(int root_fd, const std::function<void(std::uint64_t)>& visit);

// The counters of .meta/<id> for every id with a counter file, in id order.
// Unreadable counters are left out.
std::vector<std::pair<std::uint16_t, std::uint64_t>> read_counters(int root_fd);

// The highest value contributor `id` has handed out with stride `stride`
// when its counter is `counter` (0 when it handed out none).
std::uint64_t highest_of_counter(std::uint64_t counter, std::uint16_t id, std::uint64_t stride);

// The smallest counter of contributor `id` with stride `stride` whose next
// value lies above `highest`.
std::uint64_t counter_above(std::uint64_t highest, std::uint16_t id, std::uint64_t stride);

// Makes contributor id usable: creates its counter file holding "0" when
// there is none (an existing one is left alone) and raises
// config.num_contributors to at least id + 1. The caller persists config.
std::expected<void, SidError> register_contributor(int root_fd, std::uint16_t id, StoreConfig& config);

}  // namespace quarn
