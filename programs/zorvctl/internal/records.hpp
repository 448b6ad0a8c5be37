#pragma once
// The service's records as zorvctl reads them: the JSON objects of a folder
// and a topic (with its audio and transform entries) that the voice methods
// answer with, read here and nowhere else into plain values. A record that
// is not an object, lacks a member or holds one of another type is
// Exit::Service naming the member; members the client does not use are
// read all the same, and unknown ones are ignored. A command that passes a
// record on unchanged (--json) passes the JSON the service sent.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvctl/error.hpp"

namespace zorvctl::internal {

// A recording registered for a topic.
struct AudioEntry {
  std::string filename;  // inside the topic's audio directory
  std::string format;
  std::uint64_t size = 0;  // bytes, as registered
  std::uint64_t created_at = 0;
  bool operator==(const AudioEntry&) const = default;
};

// A saved rewrite of a topic's text.
struct TransformEntry {
  std::string style;
  std::string filename;  // inside the topic's transforms directory
  std::uint64_t size = 0;
  std::uint64_t created_at = 0;
  bool operator==(const TransformEntry&) const = default;
};

struct FolderRecord {
  std::string sid;
  std::string name;
  std::string parent_path;  // "" at the top level
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const FolderRecord&) const = default;
};

struct TopicRecord {
  std::string sid;
  std::string name;
  std::string parent_path;  // "" at the top level
  std::string content;
  std::vector<AudioEntry> audio_files;  // in registration order
  std::vector<TransformEntry> transforms;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const TopicRecord&) const = default;
};

// One record; the error reads "the service sent a malformed folder: <what>"
// (with the sid when it could be read: "… folder @<sid>: <what>").
Result<FolderRecord> read_folder(const nlohmann::json& value);
Result<TopicRecord> read_topic(const nlohmann::json& value);

// A JSON array of records, each read as above.
Result<std::vector<FolderRecord>> read_folders(const nlohmann::json& values);
Result<std::vector<TopicRecord>> read_topics(const nlohmann::json& values);

}  // namespace zorvctl::internal
