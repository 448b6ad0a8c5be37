/*
 * Maps records to JSON and to TOML tables, both driven by the same field descriptions. For JSON,
 * json_object_of, json_value_of and json_array_of call each other to build an ordered tree, which
 * dump then writes. For TOML, encode_record puts each field into a table and decode_record reads
 * each one back, and the Codec members only forward to these two. Errors inside a field visitor
 * are carried out through a local optional, which is checked after the walk.
 */
#include "zorv_voice/records.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace zorv_voice {
namespace {

using Json = nlohmann::ordered_json;

// Declared ahead because the three builders are mutually recursive: a value may be a list, a list
// holds objects, and an object holds values.
template <class R>
Json json_object_of(const R& record);
template <class R>
Json json_array_of(const std::vector<R>& records);

template <class T>
Json json_value_of(const T& value) {
  constexpr FieldKind kind = kFieldKind<T>;
  // The kind is known at compile time, so only the matching return is compiled for a given T; the
  // others would not convert for every field type.
  if constexpr (kind == FieldKind::Text || kind == FieldKind::Unsigned) return value;
  if constexpr (kind == FieldKind::Sid) return quarn::to_text(value);
  if constexpr (kind == FieldKind::Entries) return json_array_of(value);
}

template <class R>
Json json_array_of(const std::vector<R>& records) {
  // Starting from an explicit array makes an empty list come out as [] instead of null.
  Json array = Json::array();
  for (const R& record : records) array.push_back(json_object_of(record));
  return array;
}

// The fields in declaration order.
template <class R>
Json json_object_of(const R& record) {
  Json object = Json::object();
  visit_fields<R, KeyOrder::Declared>([&]<std::size_t I>() {
    constexpr const auto& field = kField<R, I>;
    object.emplace(std::string(field.key), json_value_of(record.*field.member));
    // Building the tree has no failure to report, so the visitor answers true for each field.
    return true;
  });
  return object;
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

std::string to_json(const Topic& topic) { return dump(json_object_of(topic)); }
std::string to_json(const Folder& folder) { return dump(json_object_of(folder)); }
std::string to_json(const std::vector<Topic>& topics) { return dump(json_array_of(topics)); }
std::string to_json(const std::vector<Folder>& folders) { return dump(json_array_of(folders)); }

}  // namespace zorv_voice

namespace qtoml {
namespace {

using zorv_voice::FieldKind;
using zorv_voice::KeyOrder;
using zorv_voice::Presence;

// Sets the key to the value; false with the error when it cannot be
// written.
template <class T>
bool put(Table& table, std::string_view key, const T& value, std::optional<QtomlError>& error) {
  constexpr FieldKind kind = zorv_voice::kFieldKind<T>;
  if constexpr (kind == FieldKind::Text) {
    table.set(std::string(key), value);
  } else if constexpr (kind == FieldKind::Sid) {
    table.set(std::string(key), quarn::to_text(value));
  } else {
    // u64_value and table_array return different expected types. The lambda picks one per T, so
    // the error check below is written once for both.
    auto written = [&] {
      // Numbers can fail here: 9223372036854775807 is written, but one more is refused with an
      // error.
      if constexpr (kind == FieldKind::Unsigned) {
        return u64_value(value);
      } else {
        return table_array(value);
      }
    }();
    if (!written) {
      error = std::move(written).error();
      return false;
    }
    table.set(std::string(key), std::move(*written));
  }
  return true;
}

// A sid text; a missing key is the unassigned sid when the field is
// optional.
std::expected<quarn::Sid, QtomlError> read_sid(const Table& table, std::string_view key, Presence presence) {
  // Only a missing key takes the default. A key that is present with a wrong type or a malformed
  // text still fails, even when the field is optional.
  if (presence == Presence::Optional && table.find(key) == nullptr) return quarn::Sid{};
  const std::string text = TRY(required_string(table, key));
  auto sid = quarn::parse_sid(text);
  // The sid parser has its own error type, so its message is wrapped as a parse error: "ABCD"
  // gives "TOML parse error: invalid sid format: ABCD".
  if (!sid) return std::unexpected(QtomlError::parse(sid.error().message()));
  return *sid;
}

template <class T, Presence P>
std::expected<T, QtomlError> read_value(const Table& table, std::string_view key) {
  constexpr FieldKind kind = zorv_voice::kFieldKind<T>;
  constexpr bool required = P == Presence::Required;
  // Presence decides what a missing key means: an error for a required field such as content, a
  // default for an optional one, such as 0 for created_at.
  if constexpr (kind == FieldKind::Text) return required ? required_string(table, key) : optional_string(table, key);
  if constexpr (kind == FieldKind::Unsigned) return required ? required_u64(table, key) : optional_u64(table, key);
  if constexpr (kind == FieldKind::Sid) return read_sid(table, key, P);
  if constexpr (kind == FieldKind::Entries) {
    static_assert(!required, "a list of entries is read as empty when its key is missing: describe it as Optional");
    return optional_table_array<typename T::value_type>(table, key);
  }
}

// The keys go in in sorted order, so that every set appends.
template <class R>
std::expected<Table, QtomlError> encode_record(const R& record) {
  Table table;
  // Every described field gets a key, empty lists included, so the final size is known beforehand.
  table.reserve(zorv_voice::kFieldCount<R>);
  std::optional<QtomlError> error;
  zorv_voice::visit_fields<R, KeyOrder::Sorted>([&]<std::size_t I>() {
    constexpr const auto& field = zorv_voice::kField<R, I>;
    // On failure put has filled error and returns false; the partly filled table is then dropped
    // in favour of that error.
    return put(table, field.key, record.*field.member, error);
  });
  if (error) return std::unexpected(std::move(*error));
  return table;
}

template <class R>
std::expected<R, QtomlError> decode_record(const Table& table) {
  // Starts from the member defaults, and each member is overwritten only once its value has been
  // read successfully.
  R record;
  std::optional<QtomlError> error;
  zorv_voice::visit_fields<R, KeyOrder::Declared>([&]<std::size_t I>() {
    constexpr const auto& field = zorv_voice::kField<R, I>;
    using T = std::remove_cvref_t<decltype(record.*field.member)>;
    // The presence is a template argument, which is why the field description has to be a constant
    // expression here.
    auto value = read_value<T, field.presence>(table, field.key);
    if (!value) {
      error = std::move(value).error();
      return false;
    }
    record.*field.member = std::move(*value);
    return true;
  });
  // Checked before the record is returned, so a caller never receives a half-read one.
  if (error) return std::unexpected(std::move(*error));
  return record;
}

}  // namespace

using zorv_voice::AudioFileInfo;
using zorv_voice::Folder;
using zorv_voice::Topic;
using zorv_voice::TransformInfo;

// Each Codec forwards to the shared templates, so a key is renamed or made optional in the field
// description and not here.
std::expected<Table, QtomlError> Codec<AudioFileInfo>::encode(const AudioFileInfo& entry) {
  return encode_record(entry);
}
std::expected<AudioFileInfo, QtomlError> Codec<AudioFileInfo>::decode(const Table& table) {
  return decode_record<AudioFileInfo>(table);
}

std::expected<Table, QtomlError> Codec<TransformInfo>::encode(const TransformInfo& entry) {
  return encode_record(entry);
}
std::expected<TransformInfo, QtomlError> Codec<TransformInfo>::decode(const Table& table) {
  return decode_record<TransformInfo>(table);
}

std::expected<Table, QtomlError> Codec<Topic>::encode(const Topic& topic) { return encode_record(topic); }
std::expected<Topic, QtomlError> Codec<Topic>::decode(const Table& table) { return decode_record<Topic>(table); }

std::expected<Table, QtomlError> Codec<Folder>::encode(const Folder& folder) { return encode_record(folder); }
std::expected<Folder, QtomlError> Codec<Folder>::decode(const Table& table) { return decode_record<Folder>(table); }

}  // namespace qtoml
