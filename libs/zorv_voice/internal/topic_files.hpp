#pragma once
// File-system helpers for a topic's audio and transforms directories, and
// the naming rules of audio files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_voice::internal {

// Removes every entry of the open directory `dir_fd` that is a regular file
// or a symbolic link to one (the link goes, not its target). Subdirectories
// and their contents stay. Goes on after a failed removal and gives the
// errno value of the first.
std::expected<void, int> remove_regular_files(int dir_fd);

// The name without a final ".wav" or ".ogg" (lower case, exactly); other
// names are their own base name. "take1.WAV" keeps its extension.
std::string_view audio_base_name(std::string_view filename);

// "x.wav" <-> "x.ogg"; nothing for other names.
std::optional<std::string> audio_sibling_name(std::string_view filename);

// True for a name that stays one entry of the directory it is joined to:
// not empty, not "." or "..", without '/' or NUL.
bool is_plain_file_name(std::string_view filename);

// Whole seconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t unix_now();

}  // namespace zorv_voice::internal
