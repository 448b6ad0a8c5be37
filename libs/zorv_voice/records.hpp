#pragma once
// The records of the voice domain: the stored root objects Topic and Folder
// and the entries that live inside a topic. Records are plain values: an
// operation reads a copy from the store, changes it and saves it whole.
// Each record is followed by its field description (record_fields.hpp),
// from which its object text and its JSON are written and read; a member
// added to a record goes into that description too, or nothing compiles.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qtoml/qtoml.hpp"
#include "quarn/sid.hpp"
#include "zorv_voice/record_fields.hpp"

namespace zorv_voice {

// An audio file registered for a topic.
struct AudioFileInfo {
  std::string filename;          // as the client registered it, inside the topic's audio directory
  std::string format;            // as the client passed it ("wav", "ogg" or any text)
  std::uint64_t size = 0;        // bytes, as the client passed it
  std::uint64_t created_at = 0;  // epoch seconds at registration
  bool operator==(const AudioFileInfo&) const = default;
};

template <>
struct RecordFields<AudioFileInfo> {
  static constexpr auto fields = std::tuple{
      Field{"filename", &AudioFileInfo::filename},
      Field{"format", &AudioFileInfo::format},
      Field{"size", &AudioFileInfo::size},
      Field{"created_at", &AudioFileInfo::created_at},
  };
};

// A saved rewrite of a topic's text.
struct TransformInfo {
  std::string style;             // as the client asked for it
  std::string filename;          // the cleaned style + ".md", inside the topic's transforms directory
  std::uint64_t size = 0;        // bytes of that file as read back after writing it
  std::uint64_t created_at = 0;  // epoch seconds when saved
  bool operator==(const TransformInfo&) const = default;
};

template <>
struct RecordFields<TransformInfo> {
  static constexpr auto fields = std::tuple{
      Field{"style", &TransformInfo::style},
      Field{"filename", &TransformInfo::filename},
      Field{"size", &TransformInfo::size},
      Field{"created_at", &TransformInfo::created_at},
  };
};

// One voice note.
struct Topic {
  static constexpr std::string_view kStorageName = "topic";

  quarn::Sid sid;                // {0, 4} until the store first saves it
  std::uint64_t created_at = 0;  // kept as stored; no voice operation sets it
  std::uint64_t updated_at = 0;  // as created_at
  std::string name;
  std::string parent_path;  // full path of the holding folder; empty at the top level
  std::string content;
  std::vector<AudioFileInfo> audio_files;  // in registration order
  std::vector<TransformInfo> transforms;   // in order of creation
  bool operator==(const Topic&) const = default;
};

template <>
struct RecordFields<Topic> {
  static constexpr auto fields = std::tuple{
      Field{"sid", &Topic::sid, Presence::Optional},
      Field{"created_at", &Topic::created_at, Presence::Optional},
      Field{"updated_at", &Topic::updated_at, Presence::Optional},
      Field{"name", &Topic::name},
      Field{"parent_path", &Topic::parent_path},
      Field{"content", &Topic::content},
      Field{"audio_files", &Topic::audio_files, Presence::Optional},
      Field{"transforms", &Topic::transforms, Presence::Optional},
  };
};

// A node of the folder tree.
struct Folder {
  static constexpr std::string_view kStorageName = "folder";

  quarn::Sid sid;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string name;
  std::string parent_path;  // full path of the enclosing folder; empty at the top level
  bool operator==(const Folder&) const = default;
};

template <>
struct RecordFields<Folder> {
  static constexpr auto fields = std::tuple{
      Field{"sid", &Folder::sid, Presence::Optional},
      Field{"created_at", &Folder::created_at, Presence::Optional},
      Field{"updated_at", &Folder::updated_at, Presence::Optional},
      Field{"name", &Folder::name},
      Field{"parent_path", &Folder::parent_path},
  };
};

// Unsaved records with the given (already cleaned) name and parent path;
// everything else is empty or zero.
Topic new_topic(std::string_view name, std::string_view parent_path);
Folder new_folder(std::string_view name, std::string_view parent_path);

// Compact JSON objects with the keys in declaration order (lists as arrays
// in list order), written by the general JSON library with bytes that are
// not valid UTF-8 replaced by U+FFFD. They cannot fail for these records.
std::string to_json(const Topic& topic);
std::string to_json(const Folder& folder);
std::string to_json(const std::vector<Topic>& topics);
std::string to_json(const std::vector<Folder>& folders);

}  // namespace zorv_voice

// The object-text mapping, made from the field descriptions above: every
// key is always written; on reading, the Optional keys (`sid`, a record's
// timestamps and lists) may be missing, unknown keys are ignored and a `sid`
// that is not a valid sid text fails.
template <>
struct qtoml::Codec<zorv_voice::AudioFileInfo> {
  static std::expected<Table, QtomlError> encode(const zorv_voice::AudioFileInfo& entry);
  static std::expected<zorv_voice::AudioFileInfo, QtomlError> decode(const Table& table);
};

template <>
struct qtoml::Codec<zorv_voice::TransformInfo> {
  static std::expected<Table, QtomlError> encode(const zorv_voice::TransformInfo& entry);
  static std::expected<zorv_voice::TransformInfo, QtomlError> decode(const Table& table);
};

template <>
struct qtoml::Codec<zorv_voice::Topic> {
  static std::expected<Table, QtomlError> encode(const zorv_voice::Topic& topic);
  static std::expected<zorv_voice::Topic, QtomlError> decode(const Table& table);
};

template <>
struct qtoml::Codec<zorv_voice::Folder> {
  static std::expected<Table, QtomlError> encode(const zorv_voice::Folder& folder);
  static std::expected<zorv_voice::Folder, QtomlError> decode(const Table& table);
};
