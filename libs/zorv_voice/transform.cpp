#include "zorv_voice/transform.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "core/file_write.hpp"
#include "core/log/log.hpp"
#include "core/mutex.hpp"
#include "core/sys_error.hpp"
#include "quarn/sid.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/style_prompts.hpp"
#include "zorv_voice/internal/topic_dirs.hpp"
#include "zorv_voice/internal/topic_files.hpp"
#include "zorv_voice/path_operations.hpp"
#include "zorv_voice/path_rules.hpp"

namespace zorv_voice {

namespace {

// The log target keeps its older name: filters and log readers know it.
constexpr const char* kLogTarget = "zorv_voice::transcriber";

struct Attempt {
  std::chrono::milliseconds delay;  // waited before the attempt
  const char* delay_text;
};
constexpr std::array<Attempt, 3> kAttempts{{{std::chrono::milliseconds(0), ""},
                                            {std::chrono::milliseconds(500), "500ms"},
                                            {std::chrono::milliseconds(1000), "1s"}}};

// The reply of a successful chat: the content, else the reasoning, else
// empty; nothing when there is no choice or no message.
std::optional<std::string> reply_text(const ai::ChatCompletionResponse& response) {
  if (response.choices.empty() || !response.choices.front().message) return std::nullopt;
  const ai::ResponseMessage& message = *response.choices.front().message;
  if (!message.content.empty()) return message.content;
  return message.reasoning.value_or(std::string());
}

// Writes the reply as transforms/<sid>/<name> (replacing it, and syncing the
// directory) and gives its size; the system's error text on failure. The
// directory is reached without following a symbolic link: a link in its
// place leads outside the data directory and is refused.
std::expected<std::uint64_t, std::string> save_transform(const std::filesystem::path& data_dir,
                                                         std::string_view topic_sid, const std::string& name,
                                                         std::string_view text) {
  auto dir = internal::open_topic_dir(data_dir, internal::TopicDir::Transforms, topic_sid, true);
  if (!dir) {
    if (dir.error() == ELOOP) {
      return std::unexpected(internal::topic_dir_relative(internal::TopicDir::Transforms, topic_sid) +
                             " is a symbolic link");
    }
    return std::unexpected(core::errno_text(dir.error()));
  }
  auto written = core::atomic_write(dir->get(), name, text);
  if (!written) return std::unexpected(written.error().message());
  return text.size();
}

// Says once per process each reason why a provider the environment names
// is left unconfigured; a key itself is never written.
void warn_configuration() {
  static core::Mutex mutex;
  static std::set<std::string> warned ZORV_GUARDED_BY(mutex);
  for (std::string& warning : ai::configuration_warnings()) {
    core::MutexLock lock(mutex);
    if (!warned.insert(warning).second) continue;
    SPDLOG_LOGGER_WARN(core::log::get(kLogTarget), "{}", warning);
  }
}

// Drops the entries of exactly this style and appends the new one.
void replace_entry(Topic& topic, TransformInfo entry) {
  std::erase_if(topic.transforms, [&](const TransformInfo& old) { return old.style == entry.style; });
  topic.transforms.push_back(std::move(entry));
}

// Writes the transform file of `style`, replaces the topic's entry of that
// style and saves the topic.
std::expected<Topic, HandlerError> record_transform(const std::filesystem::path& data_dir,
                                                    const quarn::Store<Topic>& topics, std::string_view topic_sid,
                                                    Topic topic, std::string_view style, std::string_view markdown) {
  const std::string filename = clean_name(style) + ".md";
  auto written = save_transform(data_dir, topic_sid, filename, markdown);
  if (!written) return std::unexpected(HandlerError::internal("Failed to save transform: " + written.error()));
  replace_entry(
      topic,
      TransformInfo{
          .style = std::string(style), .filename = filename, .size = *written, .created_at = internal::unix_now()});
  TRY(internal::save(topics, topic));
  return topic;
}

}  // namespace

std::expected<std::string, HandlerError> transform_text(const ai::AiClient& client, std::string_view content,
                                                        std::string_view style) {
  auto logger = core::log::get(kLogTarget);
  SPDLOG_LOGGER_INFO(logger, "Transforming text to style: {}", style);
  const std::string system = internal::system_prompt(style);
  const std::string user = internal::user_prompt(style, content);
  std::string last_error;
  for (std::size_t n = 1; n <= kAttempts.size(); ++n) {
    const Attempt& attempt = kAttempts[n - 1];
    if (n > 1) {
      SPDLOG_LOGGER_WARN(logger, "Transform retry {}/{} after {}", n, kAttempts.size(), attempt.delay_text);
      std::this_thread::sleep_for(attempt.delay);
    }
    auto response =
        client.chat(ai::Model::deepseek_v3(), {ai::ChatMessage::system(system), ai::ChatMessage::user(user)});
    if (response) {
      auto reply = reply_text(*response);
      if (!reply) return std::unexpected(HandlerError::internal("Transform failed: No content in response"));
      return std::move(*reply);
    }
    last_error = response.error().message();
    SPDLOG_LOGGER_WARN(logger, "Transform failed: {}", last_error);
  }
  return std::unexpected(HandlerError::internal("Transform failed: " + last_error));
}

std::expected<Topic, HandlerError> transform_content(const std::filesystem::path& data_dir,
                                                     const quarn::Store<Topic>& topics, std::string_view topic_sid,
                                                     std::string_view style) {
  if (!quarn::parse_sid(topic_sid)) return std::unexpected(internal::topic_not_found(topic_sid));
  auto topic = internal::read_record(topics, topic_sid);
  if (!topic) return std::unexpected(internal::topic_not_found(topic_sid));
  if (internal::is_blank(topic->content)) {
    return std::unexpected(HandlerError::invalid_input("Topic has no content to transform"));
  }
  warn_configuration();
  const std::string reply = TRY(transform_text(ai::AiClient::from_env(), topic->content, style));
  return record_transform(data_dir, topics, topic_sid, std::move(*topic), style, reply);
}

std::expected<Topic, HandlerError> restore_transform(const std::filesystem::path& data_dir,
                                                     const quarn::Store<Topic>& topics, std::string_view topic_sid,
                                                     std::string_view style, std::string_view markdown) {
  if (!quarn::parse_sid(topic_sid)) return std::unexpected(internal::topic_not_found(topic_sid));
  auto topic = internal::read_record(topics, topic_sid);
  if (!topic) return std::unexpected(internal::topic_not_found(topic_sid));
  return record_transform(data_dir, topics, topic_sid, std::move(*topic), style, markdown);
}

}  // namespace zorv_voice
