#pragma once
// Rewriting a topic's text in a style through the AI client.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ai/client.hpp"
#include "quarn/store.hpp"
#include "zorv_voice/handler_error.hpp"
#include "zorv_voice/records.hpp"

namespace zorv_voice {

// Reads the topic, asks the model for the rewrite (with retries), writes it
// to transforms/<sid>/<cleaned style>.md under data_dir, replaces the
// topic's transform entry of that style and saves the topic. Blocks for as
// long as the provider takes; call it off the threads that drive sockets.
std::expected<Topic, HandlerError> transform_content(const std::filesystem::path& data_dir,
                                                     const quarn::Store<Topic>& topics, std::string_view topic_sid,
                                                     std::string_view style);

// Writes `markdown` as the transform of `style` (the file and the entry
// exactly as transform_content writes them) without asking a provider: a
// transform exported earlier is put back as it was. The topic's content may
// be empty.
std::expected<Topic, HandlerError> restore_transform(const std::filesystem::path& data_dir,
                                                     const quarn::Store<Topic>& topics, std::string_view topic_sid,
                                                     std::string_view style, std::string_view markdown);

// Asks DeepSeek V3 through `client` for `content` rewritten in `style`: up
// to three attempts, the second 500 ms and the third 1 s after a failure,
// each failure and retry logged at WARN under "zorv_voice::transcriber".
// Gives the reply text unchanged (the content, or the reasoning when the
// content is empty), or Internal "Transform failed: " + the last error's
// text. A reply without a choice or message is "No content in response" at
// once, without a further attempt. Blocking.
std::expected<std::string, HandlerError> transform_text(const ai::AiClient& client, std::string_view content,
                                                        std::string_view style);

}  // namespace zorv_voice
