#pragma once
// A memory of what each object file of a store held, so that files that did
// not change are neither read nor decoded again. It is checked against the
// files on every use, because other writers share the directory (another
// process on the same root, a sync tool, a person with an editor): every
// use lists the directory and stats each object file, and an entry is used
// only while the file's identity (device, inode, size, mtime and ctime in
// nanoseconds) is what it was when the entry was read, and that last change
// was clearly older than the read. A file changed within the same
// timestamp tick as the read (in place, same size) is therefore read again.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarn/object_dir.hpp"

namespace quarn {

// What tells one version of a file from another without reading it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// An object file met in a listing of <root>/<type>.
struct StampedFile {
  std::string sid;
  FileStamp stamp;
};

// The object files of dir (<sid>.qtoml) in directory order with their
// stamps. Files gone between the listing and the stat, and symbolic links,
// are left out; a missing or unreadable directory, or a link in its place,
// gives nothing.
std::vector<StampedFile> list_stamped(const ObjectDir& dir);

// The text of one object file, the stamp of the file it came from and the
// time (ns since the epoch) just before it was read.
struct StampedText {
  std::string text;
  FileStamp stamp;
  std::int64_t read_at_ns = 0;
};

// Reads <dir>/<sid>.qtoml; nothing when it cannot be opened (a symbolic
// link included) or read or is not UTF-8.
std::optional<StampedText> read_stamped(const ObjectDir& dir, std::string_view sid);

// Whether a text read at read_at_ns from a file with this stamp may be used
// again while the stamp holds: the file's last change must lie clearly
// before the read, by more than the file system's timestamp tick (100 ms;
// 3 s when the timestamps carry no fraction of a second).
bool settled(const FileStamp& stamp, std::int64_t read_at_ns);

// The index of one store directory. Entry is what the caller keeps of an
// object (its decoded fields, a rendering); load makes it from the sid text
// and the object text, or gives nothing for an unreadable object, which is
// then remembered as unreadable until its file changes. Thread-safe; files
// are read outside the lock.
template <class Entry>
class RecordIndex {
 public:
  using Loader = std::function<std::optional<Entry>(std::string_view sid, std::string_view text)>;

  RecordIndex(ObjectDir dir, Loader load) : dir_(std::move(dir)), load_(std::move(load)) {}

  // The entries of every readable object, in directory order, each checked
  // against its file now.
  std::vector<std::shared_ptr<const Entry>> entries() const {
    const std::vector<StampedFile> listed = list_stamped(dir_);
    std::vector<std::shared_ptr<const Entry>> found(listed.size());
    std::vector<std::size_t> stale = reuse(listed, found);
    std::vector<std::pair<std::string, Slot>> fresh;
    fresh.reserve(stale.size());
    for (std::size_t i : stale) {
      auto file = read_stamped(dir_, listed[i].sid);
      if (!file) continue;  // gone or not text: left out, not remembered
      std::optional<Entry> entry = load_(listed[i].sid, file->text);
      if (entry) found[i] = std::make_shared<const Entry>(std::move(*entry));
      fresh.emplace_back(listed[i].sid, Slot{file->stamp, file->read_at_ns, found[i]});
    }
    remember(listed, std::move(fresh));
    std::erase(found, nullptr);
    return found;
  }

  // How many objects the index holds (readable or not).
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

 private:
  struct Slot {
    FileStamp stamp;
    std::int64_t read_at_ns = 0;
    std::shared_ptr<const Entry> entry;  // null for an unreadable object
  };

  // Fills found[i] from the entries that still hold; gives the indices of
  // the files to read again.
  std::vector<std::size_t> reuse(const std::vector<StampedFile>& listed,
                                 std::vector<std::shared_ptr<const Entry>>& found) const {
    std::vector<std::size_t> stale;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      auto slot = slots_.find(listed[i].sid);
      if (slot != slots_.end() && slot->second.stamp == listed[i].stamp &&
          settled(slot->second.stamp, slot->second.read_at_ns)) {
        found[i] = slot->second.entry;
      } else {
        stale.push_back(i);
      }
    }
    return stale;
  }

  // Stores what was read and forgets objects that are no longer listed.
  void remember(const std::vector<StampedFile>& listed, std::vector<std::pair<std::string, Slot>> fresh) const {
    std::lock_guard lock(mutex_);
    for (auto& [sid, slot] : fresh) slots_.insert_or_assign(std::move(sid), std::move(slot));
    if (slots_.size() <= listed.size()) return;
    std::unordered_set<std::string_view> present;
    present.reserve(listed.size());
    for (const StampedFile& file : listed) present.insert(file.sid);
    std::erase_if(slots_, [&](const auto& item) { return !present.contains(item.first); });
  }

  ObjectDir dir_;
  Loader load_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Slot> slots_;  // guarded by mutex_
};

}  // namespace quarn
