/*
 * Keeps a store shared between devices consistent as a file-sync engine brings in changes made
 * elsewhere. Each pass holds the tree lock and goes from folder moves to records arriving late
 * under an old path, then to records whose folder is gone, to conflict copies and last to the
 * trash. Between passes it remembers the folder paths by sid, the recent moves, the paths seen
 * lately and since when a path has been missing. Operations add to the seen paths through saw,
 * under a lock of its own. The first pass has nothing to compare with, so follow_folders only
 * learns.
 */
#include "zorv_voice/internal/device_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/beneath.hpp"
#include "core/file_write.hpp"
#include "core/log/log.hpp"
#include "qtoml/qtoml.hpp"
#include "quarn/allocation.hpp"
#include "quarn/conflict_copies.hpp"
#include "zorv_voice/internal/record_index.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/subtree_rebase.hpp"
#include "zorv_voice/internal/topic_dirs.hpp"
#include "zorv_voice/path_rules.hpp"

namespace zorv_voice::internal {
namespace {

namespace fs = std::filesystem;

// How long a folder path once seen, or a folder's old path, is watched for
// records that arrive late below it.
constexpr std::chrono::hours kGoneWatched{1};

// Adopting, trashing and restoring walk this same list, so a kind left out here would be left
// behind by all three.
constexpr TopicDir kTopicDirs[] = {TopicDir::Audio, TopicDir::Transforms, TopicDir::Transcripts};

std::string kind_name(TopicDir kind) {
  const std::string relative = topic_dir_relative(kind, "0000");
  return relative.substr(0, relative.find('/'));
}

// A folder q1 with parent work gives work/q1. A top-level folder has an empty parent and gives its
// bare name; a leading slash there would match no stored parent path.
std::string full_path_of(const IndexedRecord& folder) {
  return folder.parent_path.empty() ? folder.name : folder.parent_path + "/" + folder.name;
}

std::size_t depth(std::string_view path) { return std::count(path.begin(), path.end(), '/'); }

void warn(const std::string& text) {
  [[maybe_unused]] auto log = core::log::get("zorv_voice");
  SPDLOG_LOGGER_WARN(log, "{}", text);
}

// Links the regular files of the topic directory `kind` of `from` into the
// same directory of `to` (created); what cannot be linked is left out.
void link_topic_files(const fs::path& data_dir, TopicDir kind, std::string_view from, std::string_view to) {
  auto source = open_topic_dir(data_dir, kind, from, false);
  if (!source) return;
  auto target = open_topic_dir(data_dir, kind, to, true);
  if (!target) return;
  for (const std::string& name : core::list_entries(source->get())) {
    struct stat info {};
    // A symbolic link is judged as itself and so is passed over.
    if (::fstatat(source->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    // A hard link shares the file without copying its bytes; a name already present in the target
    // makes the call fail and stays as it is.
    const int linked = ::linkat(source->get(), name.c_str(), target->get(), name.c_str(), 0);
    (void)linked;  // a file that cannot be linked is left out
  }
  (void)core::sync_fd(target->get());
}

}  // namespace

DeviceSync::DeviceSync(fs::path data_dir, const quarn::Store<Folder>& folders, const quarn::Store<Topic>& topics,
                       std::shared_ptr<const StoreIndexes> indexes, core::Mutex& tree, DeviceSyncOptions options)
    : data_dir_(std::move(data_dir)),
      folders_(folders),
      topics_(topics),
      indexes_(std::move(indexes)),
      tree_(tree),
      options_(std::move(options)) {
  // Started in the body, when the members that pass uses are ready. With an interval of zero there
  // is no thread.
  if (options_.interval.count() > 0) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// Joining here ends the thread before any member is destroyed, whatever the order of their
// declaration.
DeviceSync::~DeviceSync() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void DeviceSync::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pass();
    core::MutexLock lock(wake_mutex_);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting; only the stop
    // request or the full interval ends the wait.
    wake_.wait_for(lock, stop, options_.interval, [] { return false; });
  }
}

// Moves are followed before orphans are looked for, or records of a folder that was merely renamed
// could be sent to the top level.
void DeviceSync::pass() {
  core::MutexLock tree(tree_);
  follow_folders();
  follow_late_arrivals();
  repair_orphans();
  if (adopts()) adopt_conflict_copies();
  restore_from_trash();
}

// Notices a move by a sid that has another path than in the last pass. If a sid known at work is
// now at jobs, work to jobs is noted in moved_paths_ and the records still below work are rebased.
void DeviceSync::follow_folders() {
  std::map<std::string, std::string> now;
  std::set<std::string> paths;
  for (const auto& folder : indexes_->folders.entries()) {
    std::string path = full_path_of(*folder);
    paths.insert(path);
    now.emplace(folder->sid, std::move(path));
  }
  if (learnt_) {
    for (const auto& [sid, old_path] : known_paths_) {
      // Records below a path another folder has now are that folder's.
      if (paths.contains(old_path)) continue;
      auto found = now.find(sid);
      // A sid that is no longer listed was not moved; what it leaves behind is for repair_orphans.
      if (found == now.end() || found->second == old_path) continue;
      // Noted before the rebase is tried, so that follow_late_arrivals can repeat a failed one
      // while the move is watched.
      moved_paths_[old_path] = {found->second, Clock::now()};
      if (auto rebased = follow_move(old_path, found->second); !rebased) {
        warn("Following the move of folder " + sid + " failed: " + rebased.error().message());
      }
    }
  }
  const auto seen = Clock::now();
  // Overwriting the time makes the watched hour count from the last pass that found the folder.
  for (const std::string& path : paths) seen_paths_[path] = seen;
  {
    core::MutexLock lock(seen_mutex_);
    for (std::string& path : seen_by_operations_) seen_paths_[std::move(path)] = seen;
    seen_by_operations_.clear();
  }
  std::erase_if(seen_paths_, [&](const auto& path) { return seen - path.second > kGoneWatched; });
  known_paths_ = std::move(now);
  learnt_ = true;
}

std::expected<void, HandlerError> DeviceSync::follow_move(const std::string& old_path, const std::string& new_path) {
  // The folder paths seen below the old path are seen below the new one
  // too: a record carried there whose folder went meanwhile is an orphan
  // like any other.
  std::vector<std::pair<std::string, Clock::time_point>> carried;
  for (const auto& [path, seen] : seen_paths_) {
    if (auto moved = rebase(path, old_path, new_path)) carried.emplace_back(std::move(*moved), seen);
  }
  // A carried path keeps its old time, and one already seen keeps its own, so a move does not
  // prolong the watch.
  for (auto& [path, seen] : carried) seen_paths_.try_emplace(std::move(path), seen);
  return rebase_subtree(*indexes_, folders_, topics_, old_path, new_path);
}

void DeviceSync::follow_late_arrivals() {
  const auto now = Clock::now();
  std::set<std::string> folder_paths;
  std::set<std::string> parents;
  for (const auto& folder : indexes_->folders.entries()) {
    folder_paths.insert(full_path_of(*folder));
    parents.insert(folder->parent_path);
  }
  for (const auto& topic : indexes_->topics.entries()) parents.insert(topic->parent_path);
  // The longest old path first: a record below several takes the move of
  // the deepest folder it was in.
  std::vector<const std::pair<const std::string, std::pair<std::string, Clock::time_point>>*> order;
  for (const auto& moved : moved_paths_) order.push_back(&moved);
  // With moves work to jobs and work/q1 to old/q1, a topic below work/q1 belongs in old/q1; taking
  // work first would carry it to jobs/q1. The second key only settles equal lengths.
  std::sort(order.begin(), order.end(), [](const auto* x, const auto* y) {
    return x->first.size() != y->first.size() ? x->first.size() > y->first.size() : x->first < y->first;
  });
  for (const auto* moved : order) {
    const auto& [old_path, to] = *moved;
    // A folder at the old path again owns what is below it.
    const bool below = !folder_paths.contains(old_path) &&
                       std::any_of(parents.begin(), parents.end(),
                                   [&](const std::string& parent) { return is_within(parent, old_path); });
    if (!below) continue;
    if (auto rebased = follow_move(old_path, to.first); !rebased) {
      warn("Following the move of folder " + old_path + " failed: " + rebased.error().message());
    }
  }
  // Expired moves are dropped after the loop, so each gets one last try.
  std::erase_if(moved_paths_, [&](const auto& moved) { return now - moved.second.second > kGoneWatched; });
}

// Moves records to the top level once their folder's path has been missing for orphan_grace, which
// gives a folder still on its way time to arrive. Only paths in seen_paths_ are considered.
void DeviceSync::repair_orphans() {
  const auto now = Clock::now();
  std::set<std::string> folder_paths;
  for (const auto& folder : indexes_->folders.entries()) folder_paths.insert(full_path_of(*folder));
  // A folder that is back loses its start time, so a later loss begins the grace anew. A path that
  // is no longer watched is dropped too, so the grace has to be shorter than kGoneWatched to run
  // out for a path not seen again.
  std::erase_if(missing_since_, [&](const auto& missing) ZORV_REQUIRES(tree_) {
    return folder_paths.contains(missing.first) || !seen_paths_.contains(missing.first);
  });
  for (const auto& [path, seen] : seen_paths_) {
    // try_emplace keeps the time the path was first found missing; assigning would restart the
    // grace in each pass.
    if (!folder_paths.contains(path)) missing_since_.try_emplace(path, now);
  }
  for (const auto& [path, since] : missing_since_) {
    if (now - since < options_.orphan_grace) continue;
    // The shallowest folder below the path goes to the top level with its
    // subtree, then the next; what is left of the topics follows.
    for (;;) {
      // Searched anew each round, because moving one folder carries its subtree along. With a
      // missing, a/b becomes b, and follow_move turns a parent path a/b into b, so a folder c
      // inside it needs no move of its own.
      std::shared_ptr<const IndexedRecord> shallowest;
      for (const auto& folder : indexes_->folders.entries()) {
        if (!is_within(folder->parent_path, path)) continue;
        if (!shallowest || depth(folder->parent_path) < depth(shallowest->parent_path) ||
            (depth(folder->parent_path) == depth(shallowest->parent_path) && folder->sid < shallowest->sid)) {
          shallowest = folder;
        }
      }
      if (!shallowest) break;
      auto folder = read_record(folders_, shallowest->sid);
      // A failure has to leave the loop: the folder would still lie below the path and be picked
      // again without end.
      if (!folder) break;
      const std::string old_path = full_path(*folder);
      folder->parent_path.clear();
      if (auto saved = save(folders_, *folder); !saved) {
        warn("Moving folder " + shallowest->sid + " to the top level failed: " + saved.error().message());
        break;
      }
      if (auto rebased = follow_move(old_path, full_path(*folder)); !rebased) {
        warn("Moving folder " + shallowest->sid + " to the top level failed: " + rebased.error().message());
        break;
      }
    }
    std::vector<Topic> moved;
    for (const auto& entry : indexes_->topics.entries()) {
      if (!is_within(entry->parent_path, path)) continue;
      auto topic = read_record(topics_, entry->sid);
      if (!topic) continue;
      topic->parent_path.clear();
      moved.push_back(std::move(*topic));
    }
    if (auto saved = topics_.set_many(moved); !saved) {
      warn("Moving topics to the top level failed: " + saved.error().message());
    }
  }
}

// Lets one device adopt, since otherwise several could each make an object of the same copy. The
// first counter listed with an id below the number of contributors decides: with ids 1 and 2
// listed in that order and three contributors, device 1 adopts and device 2 does not. With no such
// counter the answer is true.
bool DeviceSync::adopts() const {
  const quarn::StoreConfig config = folders_.config();
  const std::uint16_t contributors = std::max<std::uint16_t>(config.num_contributors, 1);
  for (const auto& [id, counter] : quarn::read_counters(folders_.dir().root_fd())) {
    if (id < contributors) return id == folders_.contributor();
  }
  return true;
}

namespace {

// Makes each conflict copy of `store` a new object named "<name> (conflict)"
// and removes the copy; `adopted` runs on each new record before it is
// saved.
template <class R, class Adopted>
void adopt_copies(const quarn::Store<R>& store, Adopted&& adopted) {
  for (const std::string& name : quarn::list_conflict_copies(store.dir())) {
    auto text = quarn::read_conflict_copy(store.dir(), name);
    if (!text) continue;
    auto record = qtoml::from_qtoml<R>(*text);
    if (!record) {
      warn("Conflict copy " + store.dir().relative(name) + " is not an object: " + record.error().message());
      continue;
    }
    const std::string of(*quarn::sid_of_conflict_copy(name));
    record->sid = quarn::Sid{};
    record->name += " (conflict)";
    auto sid = store.allocate();
    // An unreadable copy is skipped, but a store that hands out no sid ends the run; the remaining
    // copies stay for a later pass.
    if (!sid) {
      warn("Adopting conflict copy " + store.dir().relative(name) + " failed: " + sid.error().message());
      return;
    }
    record->sid = *sid;
    // Runs before the save, so a topic's files are linked by the time its record appears.
    adopted(of, *record);
    if (auto saved = store.set(*record); !saved) {
      warn("Adopting conflict copy " + store.dir().relative(name) + " failed: " + saved.error().message());
      return;
    }
    // Removed only after the new record is saved, so a failure in between leaves the content twice
    // and not lost.
    if (auto removed = quarn::remove_conflict_copy(store.dir(), name); !removed) {
      warn("Removing conflict copy " + store.dir().relative(name) + " failed: " + removed.error().message());
    }
  }
}

}  // namespace

void DeviceSync::adopt_conflict_copies() {
  adopt_copies(folders_, [](const std::string&, Folder&) {});
  adopt_copies(topics_, [this](const std::string& of, Topic& topic) {
    const std::string sid = quarn::to_text(topic.sid);
    for (const TopicDir kind : kTopicDirs) {
      (void)create_topic_dir(data_dir_, kind, sid);
      link_topic_files(data_dir_, kind, of, sid);
    }
  });
}

void DeviceSync::trash_topic_dirs(std::string_view sid) const {
  // The text becomes part of a path given to remove_all, so it has to parse as a sid first.
  if (!quarn::parse_sid(sid)) return;
  auto data = core::open_root_dir(data_dir_.native());
  if (!data) return;
  std::error_code error;
  const fs::path entry = options_.trash_dir / std::string(sid);
  // Clears what an earlier deletion of the same sid left, since renameat does not replace a
  // directory that has files in it.
  fs::remove_all(entry, error);
  fs::create_directories(entry, error);
  auto trash = core::open_root_dir(entry.native());
  if (!trash) return;
  bool moved = false;
  for (const TopicDir kind : kTopicDirs) {
    const std::string parent = kind_name(kind);
    auto from = core::open_beneath(data->get(), parent, O_RDONLY | O_DIRECTORY);
    if (!from) continue;
    const std::string name(sid);
    if (::renameat(from->get(), name.c_str(), trash->get(), parent.c_str()) == 0) {
      moved = true;
      (void)core::sync_fd(from->get());
    }
  }
  if (!moved) fs::remove_all(entry, error);
}

void DeviceSync::restore_from_trash() {
  std::error_code error;
  fs::directory_iterator entries(options_.trash_dir, error);
  if (error) return;
  // Listed in full first, because the loop below removes entries from the directory being read.
  std::vector<fs::path> listed;
  for (const auto& entry : entries) listed.push_back(entry.path());
  const auto now = fs::file_time_type::clock::now();
  for (const fs::path& entry : listed) {
    const std::string sid = entry.filename().string();
    if (!quarn::parse_sid(sid)) continue;
    // Without its topic an entry waits until trash_keep has passed; if the topic exists again, its
    // directories are moved back.
    if (!topics_.exists(sid)) {
      const auto changed = fs::last_write_time(entry, error);
      if (!error && now - changed > options_.trash_keep) fs::remove_all(entry, error);
      continue;
    }
    auto data = core::open_root_dir(data_dir_.native());
    auto trash = core::open_root_dir(entry.native());
    if (!data || !trash) continue;
    for (const TopicDir kind : kTopicDirs) {
      const std::string parent = kind_name(kind);
      struct stat info {};
      if (::fstatat(trash->get(), parent.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      auto into = core::make_dirs_beneath(data->get(), parent);
      if (!into) continue;
      // An empty directory made for the topic meanwhile gives way; one
      // with files in it stays, and the trashed one with it.
      ::unlinkat(into->get(), sid.c_str(), AT_REMOVEDIR);
      if (::renameat(trash->get(), parent.c_str(), into->get(), sid.c_str()) == 0) (void)core::sync_fd(into->get());
    }
    fs::remove_all(entry, error);
  }
}

void DeviceSync::saw(std::string path) {
  // The empty path is the top level, which no folder record has, so repair_orphans would take it
  // for a missing folder.
  if (path.empty()) return;
  core::MutexLock lock(seen_mutex_);
  seen_by_operations_.push_back(std::move(path));
}

// Takes no tree lock, so it does not wait for a running pass, and a copy it lists may be adopted
// meanwhile.
DeviceStatus DeviceSync::status() const {
  DeviceStatus status;
  status.contributor_id = folders_.contributor();
  status.num_contributors = std::max<std::uint16_t>(folders_.config().num_contributors, 1);
  status.adopts_conflict_copies = adopts();
  for (const std::string& name : quarn::list_conflict_copies(folders_.dir())) {
    status.conflict_copies.push_back(folders_.dir().relative(name));
  }
  for (const std::string& name : quarn::list_conflict_copies(topics_.dir())) {
    status.conflict_copies.push_back(topics_.dir().relative(name));
  }
  return status;
}

}  // namespace zorv_voice::internal
