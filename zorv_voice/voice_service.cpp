/*
 * Ties the folder and topic stores to the operations on them, handing transforms on to free
 * functions along with the data directory. The plain listings read the stores through read_all,
 * while the JSON listings are put together from the entries of the indexes built in the
 * constructor.
 */
#include "zorv_voice/voice_service.hpp"

#include <utility>

#include "zorv_voice/internal/record_index.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/transcription_jobs.hpp"
#include "zorv_voice/transform.hpp"

namespace zorv_voice {
namespace {

template <class R>
std::vector<R> records_of(const quarn::Store<R>& store) {
  std::vector<R> records;
  for (auto& listed : internal::read_all(store)) records.push_back(std::move(listed.record));
  return records;
}

}  // namespace

// The data_dir parameter has been moved from by the time jobs_ is built, so jobs_ takes the member
// data_dir_, which must therefore stay declared before it.
VoiceService::VoiceService(std::filesystem::path data_dir, const quarn::Store<Folder>& folders,
                           const quarn::Store<Topic>& topics)
    : data_dir_(std::move(data_dir)),
      folders_(folders),
      topics_(topics),
      indexes_(std::make_shared<const internal::StoreIndexes>(folders, topics)),
      jobs_(std::make_unique<internal::TranscriptionJobs>(data_dir_, topics)) {}

// Defined here, where TranscriptionJobs is a complete type, as the unique_ptr in jobs_ needs to
// delete it.
VoiceService::~VoiceService() = default;

std::expected<std::vector<Topic>, HandlerError> VoiceService::list_all_topics() const {
  return records_of(topics_);
}

std::expected<std::vector<Folder>, HandlerError> VoiceService::list_all_folders() const {
  return records_of(folders_);
}

std::string VoiceService::list_all_topics_json() const {
  return internal::json_array_of(indexes_->topics.entries());
}

std::string VoiceService::list_all_folders_json() const {
  return internal::json_array_of(indexes_->folders.entries());
}

std::expected<Topic, HandlerError> VoiceService::transform_content(std::string_view topic_sid,
                                                                   std::string_view style) const {
  // The qualified name reaches the free function; unqualified, it would be hidden by this member
  // of the same name.
  return zorv_voice::transform_content(data_dir_, topics_, topic_sid, style);
}

std::expected<Topic, HandlerError> VoiceService::restore_transform(std::string_view topic_sid, std::string_view style,
                                                                   std::string_view markdown) const {
  return zorv_voice::restore_transform(data_dir_, topics_, topic_sid, style, markdown);
}

}  // namespace zorv_voice
