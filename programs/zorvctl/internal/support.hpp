#pragma once
// Helpers shared by the commands.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvctl/error.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/context.hpp"

namespace zorvctl::internal {

// The text of `input`: a file, or standard input for "-"; it must be UTF-8.
Result<std::string> read_input(const Context& ctx, const std::string& input);

// The whole file; Exit::Service naming the file when it cannot be read.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to `path` (replacing it), refusing to follow a symbolic
// link at `path`.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// The service's data directory, from the audio path of the topic `sid`
// (<data>/audio/<sid>); the client shares the machine with the service.
Result<std::filesystem::path> data_dir(const Context& ctx, const std::string& sid);

// The Markdown of the topic's transform entry `entry` (an element of its
// `transforms`).
Result<std::string> transform_text(const Context& ctx, const std::filesystem::path& data, const std::string& sid,
                                   const nlohmann::json& entry);

// The service's interface document (/openrpc.json), parsed.
Result<nlohmann::json> interface_document(const Context& ctx);

// The transform style names of the interface document, in its order.
Result<std::vector<std::string>> transform_styles(const Context& ctx);

// True when `path` is `folder` or lies below it ("" holds everything).
bool is_within(std::string_view path, std::string_view folder);

// "voiceservice." + operation.
std::string voice(std::string_view operation);

// "1 folder", "2 folders": n and the word, plural unless n is 1.
std::string plural(std::size_t n, std::string_view word);

}  // namespace zorvctl::internal
