// Transcription operations of VoiceService: a registered recording found and
// opened beneath the data directory and handed to a job; the jobs' status;
// the stored transcripts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

#include "ai/transcription.hpp"
#include "core/beneath.hpp"
#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "speech/audio.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/topic_dirs.hpp"
#include "zorv_voice/internal/topic_files.hpp"
#include "zorv_voice/internal/transcription_jobs.hpp"
#include "zorv_voice/voice_service.hpp"

namespace zorv_voice {
namespace {

// A stored transcript larger than this is not read.
constexpr off_t kMaxTranscriptBytes = 64 << 20;

// An absent mode means fill. The match is exact, so an empty text or "Fill" is refused with an
// error that quotes it.
std::expected<internal::ContentMode, HandlerError> content_mode_of(std::optional<std::string_view> text) {
  if (!text || *text == "fill") return internal::ContentMode::Fill;
  if (*text == "append") return internal::ContentMode::Append;
  if (*text == "none") return internal::ContentMode::None;
  return std::unexpected(
      HandlerError::invalid_input("Unknown content_mode: " + std::string(*text) + " (fill, append or none)"));
}

// The providers a job asks in order, or nothing for the offline
// recogniser. "auto" (the default) takes every configured provider, and the
// offline recogniser when none is; a provider's name takes it alone, and
// fails when it is not configured. Only the offline recogniser is held to
// English.
std::expected<std::optional<ai::TranscriptionClient>, HandlerError> choose_engine(
    std::optional<std::string_view> engine, std::optional<std::string_view> language) {
  // The setting is used only in the error for a provider that is not configured, to tell the
  // caller which variable to set.
  struct Named {
    std::string_view name;
    ai::Provider provider;
    std::string_view setting;
  };
  static constexpr Named kProviders[] = {
      {"groq", ai::Provider::Groq, "GROQ_API_KEY"},
      {"deepinfra", ai::Provider::DeepInfra, "DEEPINFRA_API_KEY"},
      {"openrouter", ai::Provider::OpenRouter, "OPENROUTER_API_KEY"},
      {"local", ai::Provider::LocalWhisper, "ZORV_WHISPER_BASE_URL"},
  };
  // An absent engine takes the same path as the text "auto".
  const std::string_view choice = engine.value_or("auto");
  std::optional<ai::TranscriptionClient> providers;
  if (choice == "auto") {
    // A client without routes is dropped here, so providers stays empty. An empty optional is how
    // this function tells the caller to use the offline recogniser.
    if (auto client = ai::TranscriptionClient::from_env(); !client.routes.empty()) providers = std::move(client);
  } else if (choice != "offline" && choice != "pocketsphinx") {
    const auto* named = std::ranges::find(kProviders, choice, &Named::name);
    if (named == std::end(kProviders)) {
      return std::unexpected(
          HandlerError::invalid_input("Unknown transcription engine: " + std::string(choice) +
                                      " (auto, offline, pocketsphinx, groq, deepinfra, openrouter or local)"));
    }
    // The environment's client is narrowed to the named provider, so no routes here means that
    // this provider has none, even if others are configured. Unlike "auto", a named choice does
    // not fall back to the offline recogniser.
    auto client = ai::TranscriptionClient::from_env().only(named->provider);
    if (client.routes.empty()) {
      return std::unexpected(HandlerError::invalid_input("Transcription engine " + std::string(choice) +
                                                         " is not configured (" + std::string(named->setting) + ")"));
    }
    providers = std::move(client);
  }
  // This runs after the choice because the answer depends on it: with "auto" and the language
  // "de", the request passes when a provider is configured and fails here when none is. The
  // comparison is exact, so "en-US" is refused offline too, while an absent language passes.
  if (!providers && language && *language != "en") {
    return std::unexpected(
        HandlerError::invalid_input("The offline engine transcribes English (en) only, not " + std::string(*language)));
  }
  return providers;
}

// Opens the recording: the name, else its .wav/.ogg sibling, as an entry of
// audio/<sid> that is a regular file and not a link.
std::expected<std::pair<core::UniqueFd, std::string>, HandlerError> open_recording(
    const std::filesystem::path& data_dir, std::string_view topic_sid, std::string_view filename) {
  // The error is an errno value. ELOOP is told apart to name the link; other failures to open the
  // directory are reported as audio not found.
  auto dir = internal::open_topic_dir(data_dir, internal::TopicDir::Audio, topic_sid, false);
  if (!dir && dir.error() == ELOOP) {
    return std::unexpected(HandlerError::invalid_input(
        internal::topic_dir_relative(internal::TopicDir::Audio, topic_sid) + " is a symbolic link"));
  }
  if (!dir) return std::unexpected(internal::audio_not_found(filename));
  // The requested name comes first, so it wins over its sibling when both exist.
  std::vector<std::string> candidates{std::string(filename)};
  if (auto sibling = internal::audio_sibling_name(filename)) candidates.push_back(std::move(*sibling));
  for (std::string& name : candidates) {
    // O_NONBLOCK: a FIFO planted under the name does not hold the call.
    core::UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // Only a missing entry leads on to the sibling. Any other failure ends the search, so a link
    // under the requested name is refused even when the sibling is a regular file.
    if (!fd && errno == ENOENT) continue;
    const std::string shown = internal::topic_dir_relative(internal::TopicDir::Audio, topic_sid) + "/" + name;
    if (!fd && errno == ELOOP) return std::unexpected(HandlerError::invalid_input(shown + " is a symbolic link"));
    if (!fd) return std::unexpected(HandlerError::internal(shown + ": " + core::last_errno_text()));
    struct stat info {};
    // The check is made on the open descriptor, not on the name, so it holds for the very file
    // that is read later even if the name is replaced meanwhile. Directories and FIFOs can be
    // opened with these flags and are turned away here.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::unexpected(HandlerError::invalid_input(shown + " is not a regular file"));
    }
    // The name goes back with the descriptor because it may be the sibling's and not the one asked
    // for.
    return std::pair{std::move(fd), std::move(name)};
  }
  return std::unexpected(internal::audio_not_found(filename));
}

}  // namespace

// Checks run from cheap to costly: the engine and content mode, then the topic, the name, its
// registration, and last the file itself. The first failure is returned and no job is started.
// wait and hung_up are handed on to the job start untouched.
std::expected<std::string, HandlerError> VoiceService::transcribe_audio(
    std::string_view topic_sid, std::string_view filename, std::optional<std::string_view> language,
    std::optional<std::string_view> engine, std::optional<std::string_view> content_mode, bool wait,
    const std::atomic<bool>* hung_up) const {
  auto providers = TRY(choose_engine(engine, language));
  const internal::ContentMode mode = TRY(content_mode_of(content_mode));
  const Topic topic = TRY(internal::read_topic(topics_, topic_sid));
  // This must come before the open: O_NOFOLLOW covers only the last component of a path, so it
  // does not replace a check of the name. A refused name gets the same answer as a missing file.
  if (!internal::is_plain_file_name(filename)) return std::unexpected(internal::audio_not_found(filename));
  const std::string_view base = internal::audio_base_name(filename);
  // Base names are compared on both sides, so the requested name need not equal the registered
  // one, which fits the sibling search in open_recording.
  const bool registered = std::ranges::any_of(
      topic.audio_files, [&](const AudioFileInfo& info) { return internal::audio_base_name(info.filename) == base; });
  if (!registered) {
    return std::unexpected(HandlerError::not_found("Audio file " + std::string(filename) +
                                                   " is not registered in topic " + std::string(topic_sid)));
  }
  // The descriptor is owned here until it moves into the job request; on the early returns below
  // it is closed.
  auto [fd, found_name] = TRY(open_recording(data_dir_, topic_sid, filename));
  // A file that is not audio is refused now, not by a job that fails later.
  if (auto info = speech::probe(fd.get(), found_name); !info) {
    // A missing engine is no fault of the caller's file, so it becomes an internal error, while
    // other probe failures count as invalid input.
    if (info.error().kind == speech::SpeechError::Kind::EngineUnavailable) {
      return std::unexpected(HandlerError::internal(info.error().message()));
    }
    return std::unexpected(HandlerError::invalid_input(info.error().message()));
  }
  // The request owns copies of the texts, since the parameters are views into the caller's memory.
  // Without a language it carries "" for providers and "en" for the offline recogniser; a given
  // "de" is passed on as it is.
  return jobs_->start(internal::JobRequest{.topic_sid = std::string(topic_sid),
                                           .filename = std::string(filename),
                                           .found_name = std::move(found_name),
                                           .recording = std::string(base),
                                           .language = std::string(language.value_or(providers ? "" : "en")),
                                           .content_mode = mode,
                                           .file = std::move(fd),
                                           .providers = std::move(providers)},
                      wait, hung_up);
}

// Ended jobs are kept only up to a limit, so an id that was valid earlier can later give a not
// found error.
std::expected<std::string, HandlerError> VoiceService::transcription_status(std::string_view job_id) const {
  return jobs_->status(job_id);
}

std::expected<std::string, HandlerError> VoiceService::cancel_transcription(std::string_view job_id) const {
  return jobs_->cancel(job_id);
}

// Reading the topic serves only as a check: its error is returned, its value is dropped. The
// transcript is then looked up by name in the topic's transcript directory.
std::expected<std::string, HandlerError> VoiceService::get_transcript(std::string_view topic_sid,
                                                                      std::string_view filename) const {
  TRY(internal::read_topic(topics_, topic_sid));
  // Built once because a refused name, a directory that does not open and a file that does not
  // open share this answer.
  const HandlerError missing = HandlerError::not_found("Transcript of " + std::string(filename) + " not found");
  if (!internal::is_plain_file_name(filename)) return std::unexpected(missing);
  const std::string relative = internal::topic_dir_relative(internal::TopicDir::Transcripts, topic_sid);
  auto dir = internal::open_topic_dir(data_dir_, internal::TopicDir::Transcripts, topic_sid, false);
  if (!dir && dir.error() == ELOOP)
    return std::unexpected(HandlerError::invalid_input(relative + " is a symbolic link"));
  if (!dir) return std::unexpected(missing);
  // The transcript is named after the recording's base name, so recordings with equal base names
  // share one transcript.
  const std::string name = std::string(internal::audio_base_name(filename)) + ".json";
  // O_NONBLOCK keeps the open from waiting on a FIFO; the file type check below then refuses it.
  auto file = core::open_beneath(dir->get(), name, O_RDONLY | O_NONBLOCK);
  if (!file && file.error() == ELOOP) {
    return std::unexpected(HandlerError::invalid_input(relative + "/" + name + " is a symbolic link"));
  }
  if (!file) return std::unexpected(missing);
  struct stat info {};
  // The size is tested before the buffer is made, which bounds the allocation. A file of exactly
  // 64 MiB (67108864 bytes) still passes.
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxTranscriptBytes) {
    return std::unexpected(HandlerError::internal("Transcript of " + std::string(filename) + " is damaged"));
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  // pread may return less than asked, so it is repeated from the offset reached. End of file or a
  // failed read stops the loop, and the parse below judges what was read.
  while (got < text.size()) {
    const ssize_t n = ::pread(file->get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the unfilled zero bytes when the loop ended short of the size seen by fstat.
  text.resize(got);
  // Read again and written compact: the file may have been edited by hand.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  // With exceptions turned off, a syntax error gives a discarded value. An empty file ends up
  // here, and so does valid JSON that is not an object, such as [1].
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected(HandlerError::internal("Transcript of " + std::string(filename) + " is damaged"));
  }
  // The indent of -1 writes one line, non-ASCII text stays unescaped, and the replace handler puts
  // U+FFFD for invalid UTF-8 where the default would throw. Object keys come out sorted, whatever
  // their order in the file.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zorv_voice
