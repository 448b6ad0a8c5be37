#include "zorv_voice/records.hpp"

#include <nlohmann/json.hpp>

namespace zorv_voice {
namespace {

using Json = nlohmann::ordered_json;

Json json_of(const AudioFileInfo& entry) {
  return Json{
      {"filename", entry.filename}, {"format", entry.format}, {"size", entry.size}, {"created_at", entry.created_at}};
}

Json json_of(const TransformInfo& entry) {
  return Json{
      {"style", entry.style}, {"filename", entry.filename}, {"size", entry.size}, {"created_at", entry.created_at}};
}

Json json_of(const Topic& topic);
Json json_of(const Folder& folder);

template <class E>
Json json_array_of(const std::vector<E>& items) {
  Json array = Json::array();
  for (const E& item : items) array.push_back(json_of(item));
  return array;
}

Json json_of(const Topic& topic) {
  return Json{{"sid", quarn::to_text(topic.sid)},
              {"created_at", topic.created_at},
              {"updated_at", topic.updated_at},
              {"name", topic.name},
              {"parent_path", topic.parent_path},
              {"content", topic.content},
              {"audio_files", json_array_of(topic.audio_files)},
              {"transforms", json_array_of(topic.transforms)}};
}

Json json_of(const Folder& folder) {
  return Json{{"sid", quarn::to_text(folder.sid)},
              {"created_at", folder.created_at},
              {"updated_at", folder.updated_at},
              {"name", folder.name},
              {"parent_path", folder.parent_path}};
}

// Records hold valid UTF-8 (they come from JSON or TOML readers, which both
// check it); replacing bad bytes instead of throwing keeps the writer total.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Topic new_topic(std::string_view name, std::string_view parent_path) {
  Topic topic;
  topic.name = name;
  topic.parent_path = parent_path;
  return topic;
}

Folder new_folder(std::string_view name, std::string_view parent_path) {
  Folder folder;
  folder.name = name;
  folder.parent_path = parent_path;
  return folder;
}

std::string to_json(const Topic& topic) { return dump(json_of(topic)); }
std::string to_json(const Folder& folder) { return dump(json_of(folder)); }
std::string to_json(const std::vector<Topic>& topics) { return dump(json_array_of(topics)); }
std::string to_json(const std::vector<Folder>& folders) { return dump(json_array_of(folders)); }

}  // namespace zorv_voice

namespace qtoml {
namespace {

// A missing `sid` is the unassigned sid; a present one must parse.
std::expected<quarn::Sid, QtomlError> read_sid(const Table& table) {
  const Value* value = table.find("sid");
  if (value == nullptr) return quarn::Sid{};
  const std::string text = TRY(required_string(table, "sid"));
  auto sid = quarn::parse_sid(text);
  if (!sid) return std::unexpected(QtomlError::parse(sid.error().message()));
  return *sid;
}

}  // namespace

using zorv_voice::AudioFileInfo;
using zorv_voice::Folder;
using zorv_voice::Topic;
using zorv_voice::TransformInfo;

std::expected<Table, QtomlError> Codec<AudioFileInfo>::encode(const AudioFileInfo& entry) {
  Table table;
  table.reserve(4);
  table.set("created_at", TRY(u64_value(entry.created_at)));
  table.set("filename", entry.filename);
  table.set("format", entry.format);
  table.set("size", TRY(u64_value(entry.size)));
  return table;
}

std::expected<AudioFileInfo, QtomlError> Codec<AudioFileInfo>::decode(const Table& table) {
  AudioFileInfo entry;
  entry.filename = TRY(required_string(table, "filename"));
  entry.format = TRY(required_string(table, "format"));
  entry.size = TRY(required_u64(table, "size"));
  entry.created_at = TRY(required_u64(table, "created_at"));
  return entry;
}

std::expected<Table, QtomlError> Codec<TransformInfo>::encode(const TransformInfo& entry) {
  Table table;
  table.reserve(4);
  table.set("created_at", TRY(u64_value(entry.created_at)));
  table.set("filename", entry.filename);
  table.set("size", TRY(u64_value(entry.size)));
  table.set("style", entry.style);
  return table;
}

std::expected<TransformInfo, QtomlError> Codec<TransformInfo>::decode(const Table& table) {
  TransformInfo entry;
  entry.style = TRY(required_string(table, "style"));
  entry.filename = TRY(required_string(table, "filename"));
  entry.size = TRY(required_u64(table, "size"));
  entry.created_at = TRY(required_u64(table, "created_at"));
  return entry;
}

std::expected<Table, QtomlError> Codec<Topic>::encode(const Topic& topic) {
  Table table;
  table.reserve(8);
  table.set("audio_files", TRY(table_array(topic.audio_files)));
  table.set("content", topic.content);
  table.set("created_at", TRY(u64_value(topic.created_at)));
  table.set("name", topic.name);
  table.set("parent_path", topic.parent_path);
  table.set("sid", quarn::to_text(topic.sid));
  table.set("transforms", TRY(table_array(topic.transforms)));
  table.set("updated_at", TRY(u64_value(topic.updated_at)));
  return table;
}

std::expected<Topic, QtomlError> Codec<Topic>::decode(const Table& table) {
  Topic topic;
  topic.sid = TRY(read_sid(table));
  topic.created_at = TRY(optional_u64(table, "created_at"));
  topic.updated_at = TRY(optional_u64(table, "updated_at"));
  topic.name = TRY(required_string(table, "name"));
  topic.parent_path = TRY(required_string(table, "parent_path"));
  topic.content = TRY(required_string(table, "content"));
  topic.audio_files = TRY(optional_table_array<AudioFileInfo>(table, "audio_files"));
  topic.transforms = TRY(optional_table_array<TransformInfo>(table, "transforms"));
  return topic;
}

std::expected<Table, QtomlError> Codec<Folder>::encode(const Folder& folder) {
  Table table;
  table.reserve(5);
  table.set("created_at", TRY(u64_value(folder.created_at)));
  table.set("name", folder.name);
  table.set("parent_path", folder.parent_path);
  table.set("sid", quarn::to_text(folder.sid));
  table.set("updated_at", TRY(u64_value(folder.updated_at)));
  return table;
}

std::expected<Folder, QtomlError> Codec<Folder>::decode(const Table& table) {
  Folder folder;
  folder.sid = TRY(read_sid(table));
  folder.created_at = TRY(optional_u64(table, "created_at"));
  folder.updated_at = TRY(optional_u64(table, "updated_at"));
  folder.name = TRY(required_string(table, "name"));
  folder.parent_path = TRY(required_string(table, "parent_path"));
  return folder;
}

}  // namespace qtoml
