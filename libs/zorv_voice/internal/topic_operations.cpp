// Topic operations of VoiceService: create, rename, move, save content,
// reset and delete.

#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "quarn/sid.hpp"
#include "zorv_voice/internal/device_sync.hpp"
#include "zorv_voice/internal/record_index.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/topic_dirs.hpp"
#include "zorv_voice/internal/topic_files.hpp"
#include "zorv_voice/internal/transcription_jobs.hpp"
#include "zorv_voice/path_operations.hpp"
#include "zorv_voice/path_rules.hpp"
#include "zorv_voice/voice_service.hpp"

namespace zorv_voice {
namespace {

// Reads the topic, applies `change` to the copy and saves it whole.
template <class Change>
std::expected<Topic, HandlerError> update_topic(const quarn::Store<Topic>& topics, std::string_view topic_sid,
                                                Change&& change) {
  Topic topic = TRY(internal::read_topic(topics, topic_sid));
  change(topic);
  TRY(internal::save(topics, topic));
  return topic;
}

}  // namespace

std::expected<Topic, HandlerError> VoiceService::create_topic(std::string_view name,
                                                              std::string_view parent_path) const {
  std::string cleaned = clean_name(name);
  if (!indexes_->topics.entries_named(parent_path, cleaned).empty()) {
    return std::unexpected(HandlerError::invalid_input("Topic already exists"));
  }
  Topic topic = new_topic(std::move(cleaned), std::string(parent_path));
  // The directories are durable before the record that owns them: a
  // failure leaves no topic, only the empty directories of a sid that
  // nothing uses.
  auto sid = topics_.allocate();
  if (!sid) return std::unexpected(HandlerError::internal(sid.error().message()));
  topic.sid = *sid;
  for (const auto kind : {internal::TopicDir::Audio, internal::TopicDir::Transforms}) {
    if (auto made = internal::create_topic_dir(data_dir_, kind, quarn::to_text(*sid)); !made) {
      return std::unexpected(HandlerError::internal(core::errno_text(made.error())));
    }
  }
  TRY(internal::save(topics_, topic));
  note_filed_at(topic.parent_path);
  return topic;
}

void VoiceService::note_filed_at(std::string_view path) const {
  if (!device_ || path.empty()) return;
  const auto slash = path.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& folder : indexes_->folders.entries_with(parent)) {
    if (folder->name == name) return device_->saw(std::string(path));
  }
}

std::expected<Topic, HandlerError> VoiceService::rename_topic(std::string_view topic_sid,
                                                              std::string_view new_name) const {
  return update_topic(topics_, topic_sid, [&](Topic& topic) { topic.name = clean_name(new_name); });
}

std::expected<Topic, HandlerError> VoiceService::move_topic(std::string_view topic_sid,
                                                            std::string_view dest_path) const {
  auto moved = update_topic(topics_, topic_sid, [&](Topic& topic) { topic.parent_path = dest_path; });
  if (moved) note_filed_at(dest_path);
  return moved;
}

std::expected<Topic, HandlerError> VoiceService::save_content(std::string_view topic_sid,
                                                              std::string_view content) const {
  return update_topic(topics_, topic_sid, [&](Topic& topic) { topic.content = content; });
}

std::expected<Topic, HandlerError> VoiceService::reset_topic(std::string_view topic_sid) const {
  Topic topic = TRY(internal::read_topic(topics_, topic_sid));
  // The read proved topic_sid a well-formed sid, so it names one directory.
  // Each directory is synced once emptied, so that no removed file comes
  // back after a crash into a topic saved without it; a failure is reported
  // before the topic is saved, whose record still lists what may be left.
  {
    const core::MutexLock files(jobs_->files_mutex());
    auto audio = internal::empty_topic_dir(data_dir_, internal::TopicDir::Audio, topic_sid);
    jobs_->recordings_removed(
        topic_sid, std::nullopt,
        "The recordings of topic " + std::string(topic_sid) + " were removed while one was transcribed");
    if (!audio) return std::unexpected(HandlerError::internal(core::errno_text(audio.error())));
    if (auto emptied = internal::empty_topic_dir(data_dir_, internal::TopicDir::Transcripts, topic_sid); !emptied) {
      return std::unexpected(HandlerError::internal(core::errno_text(emptied.error())));
    }
  }
  if (auto emptied = internal::empty_topic_dir(data_dir_, internal::TopicDir::Transforms, topic_sid); !emptied) {
    return std::unexpected(HandlerError::internal(core::errno_text(emptied.error())));
  }
  topic.content.clear();
  topic.audio_files.clear();
  topic.transforms.clear();
  TRY(internal::save(topics_, topic));
  return topic;
}

std::expected<bool, HandlerError> VoiceService::delete_topic(std::string_view topic_sid) const {
  if (!quarn::parse_sid(topic_sid)) return std::unexpected(internal::topic_not_found(topic_sid));
  auto removed = remove_topic(topic_sid);
  auto synced = sync_removals(false);
  if (!removed) return removed;
  if (!synced) return std::unexpected(synced.error());
  return true;
}

std::expected<bool, HandlerError> VoiceService::remove_topic(std::string_view sid_text) const {
  if (!quarn::parse_sid(sid_text)) return std::unexpected(internal::topic_not_found(sid_text));
  // The object goes last, only once its directories went: a failure leaves
  // the topic, and deleting it again finishes the work.
  auto failed = [](int error) { return std::unexpected(HandlerError::internal(core::errno_text(error))); };
  // On a shared store the directories go to the trash first, to come back
  // if another device's edit brings the topic back.
  if (device_) device_->trash_topic_dirs(sid_text);
  if (auto removed = internal::remove_topic_dir(data_dir_, internal::TopicDir::Audio, sid_text); !removed) {
    return failed(removed.error());
  }
  if (auto removed = internal::remove_topic_dir(data_dir_, internal::TopicDir::Transforms, sid_text); !removed) {
    return failed(removed.error());
  }
  {
    const core::MutexLock files(jobs_->files_mutex());
    jobs_->recordings_removed(sid_text, std::nullopt,
                              "Topic " + std::string(sid_text) + " was deleted while its recording was transcribed");
    if (auto removed = internal::remove_topic_dir(data_dir_, internal::TopicDir::Transcripts, sid_text); !removed) {
      return failed(removed.error());
    }
  }
  auto removed = topics_.remove_unsynced(sid_text);
  if (!removed) {
    // A malformed sid was refused above: what fails here is the disk.
    return std::unexpected(HandlerError::internal(removed.error().message()));
  }
  return true;
}

}  // namespace zorv_voice
