#pragma once
// The service's data directory as the client reads it: the client shares the
// machine with the service and reads a topic's files (its transforms, its
// recordings) there, below the directory opened without following a link.

#include <filesystem>
#include <string>

#include "zorvctl/error.hpp"
#include "zorvctl/internal/command_context.hpp"
#include "zorvctl/internal/records.hpp"

namespace zorvctl::internal {

// The service's data directory, from the audio path of the topic `sid`
// (<data>/audio/<sid>).
Result<std::filesystem::path> data_dir(const Context& ctx, const std::string& sid);

// The Markdown of the topic's transform entry `entry`.
Result<std::string> transform_text(const std::filesystem::path& data, const std::string& sid,
                                   const TransformEntry& entry);

}  // namespace zorvctl::internal
