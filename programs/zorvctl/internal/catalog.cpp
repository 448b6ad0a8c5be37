/*
 * Turns the service's folder and topic lists into an index by path and by parent path, and finds
 * the entry that a typed path or an @sid names. The lists are parsed, kept as sent, and then
 * indexed; entries point into that storage, so the catalog must outlive them. The single-path
 * functions at the end ask the service for only the records they need, run them through the same
 * index, and let each entry that points into the catalog share its ownership. Paths that records
 * are filed under but that no folder has are tracked apart, as missing folders.
 */
#include "zorvctl/internal/catalog.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/result.hpp"

namespace zorvctl::internal {

using nlohmann::json;

// The root is the empty path, so its children get no leading slash: "" and "a" give "a", "a" and
// "b" give "a/b".
std::string join_path(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

// "//a/b/" becomes "a/b", and "/" becomes the empty path, the root. Slashes inside the path are
// left as typed.
std::string normalize_path(std::string_view typed) {
  while (typed.starts_with('/')) typed.remove_prefix(1);
  while (typed.ends_with('/')) typed.remove_suffix(1);
  return std::string(typed);
}

// Undoes join_path: "a/b/c" gives "a/b" and "c", while "a" gives "" and "a".
std::pair<std::string, std::string> split_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// The slash test keeps a sibling with a longer name out: "a/bc" starts with "a/b", but its
// character after that is c, not a slash. Everything is within the root.
bool is_within(std::string_view path, std::string_view folder) {
  if (folder.empty() || path == folder) return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

Result<Catalog> Catalog::load(const Client& client) {
  auto lists = TRY(client.call_all({{"voiceservice.list_all_folders"}, {"voiceservice.list_all_topics"}}));
  if (!lists[0].is_array() || !lists[1].is_array()) return fail(Exit::Service, "the service's listing is not an array");
  return read(std::move(lists[0]), std::move(lists[1]));
}

// The lists are parsed before they are moved into the catalog, and index runs last because it
// reads the parsed records. Entries pair a record with the sent JSON at the same position, so the
// two must keep the same order.
Result<Catalog> Catalog::read(json folders, json topics) {
  Catalog catalog;
  catalog.folders_ = TRY(read_folders(folders));
  catalog.topics_ = TRY(read_topics(topics));
  catalog.sent_folders_ = std::move(folders);
  catalog.sent_topics_ = std::move(topics);
  catalog.index();
  return catalog;
}

void Catalog::index() {
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    const FolderRecord& f = folders_[i];
    // The maps hold positions and not pointers, so they stay right when the catalog is moved. A
    // path has a list of them because several records can share one path.
    folders_by_path_[join_path(f.parent_path, f.name)].push_back(i);
    folders_by_parent_[f.parent_path].push_back(i);
  }
  for (std::size_t i = 0; i < topics_.size(); ++i) {
    const TopicRecord& t = topics_[i];
    topics_by_path_[join_path(t.parent_path, t.name)].push_back(i);
    topics_by_parent_[t.parent_path].push_back(i);
  }
  // Every parent path and the paths above it that no folder has.
  std::unordered_set<std::string> seen;
  // Climbs from a parent path to the root and stops at a path seen before, whose ancestors are
  // already done. If a topic is filed in a/b/c and only folder a exists, c is noted as missing
  // under a/b, then b under a; a itself is found.
  auto note = [&](std::string path) {
    while (!path.empty() && seen.insert(path).second) {
      auto [parent, name] = split_path(path);
      if (!name.empty() && !folders_by_path_.contains(path)) missing_by_parent_[parent].insert(name);
      path = std::move(parent);
    }
  };
  // Must come after both loops above: folders_by_path_ has to be complete, or a folder indexed
  // later would be marked missing.
  for (const auto* list : {&folders_by_parent_, &topics_by_parent_}) {
    for (const auto& [parent, _] : *list) note(parent);
  }
}

Entry Catalog::folder_entry(std::size_t i) const {
  const FolderRecord& f = folders_[i];
  return {Kind::Folder, join_path(f.parent_path, f.name), &f, nullptr, &sent_folders_[i], {}};
}

Entry Catalog::topic_entry(std::size_t i) const {
  const TopicRecord& t = topics_[i];
  return {Kind::Topic, join_path(t.parent_path, t.name), nullptr, &t, &sent_topics_[i], {}};
}

std::vector<Entry> Catalog::entries(const std::vector<std::size_t>* indexes, Kind kind) const {
  std::vector<Entry> out;
  if (indexes == nullptr) return out;
  for (std::size_t i : *indexes) out.push_back(kind == Kind::Topic ? topic_entry(i) : folder_entry(i));
  return out;
}

namespace {

// Gives null when the key is absent, which entries turns into an empty list. The pointer is into
// the map, so it must not be kept across a change to it.
template <class Map>
const std::vector<std::size_t>* find(const Map& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

std::vector<Entry> sorted(std::vector<Entry> list) {
  // The sid breaks ties, so entries that share a name still come out in a steady order.
  std::sort(list.begin(), list.end(),
            [](const Entry& a, const Entry& b) { return std::pair(a.name(), a.sid()) < std::pair(b.name(), b.sid()); });
  return list;
}

std::string kind_word(Kind kind) { return kind == Kind::Topic ? "topic" : "folder"; }

}  // namespace

std::vector<Entry> Catalog::matches(const std::string& path, Want want) const {
  std::vector<Entry> found;
  if (want != Want::Topic) found = entries(find(folders_by_path_, path), Kind::Folder);
  if (want != Want::Folder) {
    for (Entry& e : entries(find(topics_by_path_, path), Kind::Topic)) found.push_back(std::move(e));
  }
  return found;
}

Result<Entry> Catalog::by_sid(std::string_view sid, Want want) const {
  std::vector<Entry> found;
  if (want != Want::Topic) {
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      if (folders_[i].sid == sid) found.push_back(folder_entry(i));
    }
  }
  if (want != Want::Folder) {
    for (std::size_t i = 0; i < topics_.size(); ++i) {
      if (topics_[i].sid == sid) found.push_back(topic_entry(i));
    }
  }
  const std::string what = want == Want::Any ? "folder or topic" : want == Want::Topic ? "topic" : "folder";
  if (found.empty()) return fail(Exit::NotFound, "no " + what + " with sid " + std::string(sid));
  // With Want::Any a folder and a topic can carry the same sid; neither is preferred, so asking
  // for one kind is what settles it.
  if (found.size() > 1) return fail(Exit::Usage, "@" + std::string(sid) + " names both a folder and a topic");
  return found.front();
}

Result<Entry> Catalog::resolve(std::string_view typed, Want want) const {
  // Only a leading "@" marks a sid, so an entry at the root whose name begins with "@" can still
  // be reached as "/@name".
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
  // A shared path is refused, not settled by taking the first match, since a command may go on to
  // change what it names. The message lists the choices, such as "folder @3, topic @7", for the
  // user to pick from.
  if (found.size() > 1) {
    std::string list;
    for (const Entry& e : found) list += (list.empty() ? "" : ", ") + kind_word(e.kind) + " @" + e.sid();
    return fail(Exit::Usage,
                path + " names " + std::to_string(found.size()) + " entries (" + list + "); name one by its sid");
  }
  return found.front();
}

std::vector<Entry> Catalog::subfolders(std::string_view path) const {
  return sorted(entries(find(folders_by_parent_, path), Kind::Folder));
}

std::vector<Entry> Catalog::topics_in(std::string_view path) const {
  return sorted(entries(find(topics_by_parent_, path), Kind::Topic));
}

std::vector<Entry> Catalog::missing_in(std::string_view path) const {
  std::vector<Entry> out;
  auto it = missing_by_parent_.find(std::string(path));
  if (it == missing_by_parent_.end()) return out;
  // Only the kind and the path are set; the record pointers stay empty, so callers must check for
  // Kind::Missing before they read a record.
  for (const std::string& name : it->second) out.push_back({Kind::Missing, join_path(path, name)});
  return out;
}

Catalog::Subtree Catalog::subtree(std::string_view path) const {
  Subtree tree;
  std::vector<std::string> pending{std::string(path)};
  std::unordered_set<std::string> seen;  // two sibling folders of one name share one path
  while (!pending.empty()) {
    const std::string at = pending.back();
    pending.pop_back();
    // When two sibling folders share a path, both are listed in tree.folders, but what lies below
    // that path is walked once, so its topics and recordings are not counted twice.
    if (!seen.insert(at).second) continue;
    for (Entry& t : topics_in(at)) {
      tree.audio_files += t.topic->audio_files.size();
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
  // An absent key gives null, which is not an array, so it fails here too. Callers can then read
  // the three lists without further checks.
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
  // The root needs no call to the service: resolving against an empty catalog gives the root
  // entry, or the usage error if a topic is wanted. Neither points into the catalog, so the
  // temporary may go.
  if (!by_sid && path.empty()) return TRY(Catalog::read(json::array(), json::array())).resolve(typed, want);
  json answer = TRY(by_sid ? path_entries(client, "get_by_sid", "sid", typed.substr(1))
                           : path_entries(client, "get_by_path", "path", path));
  auto catalog =
      std::make_shared<const Catalog>(TRY(Catalog::read(std::move(answer["folders"]), std::move(answer["topics"]))));
  auto entry = catalog->resolve(typed, want);
  if (!entry) {
    // Only a typed path can name a missing folder, and never when a topic is wanted. The missing
    // list is still intact in answer, because only the other two lists were moved out.
    const bool missing = !by_sid && want != Want::Topic && !answer["missing_folders"].empty();
    if (entry.error().exit == Exit::NotFound && missing) return Entry{Kind::Missing, path};
    return entry;
  }
  // The entry points into the catalog made above, which would end with this function if the entry
  // did not hold it.
  entry->keep = catalog;
  return entry;
}

Result<bool> folder_exists(const Client& client, const std::string& path) {
  // The root has no record but always exists. A missing folder gives an empty "folders" list and
  // so counts as not existing.
  if (path.empty()) return true;
  json answer = TRY(path_entries(client, "get_by_path", "path", path));
  return !answer["folders"].empty();
}

Result<std::vector<Entry>> children(const Client& client, const std::string& path) {
  json answer = TRY(path_entries(client, "list_children", "path", path));
  auto catalog =
      std::make_shared<const Catalog>(TRY(Catalog::read(std::move(answer["folders"]), std::move(answer["topics"]))));
  std::vector<Entry> out = catalog->subfolders(path);
  std::set<std::string> missing;
  // The missing folders come from the answer and not from the catalog's own index, as the service
  // names them by full path. The set sorts them and drops duplicates; items that are not text are
  // skipped.
  for (const json& m : answer["missing_folders"]) {
    if (m.is_string()) missing.insert(m.get<std::string>());
  }
  for (const std::string& m : missing) out.push_back({Kind::Missing, m});
  for (Entry& t : catalog->topics_in(path)) out.push_back(std::move(t));
  for (Entry& e : out) e.keep = catalog;
  return out;
}

}  // namespace zorvctl::internal
