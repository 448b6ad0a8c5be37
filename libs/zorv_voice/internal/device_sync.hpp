#pragma once
// What a device of a store shared through a file-sync engine (Syncthing,
// Unison) does so that the engine's way of carrying changes loses nothing:
//
// - Folder paths followed: when a folder's object changes from outside (the
//   other device renamed or moved it, and the engine brought the folder
//   before, after or without the records below it), the records still filed
//   under its old full path are rebased to the new one, exactly as the
//   other device did, so both write the same bytes and the engine sees no
//   conflict. When a folder's path names no folder any more (it was
//   deleted elsewhere), whatever is still filed below it after a grace
//   period (the removals that travel with the folder's have arrived by
//   then) moves to the top level instead of staying out of sight. Old paths
//   are watched for an hour, for records that arrive below them later (a
//   note edited there on the other device, kept by the engine as a
//   conflict copy). A path no folder ever had (a client may file records
//   anywhere) is left alone.
// - Conflict copies adopted: the device with the lowest contributor id
//   among the root's counter files turns each conflict copy the engine left
//   beside an object file (quarn/conflict_copies.hpp) into a new object
//   named "<name> (conflict)" in the same folder, with its content (and a
//   topic's files, linked from the topic it was a copy of), and removes
//   the copy. The other devices leave copies alone.
// - Edit wins over delete: a deleted topic's audio, transform and
//   transcript directories go to a trash outside the data directory
//   (trash_topic_dirs); when the topic comes back (another device edited it
//   while this one deleted it, and the engine kept the edit), they are put
//   back. Entries of topics that stay gone are removed after a while.
//
// A pass does all three, under the service's tree lock (the one folder
// renames, moves and deletions hold); a thread runs one every interval.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/mutex.hpp"
#include "quarn/store.hpp"
#include "zorv_voice/handler_error.hpp"
#include "zorv_voice/records.hpp"

namespace zorv_voice::internal {

struct StoreIndexes;

struct DeviceSyncOptions {
  std::filesystem::path trash_dir;
  // Between passes; zero: no thread (passes only when pass() is called).
  std::chrono::milliseconds interval{1000};
  // How long records filed below a folder gone from outside stay there.
  std::chrono::milliseconds orphan_grace{5000};
  // How long a deleted topic's directories stay in the trash.
  std::chrono::hours trash_keep{24 * 30};
};

// What `zorvctl status` shows of the device.
struct DeviceStatus {
  std::uint16_t contributor_id = 0;
  std::uint16_t num_contributors = 1;
  bool adopts_conflict_copies = false;
  std::vector<std::string> conflict_copies;  // "folder/<name>" and "topic/<name>", waiting
};

class DeviceSync {
 public:
  DeviceSync(std::filesystem::path data_dir, const quarn::Store<Folder>& folders, const quarn::Store<Topic>& topics,
             std::shared_ptr<const StoreIndexes> indexes, core::Mutex& tree, DeviceSyncOptions options);
  DeviceSync(const DeviceSync&) = delete;
  DeviceSync& operator=(const DeviceSync&) = delete;
  // Stops and joins the thread.
  ~DeviceSync();

  // One pass of the three duties above. The first pass only learns the
  // folders' paths.
  void pass() ZORV_EXCLUDES(tree_);

  // Moves the topic's audio, transforms and transcripts directories (those
  // there are) into the trash, replacing an earlier entry of that sid. What
  // cannot be moved (another file system, a failure) stays for the caller
  // to remove.
  void trash_topic_dirs(std::string_view sid) const;

  DeviceStatus status() const;

  // A folder path a local operation made or filed a record at (a folder
  // there exists now): it counts as seen even when it is gone again before
  // the next pass.
  void saw(std::string path) ZORV_EXCLUDES(seen_mutex_);

 private:
  using Clock = std::chrono::steady_clock;

  void follow_folders() ZORV_REQUIRES(tree_) ZORV_EXCLUDES(seen_mutex_);
  void follow_late_arrivals() ZORV_REQUIRES(tree_);
  // Rebases what is below old_path to new_path, carrying the paths seen.
  std::expected<void, HandlerError> follow_move(const std::string& old_path, const std::string& new_path)
      ZORV_REQUIRES(tree_);
  void repair_orphans() ZORV_REQUIRES(tree_);
  void adopt_conflict_copies() ZORV_REQUIRES(tree_);
  void restore_from_trash() ZORV_REQUIRES(tree_);
  bool adopts() const;
  void run(std::stop_token stop);

  std::filesystem::path data_dir_;
  const quarn::Store<Folder>& folders_;
  const quarn::Store<Topic>& topics_;
  std::shared_ptr<const StoreIndexes> indexes_;
  core::Mutex& tree_;
  DeviceSyncOptions options_;

  // Touched by passes only.
  bool learnt_ ZORV_GUARDED_BY(tree_) = false;
  std::map<std::string, std::string> known_paths_ ZORV_GUARDED_BY(tree_);  // folder sid -> full path at the last pass
  // Every folder full path seen in the last hour -> when last seen; those
  // that name no folder now -> since when.
  std::map<std::string, Clock::time_point> seen_paths_ ZORV_GUARDED_BY(tree_);
  std::map<std::string, Clock::time_point> missing_since_ ZORV_GUARDED_BY(tree_);
  // Old full path of a folder renamed or moved -> its new path and since
  // when: records that arrive later below the old path (a conflict copy of
  // a note edited there) follow it.
  std::map<std::string, std::pair<std::string, Clock::time_point>> moved_paths_ ZORV_GUARDED_BY(tree_);

  core::Mutex seen_mutex_;
  std::vector<std::string> seen_by_operations_ ZORV_GUARDED_BY(seen_mutex_);

  // Woken only by the stop request: the thread sleeps an interval between passes.
  core::Mutex wake_mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stops before the rest goes
};

}  // namespace zorv_voice::internal
