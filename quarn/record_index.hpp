#pragma once
// A memory of what each object file of a store held, so that files that did
// not change are neither read nor decoded again. Other writers share the
// directory (another process on the same root, a sync tool, a person with an
// editor), so an entry is used only while nothing says its file changed:
//
// - Normally the kernel says so: an inotify watch on the directory reports
//   every object file created, written, changed in its attributes, renamed
//   or removed. Every use first takes the queued events (without waiting),
//   so a change completed before the call is seen by the call, and reads
//   again only the files named by them; the listing is read again only when
//   names came or went.
// - When that cannot be trusted (no inotify, a file system whose changes the
//   kernel may not see, a watch that cannot be added or was lost, the
//   directory replaced, events lost to a full queue), every use lists the
//   directory and stats each object file, and an entry is used only while
//   the file's identity (device, inode, size, mtime and ctime in
//   nanoseconds) is what it was when the entry was read and that last change
//   was clearly older than the read. A file changed within the same
//   timestamp tick as the read (in place, same size) is therefore read
//   again. Once such a full check has run with the watch in place, the
//   events take over again.
//
// A file with more than one name can be written through a name outside the
// directory, which the watch does not see: such files are always checked by
// their identity as above. A name made outside the directory after the file
// was read is not reported either (the kernel tells only watches of the
// file itself), so with the watch in place every file is also checked by
// its identity at least once a second (less often when that check takes
// more than a twentieth of the time between checks): a file found to have
// gained a name is read again and from then on checked on every use.
//
// With a key function the entries are also grouped by key (a record's parent
// path, say): a lookup of one key costs what that key holds plus what changed
// since the last use, not a pass over the whole directory, while the events
// are trusted; otherwise it checks everything as entries() does.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/file_stamp.hpp"
#include "core/unique_fd.hpp"
#include "quarn/object_dir.hpp"

namespace quarn {

// What tells one version of a file from another without reading it.
using FileStamp = core::FileStamp;

// The object files of a listing of <root>/<type> (<sid>.qtoml) in
// directory order; with their stamps when asked for (files gone between the
// listing and the stat are then left out). Symbolic links are left out; a
// missing or unreadable directory, or a link in its place, gives nothing.
struct Listing {
  std::vector<std::string> sids;
  std::vector<FileStamp> stamps;  // empty unless asked for
};
Listing list_objects(const ObjectDir& dir, bool with_stamps);

// The stamp of <dir>/<sid>.qtoml now; nothing when it cannot be reached
// without following a link, or stat'ed.
std::optional<FileStamp> stamp_object(const ObjectDir& dir, std::string_view sid);

// The text of one object file, the stamp of the file it came from, whether
// that file has other names, and the time (ns since the epoch) just before
// it was read.
struct StampedText {
  std::string text;
  FileStamp stamp;
  bool linked = false;
  std::int64_t read_at_ns = 0;
};

// Reads <dir>/<sid>.qtoml; nothing when it cannot be opened (a link is not
// followed) or read, or is not UTF-8.
std::optional<StampedText> read_stamped(const ObjectDir& dir, std::string_view sid);

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns();

// Whether a text read at read_at_ns from a file with this stamp may be used
// again while the stamp holds: the file's last change must lie clearly
// before the read, by more than the file system's timestamp tick (100 ms;
// 3 s when the timestamps carry no fraction of a second).
bool settled(const FileStamp& stamp, std::int64_t read_at_ns);

// What the watch of a directory reported since it was last asked.
struct DirChanges {
  std::vector<std::string> changed;  // sids whose object file may differ now
  bool names_changed = false;        // an object file appeared, went or was renamed
  bool lost = false;                 // the events do not cover everything since the last ask
};

// An inotify watch on one directory, armed on first use. Not thread-safe.
class DirWatch {
 public:
  // A watch that is not `enabled` is never armed: every drain reports
  // `lost`.
  explicit DirWatch(ObjectDir dir, bool enabled = true) : dir_(std::move(dir)), enabled_(enabled) {}

  // Takes every queued event without waiting. Reports `lost` when events
  // were dropped (queue overflow), the watch went (IN_IGNORED, the directory
  // moved, removed or replaced by another at its path) or was not armed
  // before this call; then (re)arms the watch where it can.
  DirChanges drain();

  // Whether events are being collected now.
  bool armed() const { return watch_ >= 0; }

 private:
  void arm();
  void drop();
  bool still_watched() const;
  bool read_events(DirChanges& changes);

  ObjectDir dir_;
  bool enabled_ = true;
  core::UniqueFd inotify_;
  int watch_ = -1;
  dev_t device_ = 0;  // of the watched directory
  ino_t inode_ = 0;
};

// The index of one store directory. Entry is what the caller keeps of an
// object (its decoded fields, a rendering); load makes it from the sid text
// and the object text, or gives nothing for an unreadable object, which is
// then remembered as unreadable until its file changes. Thread-safe; files
// are read and listed outside the lock.
template <class Entry>
class RecordIndex {
 public:
  using Loader = std::function<std::optional<Entry>(std::string_view sid, std::string_view text)>;
  using KeyOf = std::function<std::string(const Entry&)>;

  // How often, at least, a watched directory's files are all checked by
  // their identity; and the share of the time those checks may take.
  static constexpr std::int64_t kFullCheckEveryNs = 1'000'000'000;
  static constexpr std::int64_t kFullCheckShare = 20;

  // Without `watch`, every use lists the directory and stats each file.
  // Without `key`, nothing is grouped and entries_with() finds nothing.
  RecordIndex(ObjectDir dir, Loader load, bool watch = true, KeyOf key = {})
      : dir_(dir), load_(std::move(load)), key_(std::move(key)), watch_(std::move(dir), watch) {}

  // The entries of every readable object, in directory order, each as its
  // file holds it now.
  std::vector<std::shared_ptr<const Entry>> entries() const { return check_all(begin()); }

  // The entries whose key is `key`, ordered by sid text, each as its file
  // holds it now. While the events are trusted only the files they named
  // (and files with other names) are looked at; otherwise every file is
  // checked as entries() does.
  std::vector<std::shared_ptr<const Entry>> entries_with(std::string_view key) const {
    Pass pass = begin();
    if (pass.full) {
      check_all(std::move(pass));
    } else {
      check_changed(pass);
    }
    std::vector<std::shared_ptr<const Entry>> found;
    std::lock_guard lock(mutex_);
    auto group = groups_.find(key);
    if (group == groups_.end()) return found;
    for (const std::string& sid : group->second) {
      auto slot = slots_.find(sid);
      if (slot != slots_.end() && slot->second.entry) found.push_back(slot->second.entry);
    }
    return found;
  }

  // The smallest key not less than `from` that some entry has, as of the
  // last use (entries() or entries_with()); nothing when there is none.
  std::optional<std::string> key_from(std::string_view from) const {
    std::lock_guard lock(mutex_);
    auto group = groups_.lower_bound(from);
    if (group == groups_.end()) return std::nullopt;
    return group->first;
  }

  // What the index learnt since an earlier look: the sids whose file it
  // read again (new, changed, or read once more to be sure of a change
  // within the same timestamp tick) and the sids whose file went, each
  // named once, as its last news says. `next` is the position to pass to
  // the next call (0 asks from the start). The news of at least the last
  // max(4096, entries) reads and removals is kept; a caller further behind
  // gets `complete` false and compares everything itself.
  struct Changes {
    std::uint64_t next = 0;
    std::vector<std::string> changed;
    std::vector<std::string> gone;
    bool complete = true;
  };

  // Sees each file a use reads, with its sid, before the entry is made (on
  // the caller's thread, outside the lock): a caller that needs the files'
  // texts too takes them from the index's own reading instead of reading
  // every file a second time.
  using ReadObserver = std::function<void(std::string_view sid, const StampedText& file)>;

  // Brings the entries up to date as entries_with() does (the files the
  // events named, or a full check), then says what changed since `since`;
  // `observe` sees the files this call reads.
  Changes changes_since(std::uint64_t since, const ReadObserver& observe = {}) const {
    Pass pass = begin();
    if (pass.full) {
      check_all(std::move(pass), observe);
    } else {
      check_changed(pass, observe);
    }
    Changes changes;
    std::lock_guard lock(mutex_);
    const std::uint64_t end = journal_first_ + journal_.size();
    changes.next = end;
    std::uint64_t from = std::max<std::uint64_t>(since, 1);
    if (from < journal_first_) {
      changes.complete = false;
      from = journal_first_;
    }
    std::unordered_map<std::string_view, bool> last;  // sid -> gone
    for (std::uint64_t at = from; at < end; ++at) {
      const auto& [sid, gone] = journal_[at - journal_first_];
      last[sid] = gone;
    }
    for (const auto& [sid, gone] : last) (gone ? changes.gone : changes.changed).emplace_back(sid);
    return changes;
  }

  // The entry of `sid` as of the last use; null when there is none or the
  // object was unreadable.
  std::shared_ptr<const Entry> entry_of(std::string_view sid) const {
    std::lock_guard lock(mutex_);
    auto slot = slots_.find(std::string(sid));
    return slot == slots_.end() ? nullptr : slot->second.entry;
  }

  // How many objects the index holds (readable or not).
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return std::count_if(slots_.begin(), slots_.end(), [](const auto& item) { return item.second.read_seq != 0; });
  }

 private:
  struct Slot {
    FileStamp stamp;
    std::int64_t read_at_ns = 0;
    std::uint64_t read_seq = 0;   // the drain the read followed; 0 for no read yet
    std::uint64_t dirty_seq = 0;  // the drain that reported a change since the read; 0 for none
    bool linked = false;          // the file had other names: checked by its stamp
    std::shared_ptr<const Entry> entry;  // null for an unreadable object
  };

  // How one use checks the entries: at drain number seq, by events or by a
  // full listing with stamps, with the listing order it uses (none: list).
  struct Pass {
    std::uint64_t seq = 0;
    std::int64_t started_ns = 0;  // monotonic
    bool full = true;
    bool armed = false;
    bool listed = false;
    std::shared_ptr<const std::vector<std::string>> order;
    std::vector<FileStamp> stamps;  // of a full listing
  };

  // Brings every entry up to date; gives them in directory order.
  std::vector<std::shared_ptr<const Entry>> check_all(Pass pass, const ReadObserver& observe = {}) const {
    if (!pass.order) {
      pass.listed = true;
      Listing listing = list_objects(dir_, pass.full);
      pass.stamps = std::move(listing.stamps);
      pass.order = std::make_shared<const std::vector<std::string>>(std::move(listing.sids));
    }
    const std::vector<std::string>& sids = *pass.order;
    std::vector<std::shared_ptr<const Entry>> found(sids.size());
    std::vector<std::pair<std::string, Slot>> fresh;
    for (std::size_t i : reuse(pass, found)) {
      auto file = read_stamped(dir_, sids[i]);
      if (!file) continue;  // gone or not text: left out, not remembered
      if (observe) observe(sids[i], *file);
      std::optional<Entry> entry = load_(sids[i], file->text);
      if (entry) found[i] = std::make_shared<const Entry>(std::move(*entry));
      fresh.emplace_back(sids[i], Slot{file->stamp, file->read_at_ns, pass.seq, 0, file->linked, found[i]});
    }
    finish(pass, std::move(fresh));
    std::erase(found, nullptr);
    return found;
  }

  // While the events are trusted: reads again the files they named since
  // their last read and the files with other names whose stamp moved; a
  // file that is gone is forgotten.
  void check_changed(const Pass& pass, const ReadObserver& observe = {}) const {
    std::vector<std::string> sids;
    std::vector<std::pair<std::string, Slot>> linked;
    {
      std::lock_guard lock(mutex_);
      sids.assign(pending_.begin(), pending_.end());
      for (const std::string& sid : linked_) {
        if (!pending_.contains(sid)) linked.emplace_back(sid, slots_.at(sid));
      }
    }
    for (auto& [sid, slot] : linked) {
      const std::optional<FileStamp> now = stamp_object(dir_, sid);
      if (!(now == slot.stamp && settled(slot.stamp, slot.read_at_ns))) sids.push_back(std::move(sid));
    }
    std::vector<std::pair<std::string, Slot>> fresh;
    std::vector<std::string> gone;
    for (std::string& sid : sids) {
      auto file = read_stamped(dir_, sid);
      if (!file) {
        if (!stamp_object(dir_, sid)) gone.push_back(std::move(sid));
        continue;  // there but unreadable: tried again on the next use
      }
      if (observe) observe(sid, *file);
      std::optional<Entry> entry = load_(sid, file->text);
      auto shared = entry ? std::make_shared<const Entry>(std::move(*entry)) : nullptr;
      fresh.emplace_back(std::move(sid), Slot{file->stamp, file->read_at_ns, pass.seq, 0, file->linked, std::move(shared)});
    }
    finish(pass, std::move(fresh));
    if (gone.empty()) return;
    std::lock_guard lock(mutex_);
    for (const std::string& sid : gone) {
      auto slot = slots_.find(sid);
      if (slot != slots_.end() && slot->second.read_seq <= pass.seq && slot->second.dirty_seq <= pass.seq) drop(slot);
    }
  }

  // Takes the watch's events into the slots and decides how to check.
  Pass begin() const {
    std::lock_guard lock(mutex_);
    DirChanges changes = watch_.drain();
    const std::uint64_t seq = ++seq_;
    for (const std::string& sid : changes.changed) {
      slots_[sid].dirty_seq = seq;
      pending_.insert(sid);
    }
    if (changes.names_changed) names_seq_ = seq;
    if (changes.lost) lost_seq_ = seq;
    Pass pass;
    pass.seq = seq;
    pass.armed = watch_.armed();
    pass.started_ns = monotonic_ns();
    pass.full = !pass.armed || verified_seq_ < lost_seq_ || pass.started_ns >= full_check_due_ns_;
    // The users that come while this check runs need not make their own.
    if (pass.full && pass.armed) full_check_due_ns_ = pass.started_ns + kFullCheckEveryNs;
    if (!pass.full && order_ && order_seq_ >= names_seq_) pass.order = order_;
    return pass;
  }

  // Fills found[i] from the entries that still hold; gives the indices of
  // the files to read again.
  std::vector<std::size_t> reuse(const Pass& pass, std::vector<std::shared_ptr<const Entry>>& found) const {
    const std::vector<std::string>& sids = *pass.order;
    std::vector<std::size_t> stale;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < sids.size(); ++i) {
      auto slot = slots_.find(sids[i]);
      if (slot != slots_.end() && holds(pass, i, slot->second)) {
        found[i] = slot->second.entry;
      } else {
        stale.push_back(i);
      }
    }
    return stale;
  }

  bool holds(const Pass& pass, std::size_t i, const Slot& slot) const {
    if (slot.read_seq == 0 || slot.dirty_seq != 0) return false;
    if (!pass.full && !slot.linked) return true;
    const std::optional<FileStamp> now =
        pass.full ? std::optional<FileStamp>(pass.stamps[i]) : stamp_object(dir_, (*pass.order)[i]);
    return now == slot.stamp && settled(slot.stamp, slot.read_at_ns);
  }

  // Stores what was read, unless a read that followed a later drain stored
  // its own; a change reported after this read's drain keeps the entry
  // marked. A listing becomes the order of later uses and forgets the
  // objects it no longer holds; a full check made with the watch armed lets
  // the events take over.
  void finish(const Pass& pass, std::vector<std::pair<std::string, Slot>> fresh) const {
    if (fresh.empty() && !pass.listed) return;
    std::lock_guard lock(mutex_);
    for (auto& [sid, read] : fresh) {
      Slot& slot = slots_[sid];
      if (slot.read_seq > pass.seq) continue;
      const std::uint64_t dirty = slot.dirty_seq > pass.seq ? slot.dirty_seq : 0;
      ungroup(sid, slot);
      slot = std::move(read);
      slot.dirty_seq = dirty;
      group(sid, slot);
      note(sid, false);
    }
    if (pass.full && pass.armed) {
      verified_seq_ = std::max(verified_seq_, pass.seq);
      const std::int64_t now = monotonic_ns();
      const std::int64_t gap = std::max(kFullCheckEveryNs, (now - pass.started_ns) * kFullCheckShare);
      full_check_due_ns_ = std::max(full_check_due_ns_, now + gap);
    }
    if (!pass.listed || pass.seq < order_seq_) return;
    order_ = pass.order;
    order_seq_ = pass.seq;
    forget_unlisted();
  }

  // Objects read or reported after the listing stay.
  void forget_unlisted() const {
    if (slots_.size() <= order_->size()) return;
    std::unordered_set<std::string_view> present(order_->begin(), order_->end());
    for (auto slot = slots_.begin(); slot != slots_.end();) {
      const bool newer = slot->second.read_seq > order_seq_ || slot->second.dirty_seq > order_seq_;
      if (present.contains(slot->first) || newer) {
        ++slot;
      } else {
        slot = drop(slot);
      }
    }
  }

  // The bookkeeping beside the slots: the groups by key, the files to read
  // again, the files with other names.
  void group(const std::string& sid, const Slot& slot) const {
    if (slot.dirty_seq != 0 || slot.read_seq == 0) {
      pending_.insert(sid);
    } else {
      pending_.erase(sid);
    }
    if (slot.linked) {
      linked_.insert(sid);
    } else {
      linked_.erase(sid);
    }
    if (key_ && slot.entry) groups_[key_(*slot.entry)].insert(sid);
  }

  void ungroup(const std::string& sid, const Slot& slot) const {
    if (!key_ || !slot.entry) return;
    auto group = groups_.find(key_(*slot.entry));
    if (group == groups_.end()) return;
    group->second.erase(sid);
    if (group->second.empty()) groups_.erase(group);
  }

  // Adds a read (or a removal) to the journal, which keeps the news of at
  // least the last max(4096, entries) of them (and at most twice that).
  void note(const std::string& sid, bool gone) const {
    journal_.emplace_back(sid, gone);
    const std::size_t keep = std::max<std::size_t>(4096, slots_.size());
    if (journal_.size() <= 2 * keep) return;
    const std::size_t trim = journal_.size() - keep;
    journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(trim));
    journal_first_ += trim;
  }

  template <class It>
  It drop(It slot) const {
    note(slot->first, true);
    ungroup(slot->first, slot->second);
    pending_.erase(slot->first);
    linked_.erase(slot->first);
    return slots_.erase(slot);
  }

  ObjectDir dir_;
  Loader load_;
  KeyOf key_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  mutable DirWatch watch_;
  mutable std::unordered_map<std::string, Slot> slots_;
  mutable std::map<std::string, std::set<std::string>, std::less<>> groups_;  // key -> sids of readable entries
  mutable std::unordered_set<std::string> pending_;  // sids to read again (no read yet, or reported changed)
  mutable std::unordered_set<std::string> linked_;   // sids whose file had other names
  mutable std::uint64_t seq_ = 0;           // drains so far
  mutable std::uint64_t names_seq_ = 0;     // the drain that last reported names coming or going
  mutable std::uint64_t lost_seq_ = 0;      // the drain that last found the events incomplete
  mutable std::uint64_t verified_seq_ = 0;  // the last full check begun with the watch armed
  mutable std::int64_t full_check_due_ns_ = 0;  // monotonic: when the watched files are all checked again
  mutable std::shared_ptr<const std::vector<std::string>> order_;  // the last listing
  mutable std::uint64_t order_seq_ = 0;                            // the drain it followed
  mutable std::deque<std::pair<std::string, bool>> journal_;  // reads (false) and removals (true), oldest first
  mutable std::uint64_t journal_first_ = 1;                   // the position of journal_.front()
};

}  // namespace quarn
