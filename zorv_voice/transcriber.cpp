/*
 * Turns a topic's text into a rewritten Markdown file and records it in the topic.
 * transform_content checks the sid and the content, transform_text asks the model, replace_file
 * puts the reply on disk, and only then does the topic get its entry and go back to the store. A
 * step that fails returns at once, so no entry is saved for a file that could not be written.
 * Apart from the counter for temporary names, no state is kept here between calls.
 */
#include "zorv_voice/transcriber.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/log/log.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"
#include "quarn/sid.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/style_prompts.hpp"
#include "zorv_voice/internal/topic_files.hpp"
#include "zorv_voice/paths.hpp"

namespace zorv_voice {

namespace {

constexpr const char* kLogTarget = "zorv_voice::transcriber";

// One try of the model call. delay_text is the same wait spelled out for the log, so the two must
// be changed together.
struct Attempt {
  std::chrono::milliseconds delay;  // waited before the attempt
  const char* delay_text;
};
// The length of this array is the number of tries. The sleeps add up to at most 1.5 seconds, on
// top of the calls themselves.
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

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    // A signal that came before any byte was taken is no failure: the same bytes are offered
    // again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // A write may take only a part: of 10 bytes with 4 written, the last 6 go into the next round.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Replaces dir/name with text through a temporary file in dir that is
// synced and renamed over it, so a reader or a crash never meets half a
// file. Gives the system's error text on failure, the temporary removed.
std::expected<void, std::string> replace_file(const std::filesystem::path& dir, const std::string& name,
                                              std::string_view text) {
  // Together with the process id this keeps concurrent writers of one name on separate
  // temporaries, such as ".brief.md.tmp-412-0" and ".brief.md.tmp-412-1".
  static std::atomic<std::uint64_t> sequence{0};
  const std::filesystem::path temp =
      dir / ("." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++));
  // O_EXCL makes the open fail when the name exists, even as a symbolic link, rather than write
  // into what is there.
  core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(core::last_errno_text());
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
    // Taken before unlink, which may overwrite errno.
    std::string error = core::last_errno_text();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  fd.reset();
  if (::rename(temp.c_str(), (dir / name).c_str()) != 0) {
    std::string error = core::last_errno_text();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

// Gives 0 when the file cannot be examined, so a failed stat does not fail the transform.
std::uint64_t written_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// Drops the entries of exactly this style and appends the new one.
void replace_entry(Topic& topic, TransformInfo entry) {
  // A repeated style moves to the end: entries a, b with a new a become b, a.
  std::erase_if(topic.transforms, [&](const TransformInfo& old) { return old.style == entry.style; });
  topic.transforms.push_back(std::move(entry));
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
      // A response without a message ends the call with no further try, since the loop repeats
      // only when chat returns an error. An empty text still counts as a success.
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
  const auto not_found = [&] { return HandlerError::not_found("Topic " + std::string(topic_sid) + " not found"); };
  // Checked before the sid becomes a directory name in transforms_dir. A malformed sid gets the
  // same answer as an absent topic.
  if (!quarn::parse_sid(topic_sid)) return std::unexpected(not_found());
  auto topic = internal::read_record(topics, topic_sid);
  if (!topic) return std::unexpected(not_found());
  if (internal::is_blank(topic->content)) {
    return std::unexpected(HandlerError::invalid_input("Topic has no content to transform"));
  }
  const std::string reply = TRY(transform_text(ai::AiClient::from_env(), topic->content, style));

  const std::filesystem::path dir = transforms_dir(data_dir, topic_sid);
  // A directory still absent after this shows up as a failed open in replace_file.
  create_dir_quietly(dir);
  // Cleaning makes the style a single file name: "to/do" becomes "to_do.md".
  const std::string filename = clean_name(style) + ".md";
  if (auto written = replace_file(dir, filename, reply); !written) {
    return std::unexpected(HandlerError::internal("Failed to save transform: " + written.error()));
  }
  replace_entry(*topic, TransformInfo{.style = std::string(style),
                                      .filename = filename,
                                      .size = written_size(dir / filename),
                                      .created_at = internal::unix_now()});
  TRY(internal::save(topics, *topic));
  return std::move(*topic);
}

}  // namespace zorv_voice
