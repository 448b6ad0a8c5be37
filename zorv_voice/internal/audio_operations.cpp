// Audio operations of VoiceService: where a topic's audio files go, and the
// records of the files that clients report.

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/topic_files.hpp"
#include "zorv_voice/path_operations.hpp"
#include "zorv_voice/path_rules.hpp"
#include "zorv_voice/voice_service.hpp"

namespace zorv_voice {
namespace {

// Whenever read_record() yields no topic, the caller gets the same "not found" error. The
// operations below call this first, so an unknown topic is reported before anything is created,
// changed or deleted.
std::expected<Topic, HandlerError> read_topic(const quarn::Store<Topic>& topics, std::string_view topic_sid) {
  auto topic = internal::read_record(topics, topic_sid);
  if (!topic) return std::unexpected(HandlerError::not_found("Topic " + std::string(topic_sid) + " not found"));
  return std::move(*topic);
}

HandlerError audio_not_found(std::string_view filename) {
  return HandlerError::not_found("Audio file " + std::string(filename) + " not found");
}

// Changes only the topic in memory; the caller has to save it. Comparing base names removes every
// record that shares the base, not just one with the identical filename.
void drop_records_of_base(Topic& topic, std::string_view base) {
  std::erase_if(topic.audio_files,
                [&](const AudioFileInfo& info) { return internal::audio_base_name(info.filename) == base; });
}

// The first of the name and its sibling that exists in `dir` (following
// symbolic links).
std::optional<std::filesystem::path> find_audio_file(const std::filesystem::path& dir, std::string_view filename) {
  // The requested name comes first, so it wins over its sibling when both files exist.
  std::vector<std::string> candidates{std::string(filename)};
  if (auto sibling = internal::audio_sibling_name(filename)) candidates.push_back(std::move(*sibling));
  for (const std::string& candidate : candidates) {
    std::filesystem::path path = dir / candidate;
    // With an error code, a failed lookup counts as a missing file and does not throw.
    std::error_code error;
    if (std::filesystem::exists(path, error)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, HandlerError> VoiceService::get_audio_path(std::string_view topic_sid) const {
  // The topic itself is not needed; reading it only makes sure that no directory is created for an
  // unknown sid.
  TRY(read_topic(topics_, topic_sid));
  std::filesystem::path dir = audio_dir(data_dir_, topic_sid);
  create_dir_quietly(dir);
  return dir.string();
}

std::expected<Topic, HandlerError> VoiceService::register_audio(std::string_view topic_sid, std::string_view filename,
                                                                std::string_view format, std::uint64_t size) const {
  Topic topic = TRY(read_topic(topics_, topic_sid));
  // Dropping the old records first makes a repeated report a replacement: registering the same
  // filename twice leaves one record, the later one, at the end of the list.
  drop_records_of_base(topic, internal::audio_base_name(filename));
  topic.audio_files.push_back(AudioFileInfo{
      .filename = std::string(filename), .format = std::string(format), .size = size, .created_at = internal::unix_now()});
  // The caller sees the changed topic only if it was stored; otherwise the save error is returned.
  TRY(internal::save(topics_, topic));
  return topic;
}

std::expected<Topic, HandlerError> VoiceService::delete_audio(std::string_view topic_sid,
                                                              std::string_view filename) const {
  Topic topic = TRY(read_topic(topics_, topic_sid));
  // Has to come before the name is joined to the directory, because the path operator / discards
  // its left side when the right side is absolute.
  if (!internal::is_plain_file_name(filename)) return std::unexpected(audio_not_found(filename));
  auto path = find_audio_file(audio_dir(data_dir_, topic_sid), filename);
  // unlink, not remove: a directory under an audio name is refused, not emptied.
  if (!path || ::unlink(path->c_str()) != 0) return std::unexpected(audio_not_found(filename));
  // Reached only once the file is gone, so a failed unlink leaves the stored records as they were.
  // The base comparison also covers the case where the sibling was the file found.
  drop_records_of_base(topic, internal::audio_base_name(filename));
  TRY(internal::save(topics_, topic));
  return topic;
}

}  // namespace zorv_voice
