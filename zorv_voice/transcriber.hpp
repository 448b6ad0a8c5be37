#pragma once
// Rewriting a topic's text in a style through the AI client.

#include <expected>
#include <filesystem>
#include <string_view>

#include "quarn/store.hpp"
#include "zorv_voice/handler_error.hpp"
#include "zorv_voice/records.hpp"

namespace zorv_voice {

// Reads the topic, asks the model for the rewrite (with retries), writes it
// to transforms/<sid>/<cleaned style>.md under data_dir, replaces the
// topic's transform entry of that style and saves the topic. Blocks for as
// long as the provider takes; call it off the threads that drive sockets.
std::expected<Topic, HandlerError> transform_content(const std::filesystem::path& data_dir,
                                                     const quarn::Store<Topic>& topics,
                                                     std::string_view topic_sid, std::string_view style);

}  // namespace zorv_voice
