#include "zorv_voice/internal/record_index.hpp"

#include "qtoml/qtoml.hpp"
#include "zorv_voice/record_json.hpp"

namespace zorv_voice::internal {
namespace {

// Decodes an object as Store::get does and gives it the sid it is listed
// under, as the voice operations' reads do.
template <class R>
std::optional<IndexedRecord> index_record(std::string_view sid_text, std::string_view text) {
  auto record = qtoml::from_qtoml<R>(text);
  auto sid = quarn::parse_sid(sid_text);
  if (!record || !sid) return std::nullopt;
  record->sid = *sid;
  // Written into a buffer kept by the thread and copied out at its size:
  // one allocation a record instead of one per doubling.
  thread_local std::string buffer;
  buffer.clear();
  append_sorted_json(buffer, *record);
  return IndexedRecord{std::string(sid_text), std::move(record->name), std::move(record->parent_path), buffer};
}

template <class R>
RecordIndex index_of(const quarn::Store<R>& store) {
  return RecordIndex(
      store.dir(), &index_record<R>, true, [](const IndexedRecord& record) { return record.parent_path; },
      [](const IndexedRecord& record) { return record.name; });
}

}  // namespace

StoreIndexes::StoreIndexes(const quarn::Store<Folder>& folders, const quarn::Store<Topic>& topics)
    : folders(index_of(folders)), topics(index_of(topics)) {}

std::string json_array_of(const IndexedRecords& records) {
  std::vector<std::string_view> texts;
  texts.reserve(records.size());
  for (const auto& record : records) texts.push_back(record->json);
  return json_array(texts);
}

std::vector<std::string> sids_in(const IndexedRecords& records, std::string_view path) {
  std::vector<std::string> sids;
  for (const auto& record : records) {
    if (record->parent_path == path) sids.push_back(record->sid);
  }
  return sids;
}

}  // namespace zorv_voice::internal
