// Lookups by path and by sid for clients that name records the way people
// do: the records at one path, the records directly under a folder path.
// Both go through the record indexes grouped by parent path, so that they
// cost what they find, not a pass over the store.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_voice/internal/record_index.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/record_json.hpp"
#include "zorv_voice/voice_service.hpp"

namespace zorv_voice {
namespace {

using internal::IndexedRecords;
using internal::RecordIndex;

// The character after '/': every key that starts with "x/" sorts below "x0".
constexpr char kAfterSlash = '/' + 1;

// Whether a record of the index is filed at `path` or anywhere below it.
bool holds_below(const RecordIndex& index, const std::string& path) {
  if (auto key = index.key_from(path); key && *key == path) return true;
  auto key = index.key_from(path + "/");
  return key && key->starts_with(path + "/");
}

// The names directly under `path` that some record's parent path runs
// through (the parent path is path/name or lies below it). Looks at two
// keys a name at most.
void names_below(const RecordIndex& index, const std::string& path, std::set<std::string>& names) {
  const std::string prefix = path.empty() ? std::string() : path + "/";
  std::string from = prefix;
  while (auto key = index.key_from(from)) {
    if (!key->starts_with(prefix)) break;
    const std::string_view rest = std::string_view(*key).substr(prefix.size());
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    if (!name.empty()) names.insert(name);
    from = slash == std::string_view::npos ? *key + '\0' : prefix + name + kAfterSlash;
  }
}

std::string join(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : std::string(path) + "/" + std::string(name);
}

// {"folders":[…],"missing_folders":[…],"topics":[…]}
std::string path_entries(const IndexedRecords& folders, const std::vector<std::string>& missing,
                         const IndexedRecords& topics) {
  std::string out = R"({"folders":)" + internal::json_array_of(folders) + R"(,"missing_folders":[)";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, missing[i]);
  }
  out += R"(],"topics":)" + internal::json_array_of(topics) + "}";
  return out;
}

std::shared_ptr<const internal::IndexedRecord> indexed(std::string sid, std::string json) {
  return std::make_shared<const internal::IndexedRecord>(
      internal::IndexedRecord{std::move(sid), {}, {}, std::move(json)});
}

}  // namespace

std::string VoiceService::get_by_path_json(std::string_view path) const {
  if (path.empty()) return path_entries({}, {}, {});
  const std::size_t slash = path.rfind('/');
  const std::string parent(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const IndexedRecords folders = indexes_->folders.entries_named(parent, name);
  const IndexedRecords topics = indexes_->topics.entries_named(parent, name);
  std::vector<std::string> missing;
  const std::string at(path);
  if (folders.empty() && (holds_below(indexes_->folders, at) || holds_below(indexes_->topics, at))) {
    missing.push_back(at);
  }
  return path_entries(folders, missing, topics);
}

std::string VoiceService::list_children_json(std::string_view path) const {
  const std::string at(path);
  const IndexedRecords folders = indexes_->folders.entries_with(at);
  const IndexedRecords topics = indexes_->topics.entries_with(at);
  std::set<std::string> names;
  names_below(indexes_->folders, at, names);
  names_below(indexes_->topics, at, names);
  for (const auto& folder : folders) names.erase(folder->name);
  std::vector<std::string> missing;
  for (const std::string& name : names) missing.push_back(join(at, name));
  return path_entries(folders, missing, topics);
}

std::string VoiceService::get_by_sid_json(std::string_view sid) const {
  IndexedRecords folders, topics;
  if (auto folder = internal::read_record(folders_, sid))
    folders.push_back(indexed(std::string(sid), sorted_json(*folder)));
  if (auto topic = internal::read_record(topics_, sid))
    topics.push_back(indexed(std::string(sid), sorted_json(*topic)));
  return path_entries(folders, {}, topics);
}

}  // namespace zorv_voice
