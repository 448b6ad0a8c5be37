#pragma once
// The voice operations' indexes of the two stores: for every readable
// object its sid, name, parent path and client JSON, kept across calls and
// checked against the files on every use (quarn::RecordIndex). Whole-store
// scans (listings, duplicate-name checks, subtree walks) go through them
// instead of reading every file.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/record_index.hpp"
#include "quarn/store.hpp"
#include "zorv_voice/records.hpp"

namespace zorv_voice::internal {

// What a scan needs of one stored record.
struct IndexedRecord {
  std::string sid;  // the listed sid text, which the record is read under
  std::string name;
  std::string parent_path;
  std::string json;  // the record as clients receive it, sid included
};

using RecordIndex = quarn::RecordIndex<IndexedRecord>;
using IndexedRecords = std::vector<std::shared_ptr<const IndexedRecord>>;

// One index per store, its entries grouped by parent path.
struct StoreIndexes {
  StoreIndexes(const quarn::Store<Folder>& folders, const quarn::Store<Topic>& topics);
  RecordIndex folders;
  RecordIndex topics;
};

// The records of a JSON array: "[" + their JSON joined with "," + "]".
std::string json_array_of(const IndexedRecords& records);

// The sids of the records whose parent_path is exactly path, in order.
std::vector<std::string> sids_in(const IndexedRecords& records, std::string_view path);

}  // namespace zorv_voice::internal
