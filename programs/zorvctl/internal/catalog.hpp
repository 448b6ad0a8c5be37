#pragma once
// The service's folder tree as the client sees it. A command that needs one
// record or one folder's contents asks the service for just that
// (get_by_path, get_by_sid, list_children: lookup() and children()); the
// whole tree (tree, status, grep, rm -r, export) is read with one
// list_all_folders and one list_all_topics call (sent at once) into a
// Catalog, indexed by path, sid and parent. Paths are the service's own: a
// folder's full path is its parent_path, "/", its name (just the name at the
// top level); a topic's path is built the same way. A path that records are
// filed at or below while no folder has it is a missing folder: shown, but
// it has no record.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvctl/error.hpp"
#include "zorvctl/internal/client.hpp"
#include "zorvctl/internal/records.hpp"

namespace zorvctl::internal {

enum class Kind { Root, Folder, Topic, Missing };

// What a command accepts as its PATH argument.
enum class Want { Folder, Topic, Any };

// A resolved name. The pointers lead into the Catalog, which `keep` holds
// when the entry came from a lookup: `folder` for Kind::Folder, `topic` for
// Kind::Topic, and `sent`, the record as the service sent it (for output
// that passes it on unchanged), for either; all null for the root and a
// missing folder.
struct Entry {
  Kind kind = Kind::Root;
  std::string path;  // "" for the root
  const FolderRecord* folder = nullptr;
  const TopicRecord* topic = nullptr;
  const nlohmann::json* sent = nullptr;
  std::shared_ptr<const void> keep;

  std::string sid() const { return folder ? folder->sid : topic ? topic->sid : ""; }
  std::string name() const { return folder ? folder->name : topic ? topic->name : path.substr(path.rfind('/') + 1); }
  std::string parent_path() const { return folder ? folder->parent_path : topic ? topic->parent_path : ""; }
};

// parent_path + "/" + name, or name alone at the top level.
std::string join_path(std::string_view parent, std::string_view name);
// The path a user typed, without leading and trailing slashes.
std::string normalize_path(std::string_view typed);
// Everything before the last "/" ("" at the top level), and after it.
std::pair<std::string, std::string> split_path(std::string_view path);
// True when `path` is `folder` or lies below it ("" holds everything).
bool is_within(std::string_view path, std::string_view folder);

class Catalog {
 public:
  static Result<Catalog> load(const Client& client);
  // The JSON arrays of folder and topic records as the service sends them
  // (records.hpp), read whole; for tests and for records already at hand.
  static Result<Catalog> read(nlohmann::json folders, nlohmann::json topics);

  // PATH or @sid. "" and "/" name the root (a folder). A path that names
  // more than one record of the wanted kinds fails, listing their sids.
  Result<Entry> resolve(std::string_view typed, Want want) const;

  bool folder_exists(std::string_view path) const {
    return path.empty() || folders_by_path_.contains(std::string(path));
  }

  // Directly under `path`, sorted by name (then sid).
  std::vector<Entry> subfolders(std::string_view path) const;
  std::vector<Entry> topics_in(std::string_view path) const;
  // The missing folders directly under `path`, sorted by name.
  std::vector<Entry> missing_in(std::string_view path) const;

  // Everything a recursive folder deletion removes: `path`'s folders, their
  // topics, their subfolders to any depth (topics under a path that no
  // folder has are not reached, as in the service).
  struct Subtree {
    std::vector<Entry> folders;  // depth first, `path` itself not included
    std::vector<Entry> topics;
    std::size_t audio_files = 0;
  };
  Subtree subtree(std::string_view path) const;

  const std::vector<FolderRecord>& folders() const { return folders_; }
  const std::vector<TopicRecord>& topics() const { return topics_; }

 private:
  Catalog() = default;
  void index();
  Entry folder_entry(std::size_t i) const;
  Entry topic_entry(std::size_t i) const;
  std::vector<Entry> entries(const std::vector<std::size_t>* indexes, Kind kind) const;
  std::vector<Entry> matches(const std::string& path, Want want) const;
  Result<Entry> by_sid(std::string_view sid, Want want) const;

  // The records read, and the arrays they were read from (element i of one
  // is element i of the other).
  std::vector<FolderRecord> folders_;
  std::vector<TopicRecord> topics_;
  nlohmann::json sent_folders_, sent_topics_;
  std::unordered_map<std::string, std::vector<std::size_t>> folders_by_path_, topics_by_path_;
  std::unordered_map<std::string, std::vector<std::size_t>> folders_by_parent_, topics_by_parent_;
  std::unordered_map<std::string, std::set<std::string>> missing_by_parent_;  // parent -> names
};

// PATH or @sid as Catalog::resolve reads it, asked of the service with one
// get_by_path or get_by_sid call. A path that names no record but is a
// missing folder gives that (unless a topic is wanted).
Result<Entry> lookup(const Client& client, std::string_view typed, Want want);

// Whether a folder has this full path ("" is the root, which always does).
Result<bool> folder_exists(const Client& client, const std::string& path);

// What lies directly under a folder path (one list_children call): its
// folders, then its missing folders, then its topics, each sorted by name.
Result<std::vector<Entry>> children(const Client& client, const std::string& path);

}  // namespace zorvctl::internal
