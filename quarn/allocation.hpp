#pragma once
// Sid allocation. Each contributor of a store root owns a counter file
// <root>/.meta/<id> holding how many sids it has taken; contributor id gets
// the values id+1, id+1+n, id+1+2n, ... for n contributors, so contributors
// never collide. <root>/.meta/config holds the StoreConfig shared by all.

#include <cstdint>
#include <expected>
#include <shared_mutex>
#include <string>
#include <string_view>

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
  std::shared_mutex mutex;
  StoreConfig config;  // guarded by mutex
};

// The text of .meta/config: "num_contributors = N\nmin_length = M\n".
std::string config_text(const StoreConfig& config);

// Reads the text of .meta/config: TOML with both keys required and other
// keys ignored. The error is the reader's message. An empty text is not
// handled here (the caller treats it as {0, 4}).
std::expected<StoreConfig, std::string> parse_config(std::string_view text);

// Takes the next sid of contributor id on root. Holds the exclusive flock of
// the counter file while choosing the number and writing the counter back,
// then, when the sid is longer than min_length, raises min_length in slot
// (under its write lock) and in .meta/config (under that file's flock).
// A number whose object file already exists in any record directory of the
// root (<root>/*/<sid>.qtoml, a link in place of a directory left out) is
// skipped and stays consumed. root_fd is the open root: every file is
// reached below it without following a symbolic link, so a link in place
// of .meta or a counter fails with "<path> is a symbolic link". Failures:
// InvalidCounterFile, ContributorIdTooLarge, GlobalIdOverflow, or IoError
// with the system's description. Safe from any thread and process.
std::expected<Sid, SidError> allocate(int root_fd, std::uint16_t id, ConfigSlot& slot);

// Makes contributor id usable: creates its counter file holding "0" when
// there is none (an existing one is left alone) and raises
// config.num_contributors to at least id + 1. The caller persists config.
std::expected<void, SidError> register_contributor(int root_fd, std::uint16_t id, StoreConfig& config);

}  // namespace quarn
