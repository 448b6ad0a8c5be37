/*
 * Joins the folder and topic stores, their indexes, search, transcription jobs and device sync
 * behind one service. Search and device sync exist only when the constructor receives their paths,
 * so the methods that use them first check for null. The plain lists are read from the stores,
 * while the JSON lists are built from the shared indexes. Transforms are passed on to the free
 * functions with the service's data directory and topic store.
 */
#include "zorv_voice/voice_service.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "zorv_voice/internal/device_sync.hpp"
#include "zorv_voice/internal/record_index.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/topic_search.hpp"
#include "zorv_voice/internal/transcription_jobs.hpp"
#include "zorv_voice/transform.hpp"

namespace zorv_voice {
namespace {

// Reads the whole store on each call and moves the records out of the listing, keeping the order
// in which read_all gives them.
template <class R>
std::vector<R> records_of(const quarn::Store<R>& store) {
  std::vector<R> records;
  for (auto& listed : internal::read_all(store)) records.push_back(std::move(listed.record));
  return records;
}

}  // namespace

// Later members are built from data_dir_, topics_, indexes_ and tree_mutex_, so these must be
// declared ahead of them in the class. The parameter data_dir is already moved from by then; only
// the member may be used.
VoiceService::VoiceService(std::filesystem::path data_dir, const quarn::Store<Folder>& folders,
                           const quarn::Store<Topic>& topics, std::optional<std::filesystem::path> search_file,
                           std::optional<std::filesystem::path> trash_dir)
    : data_dir_(std::move(data_dir)),
      folders_(folders),
      topics_(topics),
      indexes_(std::make_shared<const internal::StoreIndexes>(folders, topics)),
      search_(search_file ? std::make_unique<internal::TopicSearch>(data_dir_, topics.dir(), indexes_->topics,
                                                                    std::move(*search_file))
                          : nullptr),
      jobs_(std::make_unique<internal::TranscriptionJobs>(data_dir_, topics)),
      device_(trash_dir ? std::make_unique<internal::DeviceSync>(data_dir_, folders, topics, indexes_, tree_mutex_,
                                                                 internal::DeviceSyncOptions{.trash_dir = *trash_dir})
                        : nullptr) {
  if (search_) {
    // The callback holds a bare pointer, so search_ must outlive every call jobs_ can make.
    // Members are destroyed in reverse order of declaration, hence search_ belongs before jobs_.
    jobs_->on_transcript_written([search = search_.get()](const std::string& sid) { search->touch(sid); });
  }
}

std::string VoiceService::device_status_json() const {
  nlohmann::json status;
  if (device_) {
    const internal::DeviceStatus device = device_->status();
    status = {{"adopts_conflict_copies", device.adopts_conflict_copies},
              {"conflict_copies", device.conflict_copies},
              {"contributor_id", device.contributor_id},
              {"num_contributors", device.num_contributors},
              {"shared", true}};
  } else {
    // Without device sync the same five keys are given, so a reader needs no second layout. A
    // configured count of 0 is reported as 1.
    status = {{"adopts_conflict_copies", true},
              {"conflict_copies", nlohmann::json::array()},
              {"contributor_id", folders_.contributor()},
              {"num_contributors", std::max<std::uint16_t>(folders_.config().num_contributors, 1)},
              {"shared", false}};
  }
  return status.dump();
}

std::expected<std::string, HandlerError> VoiceService::search(std::string_view query,
                                                              std::optional<std::string_view> folder,
                                                              std::optional<std::uint64_t> limit) const {
  if (!search_) return std::unexpected(HandlerError::internal("search is turned off (ZORV_SEARCH=off)"));
  // A missing limit takes the default and a larger one is cut to the maximum. The comparison is
  // done in 64 bits before narrowing: where size_t has 32 bits, 2^32 + 1 would otherwise turn into
  // 1.
  const std::uint64_t wanted = limit.value_or(internal::kDefaultSearchLimit);
  return search_->search_json(query, folder.value_or(""),
                              static_cast<std::size_t>(std::min<std::uint64_t>(wanted, internal::kMaxSearchLimit)));
}

// Defined here because deleting through the unique_ptr members needs the complete internal types,
// which this file includes.
VoiceService::~VoiceService() = default;

std::expected<std::vector<Topic>, HandlerError> VoiceService::list_all_topics() const { return records_of(topics_); }

std::expected<std::vector<Folder>, HandlerError> VoiceService::list_all_folders() const { return records_of(folders_); }

std::string VoiceService::list_all_topics_json() const { return internal::json_array_of(indexes_->topics.entries()); }

std::string VoiceService::list_all_folders_json() const { return internal::json_array_of(indexes_->folders.entries()); }

std::expected<Topic, HandlerError> VoiceService::transform_content(std::string_view topic_sid,
                                                                   std::string_view style) const {
  // The namespace must be written out, since the bare name would find this member and not the free
  // function. The call blocks through the provider's time and the waits between attempts.
  return zorv_voice::transform_content(data_dir_, topics_, topic_sid, style);
}

std::expected<Topic, HandlerError> VoiceService::restore_transform(std::string_view topic_sid, std::string_view style,
                                                                   std::string_view markdown) const {
  return zorv_voice::restore_transform(data_dir_, topics_, topic_sid, style, markdown);
}

}  // namespace zorv_voice
