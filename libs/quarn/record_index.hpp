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
//   again only the files named by them; a name that came or went is
//   applied to the order of the last listing, and the directory is listed
//   again only by a full check (below).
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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/file_stamp.hpp"
#include "core/mutex.hpp"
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
  // The object files' names that came (true: created, moved or renamed in)
  // or went (false), in the order the kernel reported them.
  std::vector<std::pair<std::string, bool>> names;
  bool lost = false;  // the events do not cover everything since the last ask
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

// The index of one store directory, its entries untyped: RecordIndex<Entry>
// below gives them their type. An entry is what the caller keeps of an
// object (its decoded fields, a rendering); `load` makes it from the sid
// text and the object text, or gives null for an unreadable object, which
// is then remembered as unreadable until its file changes. Thread-safe;
// files are read and listed outside the lock.
//
// The state it keeps per object file is a slot: the stamp the entry was
// read under, the drain of the watch that read followed, and the drain that
// last reported a change since. Each use drains the watch (a change marks
// its slot; a name that came or went is noted for the order of listings),
// then reads again only the files whose slots say so, or (a full check:
// no trusted watch, events lost, or the once-a-second check) lists the
// directory with stamps and reads what differs. The directory is listed
// only by a full check: between them the names the events reported are
// applied to the last listing's order.
class IndexCore {
 public:
  using Item = std::shared_ptr<const void>;
  using Loader = std::function<Item(std::string_view sid, std::string_view text)>;
  using KeyOf = std::function<std::string(const void* entry)>;
  using ReadObserver = std::function<void(std::string_view sid, StampedText&& file)>;

  // How often, at least, a watched directory's files are all checked by
  // their identity; and the share of the time those checks may take.
  static constexpr std::int64_t kFullCheckEveryNs = 1'000'000'000;
  static constexpr std::int64_t kFullCheckShare = 20;

  struct Changes {
    std::uint64_t next = 0;
    std::vector<std::string> changed;
    std::vector<std::string> gone;
    bool complete = true;
  };

  IndexCore(ObjectDir dir, Loader load, bool watch, KeyOf key, KeyOf name);

  std::vector<Item> entries();
  std::vector<Item> entries_with(std::string_view key);
  std::vector<Item> entries_within(std::string_view key, char separator);
  std::vector<Item> entries_named(std::string_view key, std::string_view name);
  std::optional<std::string> key_from(std::string_view from);
  Changes changes_since(std::uint64_t since, const ReadObserver& observe);
  Item entry_of(std::string_view sid);
  std::size_t size();

 private:
  struct Slot {
    FileStamp stamp;
    std::int64_t read_at_ns = 0;
    std::uint64_t read_seq = 0;   // the drain the read followed; 0 for no read yet
    std::uint64_t dirty_seq = 0;  // the drain that reported a change since the read; 0 for none
    bool linked = false;          // the file had other names: checked by its stamp
    Item entry;                   // null for an unreadable object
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
  void bring_up_to_date(const ReadObserver& observe) ZORV_EXCLUDES(mutex_);
  std::vector<Item> check_all(Pass pass, const ReadObserver& observe) ZORV_EXCLUDES(mutex_);
  void check_changed(const Pass& pass, const ReadObserver& observe) ZORV_EXCLUDES(mutex_);
  Pass begin() ZORV_EXCLUDES(mutex_);
  void take_names(const DirChanges& changes, std::uint64_t seq) ZORV_REQUIRES(mutex_);
  // Whether names came or went since the drain the last listing followed.
  bool names_pending() const ZORV_REQUIRES(mutex_) { return names_seq_ > order_seq_; }
  std::vector<std::size_t> reuse(const Pass& pass, std::vector<Item>& found) ZORV_EXCLUDES(mutex_);
  bool holds(const Pass& pass, std::size_t i, const Slot& slot) const;
  void finish(const Pass& pass, std::vector<std::pair<std::string, Slot>> fresh) ZORV_EXCLUDES(mutex_);
  void store(const Pass& pass, std::vector<std::pair<std::string, Slot>>& fresh) ZORV_REQUIRES(mutex_);
  void forget_unlisted() ZORV_REQUIRES(mutex_);
  void group(const std::string& sid, const Slot& slot) ZORV_REQUIRES(mutex_);
  void ungroup(const std::string& sid, const Slot& slot) ZORV_REQUIRES(mutex_);
  void note(const std::string& sid, bool gone) ZORV_REQUIRES(mutex_);
  std::unordered_map<std::string, Slot>::iterator drop(std::unordered_map<std::string, Slot>::iterator slot)
      ZORV_REQUIRES(mutex_);

  const ObjectDir dir_;
  const Loader load_;
  const KeyOf key_;
  const KeyOf name_;
  core::Mutex mutex_;
  DirWatch watch_ ZORV_GUARDED_BY(mutex_);
  std::unordered_map<std::string, Slot> slots_ ZORV_GUARDED_BY(mutex_);
  // key -> sids of readable entries
  std::map<std::string, std::set<std::string>, std::less<>> groups_ ZORV_GUARDED_BY(mutex_);
  // key, NUL, name -> sids of readable entries
  std::unordered_map<std::string, std::set<std::string>> named_ ZORV_GUARDED_BY(mutex_);
  // sids to read again (no read yet, or reported changed)
  std::unordered_set<std::string> pending_ ZORV_GUARDED_BY(mutex_);
  std::unordered_set<std::string> linked_ ZORV_GUARDED_BY(mutex_);  // sids whose file had other names
  std::uint64_t seq_ ZORV_GUARDED_BY(mutex_) = 0;                   // drains so far
  std::uint64_t lost_seq_ ZORV_GUARDED_BY(mutex_) = 0;              // the drain that last found the events incomplete
  std::uint64_t verified_seq_ ZORV_GUARDED_BY(mutex_) = 0;          // the last full check begun with the watch armed
  // monotonic: when the watched files are all checked again
  std::int64_t full_check_due_ns_ ZORV_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<const std::vector<std::string>> order_ ZORV_GUARDED_BY(mutex_);  // the last listing
  std::uint64_t order_seq_ ZORV_GUARDED_BY(mutex_) = 0;                            // the drain it follows
  std::uint64_t names_seq_ ZORV_GUARDED_BY(mutex_) = 0;  // the drain of the last name that came or went
  // reads (false) and removals (true), oldest first
  std::deque<std::pair<std::string, bool>> journal_ ZORV_GUARDED_BY(mutex_);
  std::uint64_t journal_first_ ZORV_GUARDED_BY(mutex_) = 1;  // the position of journal_.front()
};

// The typed index: an entry of type Entry per readable object. The methods
// are const because the index is a cache that its owner's const operations
// use; the state lives in the core, which the index owns.
template <class Entry>
class RecordIndex {
 public:
  using Loader = std::function<std::optional<Entry>(std::string_view sid, std::string_view text)>;
  using KeyOf = std::function<std::string(const Entry&)>;
  using Changes = IndexCore::Changes;
  // Sees each file a use reads, with its sid, before the entry is made (on
  // the caller's thread, outside the lock): a caller that needs the files'
  // texts too takes them from the index's own reading instead of reading
  // every file a second time.
  using ReadObserver = IndexCore::ReadObserver;

  // Without `watch`, every use lists the directory and stats each file.
  // Without `key`, nothing is grouped and entries_with() finds nothing;
  // without `name` too, entries_named() finds nothing.
  RecordIndex(ObjectDir dir, Loader load, bool watch = true, KeyOf key = {}, KeyOf name = {})
      : core_(std::make_unique<IndexCore>(std::move(dir), untyped(std::move(load)), watch, untyped(std::move(key)),
                                          untyped(std::move(name)))) {}

  // The entries of every readable object, in the order of the last listing
  // of the directory (the names that came since it at the end), each as its
  // file holds it now.
  std::vector<std::shared_ptr<const Entry>> entries() const { return typed(core_->entries()); }

  // The entries whose key is `key`, ordered by sid text, each as its file
  // holds it now. While the events are trusted only the files they named
  // (and files with other names) are looked at; otherwise every file is
  // checked as entries() does.
  std::vector<std::shared_ptr<const Entry>> entries_with(std::string_view key) const {
    return typed(core_->entries_with(key));
  }

  // The entries whose key is `key` or begins with `key` and `separator` (a
  // path and the paths below it), ordered by key and then sid text; checked
  // as entries_with() checks.
  std::vector<std::shared_ptr<const Entry>> entries_within(std::string_view key, char separator) const {
    return typed(core_->entries_within(key, separator));
  }

  // The entries whose key is `key` and name is `name`, ordered by sid text;
  // checked as entries_with() checks, at the cost of what they hold.
  std::vector<std::shared_ptr<const Entry>> entries_named(std::string_view key, std::string_view name) const {
    return typed(core_->entries_named(key, name));
  }

  // The smallest key not less than `from` that some entry has, as of the
  // last use (entries() or entries_with()); nothing when there is none.
  std::optional<std::string> key_from(std::string_view from) const { return core_->key_from(from); }

  // What the index learnt since an earlier look: the sids whose file it
  // read again (new, changed, or read once more to be sure of a change
  // within the same timestamp tick) and the sids whose file went, each
  // named once, as its last news says. `next` is the position to pass to
  // the next call (0 asks from the start). The news of at least the last
  // max(4096, entries) reads and removals is kept; a caller further behind
  // gets `complete` false and compares everything itself. Brings the
  // entries up to date first, as entries_with() does; `observe` is handed
  // each file this call reads, once its entry was made, and may keep it.
  Changes changes_since(std::uint64_t since, const ReadObserver& observe = {}) const {
    return core_->changes_since(since, observe);
  }

  // The entry of `sid` as of the last use; null when there is none or the
  // object was unreadable.
  std::shared_ptr<const Entry> entry_of(std::string_view sid) const {
    return std::static_pointer_cast<const Entry>(core_->entry_of(sid));
  }

  // How many objects the index holds (readable or not).
  std::size_t size() const { return core_->size(); }

 private:
  static IndexCore::Loader untyped(Loader load) {
    return [load = std::move(load)](std::string_view sid, std::string_view text) -> IndexCore::Item {
      std::optional<Entry> entry = load(sid, text);
      if (!entry) return nullptr;
      return std::make_shared<const Entry>(std::move(*entry));
    };
  }
  static IndexCore::KeyOf untyped(KeyOf key) {
    if (!key) return {};
    return [key = std::move(key)](const void* entry) { return key(*static_cast<const Entry*>(entry)); };
  }
  static std::vector<std::shared_ptr<const Entry>> typed(std::vector<IndexCore::Item> items) {
    std::vector<std::shared_ptr<const Entry>> out;
    out.reserve(items.size());
    for (auto& item : items) out.push_back(std::static_pointer_cast<const Entry>(std::move(item)));
    return out;
  }

  std::unique_ptr<IndexCore> core_;
};

}  // namespace quarn
