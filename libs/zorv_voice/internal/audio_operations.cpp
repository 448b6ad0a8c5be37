// Audio operations of VoiceService: where a topic's audio files go, and the
// records of the files that clients report.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/file_ops.hpp"
#include "core/file_write.hpp"
#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/topic_dirs.hpp"
#include "zorv_voice/internal/topic_files.hpp"
#include "zorv_voice/internal/transcription_jobs.hpp"
#include "zorv_voice/path_operations.hpp"
#include "zorv_voice/path_rules.hpp"
#include "zorv_voice/voice_service.hpp"

namespace zorv_voice {
namespace {

void drop_records_of_base(Topic& topic, std::string_view base) {
  std::erase_if(topic.audio_files,
                [&](const AudioFileInfo& info) { return internal::audio_base_name(info.filename) == base; });
}

// The first of the name and its sibling that exists in the directory
// (following symbolic links).
std::optional<std::string> find_audio_file(int dir_fd, std::string_view filename) {
  std::vector<std::string> candidates{std::string(filename)};
  if (auto sibling = internal::audio_sibling_name(filename)) candidates.push_back(std::move(*sibling));
  for (std::string& candidate : candidates) {
    struct stat info {};
    if (::fstatat(dir_fd, candidate.c_str(), &info, 0) == 0) return std::move(candidate);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, HandlerError> VoiceService::get_audio_path(std::string_view topic_sid) const {
  TRY(internal::read_topic(topics_, topic_sid));
  if (auto made = internal::create_topic_dir(data_dir_, internal::TopicDir::Audio, topic_sid); !made) {
    return std::unexpected(HandlerError::internal(core::errno_text(made.error())));
  }
  return audio_dir(data_dir_, topic_sid).string();
}

std::expected<Topic, HandlerError> VoiceService::register_audio(std::string_view topic_sid, std::string_view filename,
                                                                std::string_view format, std::uint64_t size) const {
  Topic topic = TRY(internal::read_topic(topics_, topic_sid));
  drop_records_of_base(topic, internal::audio_base_name(filename));
  topic.audio_files.push_back(AudioFileInfo{.filename = std::string(filename),
                                            .format = std::string(format),
                                            .size = size,
                                            .created_at = internal::unix_now()});
  TRY(internal::save(topics_, topic));
  return topic;
}

std::expected<Topic, HandlerError> VoiceService::delete_audio(std::string_view topic_sid,
                                                              std::string_view filename) const {
  Topic topic = TRY(internal::read_topic(topics_, topic_sid));
  if (!internal::is_plain_file_name(filename)) return std::unexpected(internal::audio_not_found(filename));
  // A directory reached through a symbolic link is not the topic's: its
  // files are not looked at.
  auto dir = internal::open_topic_dir(data_dir_, internal::TopicDir::Audio, topic_sid, false);
  if (!dir) return std::unexpected(internal::audio_not_found(filename));
  auto name = find_audio_file(dir->get(), filename);
  const std::string_view base = internal::audio_base_name(filename);
  // Held until the transcript is gone too: a job never writes one for a
  // recording removed meanwhile.
  const core::MutexLock files(jobs_->files_mutex());
  // unlink, not remove: a directory under an audio name is refused, not
  // emptied; a link goes as itself.
  if (!name) return std::unexpected(internal::audio_not_found(filename));
  if (core::file_ops::unlinkat(dir->get(), name->c_str(), 0) != 0) {
    // A directory under the name is no audio file.
    if (errno == ENOENT || errno == EISDIR) return std::unexpected(internal::audio_not_found(filename));
    return std::unexpected(HandlerError::internal(core::errno_text(errno)));
  }
  // The removal is made durable before the record that no longer lists it.
  if (auto synced = core::sync_fd(dir->get()); !synced) {
    return std::unexpected(HandlerError::internal(synced.error().message()));
  }
  jobs_->recordings_removed(topic_sid, base,
                            "Audio file " + std::string(filename) + " was removed while it was transcribed");
  const std::string transcript = std::string(base) + ".json";
  if (auto removed = internal::remove_topic_file(data_dir_, internal::TopicDir::Transcripts, topic_sid, transcript);
      !removed) {
    return std::unexpected(HandlerError::internal(core::errno_text(removed.error())));
  }
  drop_records_of_base(topic, base);
  TRY(internal::save(topics_, topic));
  return topic;
}

}  // namespace zorv_voice
