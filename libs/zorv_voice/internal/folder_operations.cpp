// Folder operations of VoiceService: create, rename, move and the recursive
// delete of a folder with everything filed below it.

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "core/file_write.hpp"
#include "core/sys_error.hpp"

#include "core/result.hpp"
#include "zorv_voice/internal/device_sync.hpp"
#include "zorv_voice/internal/record_index.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/subtree_rebase.hpp"
#include "zorv_voice/internal/topic_dirs.hpp"
#include "zorv_voice/path_operations.hpp"
#include "zorv_voice/path_rules.hpp"
#include "zorv_voice/voice_service.hpp"

namespace zorv_voice {
namespace {

// Saves the folder; when its full path changed, carries the change into
// every record below the old path.
std::expected<Folder, HandlerError> save_and_rebase(const internal::StoreIndexes& indexes,
                                                    const quarn::Store<Folder>& folders,
                                                    const quarn::Store<Topic>& topics, Folder folder,
                                                    const std::string& old_path, internal::DeviceSync* device) {
  // The folder is saved before anything below it is rebased, so an error from the rebase is
  // returned with the folder already under its new path.
  TRY(internal::save(folders, folder));
  const std::string new_path = full_path(folder);
  // Reported before the rebase, so the path counts as seen even if the rebase fails. The pointer
  // is null when the service has no device sync.
  if (device) device->saw(new_path);
  if (new_path != old_path) TRY(internal::rebase_subtree(indexes, folders, topics, old_path, new_path));
  return folder;
}

}  // namespace

// The duplicate check uses the cleaned name, the one that gets stored, so two spellings that clean
// to the same name count as the same folder. Whether parent_path names an existing folder is not
// checked here.
std::expected<Folder, HandlerError> VoiceService::create_folder(std::string_view name,
                                                                std::string_view parent_path) const {
  std::string cleaned = clean_name(name);
  if (!indexes_->folders.entries_named(parent_path, cleaned).empty()) {
    return std::unexpected(HandlerError::invalid_input("Folder already exists"));
  }
  Folder folder = new_folder(std::move(cleaned), std::string(parent_path));
  TRY(internal::save(folders_, folder));
  if (device_) device_->saw(full_path(folder));
  return folder;
}

std::expected<Folder, HandlerError> VoiceService::rename_folder(std::string_view folder_sid,
                                                                std::string_view new_name) const {
  // Held from the read until the last record is rebased, so no other move, deletion or sync pass
  // changes paths in between.
  const core::MutexLock tree(tree_mutex_);
  Folder folder = TRY(internal::read_folder(folders_, folder_sid));
  // Taken before the name changes, since the rebase needs both paths: renaming Errands in Home to
  // Chores carries "Home/Errands" over to "Home/Chores".
  const std::string old_path = full_path(folder);
  folder.name = clean_name(new_name);
  return save_and_rebase(*indexes_, folders_, topics_, std::move(folder), old_path, device_.get());
}

std::expected<Folder, HandlerError> VoiceService::move_folder(std::string_view folder_sid,
                                                              std::string_view dest_path) const {
  const core::MutexLock tree(tree_mutex_);
  Folder folder = TRY(internal::read_folder(folders_, folder_sid));
  const std::string old_path = full_path(folder);
  // Moving "Home" to "Home/Sub" would file the folder below its own path. Moving it to the parent
  // it already has passes this check and leaves the path unchanged, so no rebase follows.
  if (is_within(dest_path, old_path)) {
    return std::unexpected(HandlerError::invalid_input("Cannot move a folder into itself or one of its descendants"));
  }
  folder.parent_path = dest_path;
  return save_and_rebase(*indexes_, folders_, topics_, std::move(folder), old_path, device_.get());
}

// Takes the tree lock for the whole deletion; the helpers it calls do not lock it themselves.
std::expected<bool, HandlerError> VoiceService::delete_folder(std::string_view folder_sid) const {
  const core::MutexLock tree(tree_mutex_);
  const Folder folder = TRY(internal::read_folder(folders_, folder_sid));
  auto removed = remove_folder(folder, folder_sid);
  // Runs even after a failed removal, because part of the tree may already be gone and that part
  // should be durable too. The removal's error is then the one reported.
  auto synced = sync_removals(true);
  if (!removed) return removed;
  if (!synced) return std::unexpected(synced.error());
  return true;
}

// Works from the inside out and removes the folder's own record last, so after a failure midway
// the folder is still there and can be deleted again.
std::expected<bool, HandlerError> VoiceService::remove_folder(const Folder& folder, std::string_view folder_sid) const {
  const std::string path = full_path(folder);
  TRY(remove_topics_in(path));
  TRY(delete_subtree(path, MAX_FOLDER_DEPTH));
  // The folder was read, so its sid is well-formed: what fails here is the
  // disk.
  if (auto removed = folders_.remove_unsynced(folder_sid); !removed) {
    return std::unexpected(HandlerError::internal(removed.error().message()));
  }
  return true;
}

// Makes earlier unsynced removals durable with one sync per store directory instead of one per
// record. With folders false the folder store is left out, while the topic store and the topics'
// file directories are still synced.
std::expected<void, HandlerError> VoiceService::sync_removals(bool folders) const {
  // A store directory that is gone, or a link or a file in its place, holds
  // nothing of this store to make durable.
  for (const quarn::ObjectDir* dir : {&folders_.dir(), &topics_.dir()}) {
    if (dir == &folders_.dir() && !folders) continue;
    auto fd = dir->open_dir(O_RDONLY);
    const int error = fd ? 0 : fd.error().errno_value;
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) continue;
    auto synced = fd ? core::sync_fd(fd->get()) : std::unexpected(fd.error());
    if (!synced) return std::unexpected(HandlerError::internal(synced.error().message()));
  }
  for (const auto kind : {internal::TopicDir::Audio, internal::TopicDir::Transforms, internal::TopicDir::Transcripts}) {
    if (auto synced = internal::sync_topic_dirs(data_dir_, kind); !synced) {
      return std::unexpected(HandlerError::internal(core::errno_text(synced.error())));
    }
  }
  return {};
}

// Covers the topics filed at this path; those in subfolders are reached through delete_subtree.
// The first failure ends the loop, leaving the remaining topics in place.
std::expected<void, HandlerError> VoiceService::remove_topics_in(const std::string& path) const {
  for (const std::string& sid : internal::sids_in(indexes_->topics.entries_with(path), path)) TRY(remove_topic(sid));
  return {};
}

// Deletes the folders below path, not the one at path. The budget drops by one per level: starting
// from 3, two levels of subfolders can be removed, and a folder on the third makes the call fail
// at 0, before that folder's own record is removed.
std::expected<void, HandlerError> VoiceService::delete_subtree(const std::string& path, std::uint32_t budget) const {
  if (budget == 0) {
    return std::unexpected(HandlerError::internal("Folder nesting exceeds MAX_FOLDER_DEPTH; possible cycle"));
  }
  // The sids are collected into a list first, as the loop removes the very records they were found
  // by.
  const std::vector<std::string> children = internal::sids_in(indexes_->folders.entries_with(path), path);
  for (const std::string& sid : children) {
    auto child = internal::read_record(folders_, sid);
    // A child that cannot be read yields no path to descend into, so it is passed over and its
    // siblings are still deleted.
    if (!child) continue;
    const std::string child_path = full_path(*child);
    TRY(remove_topics_in(child_path));
    TRY(delete_subtree(child_path, budget - 1));
    if (auto removed = folders_.remove_unsynced(sid); !removed) {
      return std::unexpected(HandlerError::internal(removed.error().message()));
    }
  }
  return {};
}

}  // namespace zorv_voice
