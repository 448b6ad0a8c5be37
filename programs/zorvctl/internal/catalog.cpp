#include "zorvctl/internal/catalog.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/result.hpp"

namespace zorvctl::internal {

using nlohmann::json;

std::string join_path(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

std::string normalize_path(std::string_view typed) {
  while (typed.starts_with('/')) typed.remove_prefix(1);
  while (typed.ends_with('/')) typed.remove_suffix(1);
  return std::string(typed);
}

std::pair<std::string, std::string> split_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

bool is_within(std::string_view path, std::string_view folder) {
  if (folder.empty() || path == folder) return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

Result<Catalog> Catalog::load(const Client& client) {
  auto lists = TRY(client.call_all({{"voiceservice.list_all_folders"}, {"voiceservice.list_all_topics"}}));
  if (!lists[0].is_array() || !lists[1].is_array()) return fail(Exit::Service, "the service's listing is not an array");
  return Catalog(std::move(lists[0]), std::move(lists[1]));
}

Catalog::Catalog(json folders, json topics) : folders_(std::move(folders)), topics_(std::move(topics)) { index(); }

void Catalog::index() {
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    const json& f = folders_[i];
    const std::string parent = f.value("parent_path", "");
    folders_by_path_[join_path(parent, f.value("name", ""))].push_back(i);
    folders_by_parent_[parent].push_back(i);
  }
  for (std::size_t i = 0; i < topics_.size(); ++i) {
    const json& t = topics_[i];
    const std::string parent = t.value("parent_path", "");
    topics_by_path_[join_path(parent, t.value("name", ""))].push_back(i);
    topics_by_parent_[parent].push_back(i);
  }
  // Every parent path and the paths above it that no folder has.
  std::unordered_set<std::string> seen;
  auto note = [&](std::string path) {
    while (!path.empty() && seen.insert(path).second) {
      auto [parent, name] = split_path(path);
      if (!name.empty() && !folders_by_path_.contains(path)) missing_by_parent_[parent].insert(name);
      path = std::move(parent);
    }
  };
  for (const auto* list : {&folders_by_parent_, &topics_by_parent_}) {
    for (const auto& [parent, _] : *list) note(parent);
  }
}

namespace {

std::vector<Entry> entries(const json& records, const std::vector<std::size_t>* indexes, Kind kind) {
  std::vector<Entry> out;
  if (indexes == nullptr) return out;
  for (std::size_t i : *indexes) {
    const json& r = records[i];
    out.push_back({kind, &r, join_path(r.value("parent_path", ""), r.value("name", ""))});
  }
  return out;
}

template <class Map>
const std::vector<std::size_t>* find(const Map& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

std::vector<Entry> sorted(std::vector<Entry> list) {
  std::sort(list.begin(), list.end(),
            [](const Entry& a, const Entry& b) { return std::pair(a.name(), a.sid()) < std::pair(b.name(), b.sid()); });
  return list;
}

std::string kind_word(Kind kind) { return kind == Kind::Topic ? "topic" : "folder"; }

}  // namespace

std::vector<Entry> Catalog::matches(const std::string& path, Want want) const {
  std::vector<Entry> found;
  if (want != Want::Topic) found = entries(folders_, find(folders_by_path_, path), Kind::Folder);
  if (want != Want::Folder) {
    for (Entry& e : entries(topics_, find(topics_by_path_, path), Kind::Topic)) found.push_back(std::move(e));
  }
  return found;
}

Result<Entry> Catalog::by_sid(std::string_view sid, Want want) const {
  std::vector<Entry> found;
  auto scan = [&](const json& records, Kind kind) {
    for (const json& r : records) {
      if (r.value("sid", "") == sid)
        found.push_back({kind, &r, join_path(r.value("parent_path", ""), r.value("name", ""))});
    }
  };
  if (want != Want::Topic) scan(folders_, Kind::Folder);
  if (want != Want::Folder) scan(topics_, Kind::Topic);
  const std::string what = want == Want::Any ? "folder or topic" : want == Want::Topic ? "topic" : "folder";
  if (found.empty()) return fail(Exit::NotFound, "no " + what + " with sid " + std::string(sid));
  if (found.size() > 1) return fail(Exit::Usage, "@" + std::string(sid) + " names both a folder and a topic");
  return found.front();
}

Result<Entry> Catalog::resolve(std::string_view typed, Want want) const {
  if (typed.starts_with('@')) return by_sid(typed.substr(1), want);
  const std::string path = normalize_path(typed);
  if (path.empty()) {
    if (want == Want::Topic) return fail(Exit::Usage, "the root is a folder, not a topic");
    return Entry{};
  }
  std::vector<Entry> found = matches(path, want);
  if (found.empty()) {
    const std::string what = want == Want::Any ? "folder or topic" : want == Want::Topic ? "topic" : "folder";
    return fail(Exit::NotFound, "no " + what + " at " + path);
  }
  if (found.size() > 1) {
    std::string list;
    for (const Entry& e : found) list += (list.empty() ? "" : ", ") + kind_word(e.kind) + " @" + e.sid();
    return fail(Exit::Usage,
                path + " names " + std::to_string(found.size()) + " entries (" + list + "); name one by its sid");
  }
  return found.front();
}

std::vector<Entry> Catalog::subfolders(std::string_view path) const {
  return sorted(entries(folders_, find(folders_by_parent_, path), Kind::Folder));
}

std::vector<Entry> Catalog::topics_in(std::string_view path) const {
  return sorted(entries(topics_, find(topics_by_parent_, path), Kind::Topic));
}

std::vector<Entry> Catalog::missing_in(std::string_view path) const {
  std::vector<Entry> out;
  auto it = missing_by_parent_.find(std::string(path));
  if (it == missing_by_parent_.end()) return out;
  for (const std::string& name : it->second) out.push_back({Kind::Missing, nullptr, join_path(path, name)});
  return out;
}

Catalog::Subtree Catalog::subtree(std::string_view path) const {
  Subtree tree;
  std::vector<std::string> pending{std::string(path)};
  std::unordered_set<std::string> seen;  // two sibling folders of one name share one path
  while (!pending.empty()) {
    const std::string at = pending.back();
    pending.pop_back();
    if (!seen.insert(at).second) continue;
    for (Entry& t : topics_in(at)) {
      tree.audio_files += t.record->value("audio_files", json::array()).size();
      tree.topics.push_back(std::move(t));
    }
    for (Entry& f : subfolders(at)) {
      pending.push_back(f.path);
      tree.folders.push_back(std::move(f));
    }
  }
  return tree;
}

namespace {

// The answer of get_by_path, get_by_sid or list_children.
Result<json> path_entries(const Client& client, std::string_view method, std::string_view key, std::string_view value) {
  json answer = TRY(client.call({"voiceservice." + std::string(method), {{std::string(key), std::string(value)}}}));
  if (!answer.is_object() || !answer.value("folders", json()).is_array() ||
      !answer.value("topics", json()).is_array() || !answer.value("missing_folders", json()).is_array()) {
    return fail(Exit::Service, "the service's answer to " + std::string(method) + " is not a list of entries");
  }
  return answer;
}

}  // namespace

Result<Entry> lookup(const Client& client, std::string_view typed, Want want) {
  const bool by_sid = typed.starts_with('@');
  const std::string path = normalize_path(typed);
  if (!by_sid && path.empty()) return Catalog(json::array(), json::array()).resolve(typed, want);
  json answer = TRY(by_sid ? path_entries(client, "get_by_sid", "sid", typed.substr(1))
                           : path_entries(client, "get_by_path", "path", path));
  auto catalog = std::make_shared<const Catalog>(std::move(answer["folders"]), std::move(answer["topics"]));
  auto entry = catalog->resolve(typed, want);
  if (!entry) {
    const bool missing = !by_sid && want != Want::Topic && !answer["missing_folders"].empty();
    if (entry.error().exit == Exit::NotFound && missing) return Entry{Kind::Missing, nullptr, path, {}};
    return entry;
  }
  entry->keep = catalog;
  return entry;
}

Result<bool> folder_exists(const Client& client, const std::string& path) {
  if (path.empty()) return true;
  json answer = TRY(path_entries(client, "get_by_path", "path", path));
  return !answer["folders"].empty();
}

Result<std::vector<Entry>> children(const Client& client, const std::string& path) {
  json answer = TRY(path_entries(client, "list_children", "path", path));
  auto catalog = std::make_shared<const Catalog>(std::move(answer["folders"]), std::move(answer["topics"]));
  std::vector<Entry> out = catalog->subfolders(path);
  std::set<std::string> missing;
  for (const json& m : answer["missing_folders"]) {
    if (m.is_string()) missing.insert(m.get<std::string>());
  }
  for (const std::string& m : missing) out.push_back({Kind::Missing, nullptr, m, {}});
  for (Entry& t : catalog->topics_in(path)) out.push_back(std::move(t));
  for (Entry& e : out) e.keep = catalog;
  return out;
}

}  // namespace zorvctl::internal
