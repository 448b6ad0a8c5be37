/*
 * Creates, opens, empties and removes topic directories, starting from a descriptor of the data
 * directory and going down by relative names. Work inside one topic's directory goes through
 * open_topic_dir, while remove_topic_dir and sync_topic_dirs open the parent shared by a kind.
 * Failures are errno values, and each operation decides which of them mean that there is nothing
 * to do. remove_topic_dir makes no sync call of its own, so one sync_topic_dirs call can follow
 * several removals.
 */
#include "zorv_voice/internal/topic_dirs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/beneath.hpp"
#include "core/file_ops.hpp"
#include "core/file_write.hpp"
#include "zorv_voice/internal/topic_files.hpp"

namespace zorv_voice::internal {
namespace {

std::string_view kind_name(TopicDir kind) {
  switch (kind) {
    case TopicDir::Audio: return "audio";
    case TopicDir::Transforms: return "transforms";
    // Leaves the switch for the return below it, so that the function returns a value on every
    // path.
    case TopicDir::Transcripts: break;
  }
  return "transcripts";
}

}  // namespace

std::string topic_dir_relative(TopicDir kind, std::string_view sid_text) {
  std::string relative(kind_name(kind));
  relative.append("/").append(sid_text);
  return relative;
}

std::expected<core::UniqueFd, int> open_topic_dir(const std::filesystem::path& data_dir, TopicDir kind,
                                                  std::string_view sid_text, bool create) {
  auto root = core::open_root_dir(data_dir.native());
  if (!root) return root;
  const std::string relative = topic_dir_relative(kind, sid_text);
  if (create) return core::make_dirs_beneath(root->get(), relative);
  return core::open_beneath(root->get(), relative, O_RDONLY | O_DIRECTORY);
}

std::expected<void, int> create_topic_dir(const std::filesystem::path& data_dir, TopicDir kind,
                                          std::string_view sid_text) {
  auto dir = open_topic_dir(data_dir, kind, sid_text, true);
  // Success therefore does not prove that the directory exists. ENOENT stays an error here, unlike
  // in the removals, because a missing directory is what this call was meant to cure.
  if (!dir && dir.error() != ELOOP && dir.error() != ENOTDIR) return std::unexpected(dir.error());
  return {};
}

std::expected<void, int> empty_topic_dir(const std::filesystem::path& data_dir, TopicDir kind,
                                         std::string_view sid_text) {
  auto dir = open_topic_dir(data_dir, kind, sid_text, false);
  if (!dir) {
    const int error = dir.error();
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) return {};
    return std::unexpected(error);
  }
  auto removed = remove_regular_files(dir->get());
  // Synced also after a failed removal: the files that went stay gone.
  auto synced = core::sync_fd(dir->get());
  // When both steps failed, the removal's error is the one reported.
  if (!removed) return removed;
  if (!synced) return std::unexpected(synced.error().errno_value);
  return {};
}

std::expected<void, int> remove_topic_dir(const std::filesystem::path& data_dir, TopicDir kind,
                                          std::string_view sid_text) {
  auto root = core::open_root_dir(data_dir.native());
  if (!root) return root.error() == ENOENT ? std::expected<void, int>() : std::unexpected(root.error());
  // Opens the parent because an entry is removed through the directory that holds it. This also
  // lets a link named sid_text be removed as a link.
  auto parent = core::open_beneath(root->get(), kind_name(kind), O_RDONLY | O_DIRECTORY);
  if (!parent) {
    const int error = parent.error();
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) return {};
    return std::unexpected(error);
  }
  // errno is read straight after the failed call. EIO replaces a zero, so that a failure never
  // carries the value 0.
  if (!core::remove_tree_at(parent->get(), sid_text)) return std::unexpected(errno != 0 ? errno : EIO);
  return {};
}

std::expected<void, int> remove_topic_file(const std::filesystem::path& data_dir, TopicDir kind,
                                           std::string_view sid_text, std::string_view name) {
  auto dir = open_topic_dir(data_dir, kind, sid_text, false);
  // ENOTDIR is not excused here as it is in empty_topic_dir: a file in the directory's place is
  // reported.
  if (!dir && (dir.error() == ENOENT || dir.error() == ELOOP)) return {};
  if (!dir) return std::unexpected(dir.error());
  if (core::file_ops::unlinkat(dir->get(), std::string(name).c_str(), 0) != 0) {
    // An entry that was already gone returns before the sync, since this call changed nothing in
    // the directory.
    return errno == ENOENT ? std::expected<void, int>() : std::unexpected(errno);
  }
  if (auto synced = core::sync_fd(dir->get()); !synced) return std::unexpected(synced.error().errno_value);
  return {};
}

std::expected<void, int> sync_topic_dirs(const std::filesystem::path& data_dir, TopicDir kind) {
  auto root = core::open_root_dir(data_dir.native());
  if (!root) return root.error() == ENOENT ? std::expected<void, int>() : std::unexpected(root.error());
  auto parent = core::open_beneath(root->get(), kind_name(kind), O_RDONLY | O_DIRECTORY);
  if (!parent) {
    const int error = parent.error();
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) return {};
    return std::unexpected(error);
  }
  if (auto synced = core::sync_fd(parent->get()); !synced) return std::unexpected(synced.error().errno_value);
  return {};
}

}  // namespace zorv_voice::internal
