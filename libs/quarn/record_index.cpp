#include "quarn/record_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/beneath.hpp"
#include "core/file_write.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "quarn/internal/file_io.hpp"
#include "quarn/internal/object_name.hpp"
#include "quarn/sid.hpp"

namespace quarn {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

using core::ns_of;
using core::stamp_of;

std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

std::optional<std::string_view> sid_of(std::string_view name) { return internal::sid_of_object_file(name); }

std::string object_name(std::string_view sid) { return internal::object_file_name(sid); }

// The events that may change what an object file holds or which files
// there are, and those among them that change names.
constexpr std::uint32_t kFileEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The events after which the watch no longer covers the directory at dir.
constexpr std::uint32_t kWatchGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// Local file systems, where every change passes through this kernel and
// reaches inotify. Network and user-space file systems (and overlays, whose
// layers can be written beside them) are checked by listing and stat.
bool reports_every_change(const struct statfs& info) {
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1UL:  // zfs
    case 0xca451a4eUL:  // bcachefs
      return true;
    default: return false;
  }
}

}  // namespace

Listing list_objects(const ObjectDir& dir, bool with_stamps) {
  auto fd = dir.open_dir(O_RDONLY);
  if (!fd) return {};
  Listing listing;
  const bool read = core::for_each_entry(fd->get(), [&](const dirent& entry) {
    auto sid = entry.d_type == DT_LNK ? std::nullopt : sid_of(entry.d_name);
    if (!sid) return;
    struct stat info {};
    if (!with_stamps) {
      listing.sids.emplace_back(*sid);
    } else if (::fstatat(fd->get(), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(info.st_mode)) {
      listing.sids.emplace_back(*sid);
      listing.stamps.push_back(stamp_of(info));
    }
  });
  if (!read) return {};
  return listing;
}

std::optional<FileStamp> stamp_object(const ObjectDir& dir, std::string_view sid) {
  auto fd = dir.open_file(object_name(sid), O_PATH);
  struct stat info {};
  if (!fd || ::fstat(fd->get(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
  return stamp_of(info);
}

std::optional<StampedText> read_stamped(const ObjectDir& dir, std::string_view sid) {
  const std::int64_t read_at = now_ns();
  auto fd = dir.open_file(object_name(sid), O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::nullopt;
  auto text = internal::read_file(fd->get());
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return StampedText{std::move(*text), stamp_of(info), info.st_nlink > 1, read_at};
}

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return ns_of(now);
}

bool settled(const FileStamp& stamp, std::int64_t read_at_ns) {
  const bool whole_seconds = stamp.mtime_ns % kSecond == 0 && stamp.ctime_ns % kSecond == 0;
  const std::int64_t tick = whole_seconds ? 3 * kSecond : kSecond / 10;
  return std::max(stamp.mtime_ns, stamp.ctime_ns) < read_at_ns - tick;
}

DirChanges DirWatch::drain() {
  DirChanges changes;
  if (armed() && !(still_watched() && read_events(changes))) drop();
  if (!armed()) {
    changes.lost = true;
    arm();
  }
  return changes;
}

void DirWatch::arm() {
  if (!enabled_) return;
  if (!inotify_) inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The directory is opened without following a link, and the watch is put
  // on that very directory through its descriptor's name in /proc.
  auto dir = dir_.open_dir(O_RDONLY);
  struct stat opened {};
  struct statfs file_system {};
  if (!inotify_ || !dir || ::fstat(dir->get(), &opened) != 0 || ::fstatfs(dir->get(), &file_system) != 0 ||
      !reports_every_change(file_system)) {
    return;
  }
  const std::uint32_t mask = kFileEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
  const std::string proc_name = "/proc/self/fd/" + std::to_string(dir->get());
  const int watch = ::inotify_add_watch(inotify_.get(), proc_name.c_str(), mask);
  if (watch < 0) return;
  watch_ = watch;
  device_ = opened.st_dev;
  inode_ = opened.st_ino;
}

void DirWatch::drop() {
  inotify_.reset();  // a new instance starts with an empty queue
  watch_ = -1;
}

// Whether the directory at the store's path is still the one watched, not
// one put in its place.
bool DirWatch::still_watched() const {
  auto dir = dir_.open_dir(O_RDONLY);
  struct stat info {};
  return dir && ::fstat(dir->get(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

// Takes the queued events into changes; false when some were lost or the
// watch went.
bool DirWatch::read_events(DirChanges& changes) {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return false;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) return false;
      if (event->wd != watch_) continue;
      if ((event->mask & kWatchGone) != 0) return false;
      const auto sid = event->len == 0 ? std::nullopt : sid_of(event->name);
      if (!sid || (event->mask & kFileEvents) == 0) continue;
      changes.changed.emplace_back(*sid);
      if ((event->mask & kNameEvents) != 0) {
        changes.names.emplace_back(*sid, (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0);
      }
    }
  }
}

IndexCore::IndexCore(ObjectDir dir, Loader load, bool watch, KeyOf key, KeyOf name)
    : dir_(dir), load_(std::move(load)), key_(std::move(key)), name_(std::move(name)), watch_(std::move(dir), watch) {}

namespace {

std::string named_key(std::string_view key, std::string_view name) {
  std::string out(key);
  out += '\0';
  out += name;
  return out;
}

}  // namespace

std::vector<IndexCore::Item> IndexCore::entries_named(std::string_view key, std::string_view name) {
  bring_up_to_date({});
  std::vector<Item> found;
  core::MutexLock lock(mutex_);
  auto group = named_.find(named_key(key, name));
  if (group == named_.end()) return found;
  for (const std::string& sid : group->second) {
    auto slot = slots_.find(sid);
    if (slot != slots_.end() && slot->second.entry) found.push_back(slot->second.entry);
  }
  return found;
}

std::vector<IndexCore::Item> IndexCore::entries() { return check_all(begin(), {}); }

void IndexCore::bring_up_to_date(const ReadObserver& observe) {
  Pass pass = begin();
  if (pass.full) {
    check_all(std::move(pass), observe);
  } else {
    check_changed(pass, observe);
  }
}

std::vector<IndexCore::Item> IndexCore::entries_with(std::string_view key) {
  bring_up_to_date({});
  std::vector<Item> found;
  core::MutexLock lock(mutex_);
  auto group = groups_.find(key);
  if (group == groups_.end()) return found;
  for (const std::string& sid : group->second) {
    auto slot = slots_.find(sid);
    if (slot != slots_.end() && slot->second.entry) found.push_back(slot->second.entry);
  }
  return found;
}

std::vector<IndexCore::Item> IndexCore::entries_within(std::string_view key, char separator) {
  bring_up_to_date({});
  std::vector<Item> found;
  const std::string below = std::string(key) + separator;
  // The keys that begin with `below` sort before `below` with its last
  // character raised by one.
  const std::string after = std::string(key) + static_cast<char>(separator + 1);
  core::MutexLock lock(mutex_);
  auto take = [&](const std::set<std::string>& sids) ZORV_REQUIRES(mutex_) {
    for (const std::string& sid : sids) {
      auto slot = slots_.find(sid);
      if (slot != slots_.end() && slot->second.entry) found.push_back(slot->second.entry);
    }
  };
  if (auto group = groups_.find(key); group != groups_.end()) take(group->second);
  for (auto group = groups_.lower_bound(below); group != groups_.end() && group->first < after; ++group) {
    take(group->second);
  }
  return found;
}

std::optional<std::string> IndexCore::key_from(std::string_view from) {
  core::MutexLock lock(mutex_);
  auto group = groups_.lower_bound(from);
  if (group == groups_.end()) return std::nullopt;
  return group->first;
}

IndexCore::Changes IndexCore::changes_since(std::uint64_t since, const ReadObserver& observe) {
  bring_up_to_date(observe);
  Changes changes;
  core::MutexLock lock(mutex_);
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

IndexCore::Item IndexCore::entry_of(std::string_view sid) {
  core::MutexLock lock(mutex_);
  auto slot = slots_.find(std::string(sid));
  return slot == slots_.end() ? nullptr : slot->second.entry;
}

std::size_t IndexCore::size() {
  core::MutexLock lock(mutex_);
  return std::count_if(slots_.begin(), slots_.end(), [](const auto& item) { return item.second.read_seq != 0; });
}

// Brings every entry up to date; gives them in the order's.
std::vector<IndexCore::Item> IndexCore::check_all(Pass pass, const ReadObserver& observe) {
  if (!pass.order && !pass.full) {
    // The entries come in the order the directory yields its names: after
    // names came or went, the directory is listed again here, where the
    // order is needed, and not by the uses that need none.
    core::MutexLock lock(mutex_);
    if (!names_pending()) pass.order = order_;
  }
  if (!pass.order) {
    pass.listed = true;
    // Stamps tell whether a held entry is still good; with nothing held
    // (the first reading) each file's read takes its own.
    bool holds_entries = false;
    {
      core::MutexLock lock(mutex_);
      holds_entries = !slots_.empty();
    }
    Listing listing = list_objects(dir_, pass.full && holds_entries);
    pass.stamps = std::move(listing.stamps);
    if (!holds_entries) {
      // The first reading makes room for every file at once.
      core::MutexLock lock(mutex_);
      slots_.reserve(listing.sids.size());
      if (name_) named_.reserve(listing.sids.size());
    }
    pass.order = std::make_shared<const std::vector<std::string>>(std::move(listing.sids));
  }
  const std::vector<std::string>& sids = *pass.order;
  std::vector<Item> found(sids.size());
  // What was read is stored every kStoreEvery files, so that a long first
  // reading does not end with the bookkeeping of every file at once (an
  // observer's reader would wait for it).
  constexpr std::size_t kStoreEvery = 4096;
  std::vector<std::pair<std::string, Slot>> fresh;
  // The files are read in the order of their names, so that the groups
  // (and an observer's own index) grow at their ends.
  std::vector<std::size_t> stale = reuse(pass, found);
  std::ranges::sort(stale, {}, [&](std::size_t i) -> const std::string& { return sids[i]; });
  for (std::size_t i : stale) {
    auto file = read_stamped(dir_, sids[i]);
    if (!file) continue;  // gone or not text: left out, not remembered
    found[i] = load_(sids[i], file->text);
    fresh.emplace_back(sids[i], Slot{file->stamp, file->read_at_ns, pass.seq, 0, file->linked, found[i]});
    if (observe) observe(sids[i], std::move(*file));
    if (fresh.size() == kStoreEvery) {
      core::MutexLock lock(mutex_);
      store(pass, fresh);
      fresh.clear();
    }
  }
  finish(pass, std::move(fresh));
  std::erase(found, nullptr);
  return found;
}

// While the events are trusted: reads again the files they named since
// their last read and the files with other names whose stamp moved; a file
// that is gone is forgotten.
void IndexCore::check_changed(const Pass& pass, const ReadObserver& observe) {
  std::vector<std::string> sids;
  std::vector<std::pair<std::string, Slot>> linked;
  {
    core::MutexLock lock(mutex_);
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
    Item entry = load_(sid, file->text);
    fresh.emplace_back(sid, Slot{file->stamp, file->read_at_ns, pass.seq, 0, file->linked, std::move(entry)});
    if (observe) observe(sid, std::move(*file));
  }
  finish(pass, std::move(fresh));
  if (gone.empty()) return;
  core::MutexLock lock(mutex_);
  for (const std::string& sid : gone) {
    auto slot = slots_.find(sid);
    if (slot != slots_.end() && slot->second.read_seq <= pass.seq && slot->second.dirty_seq <= pass.seq) drop(slot);
  }
}

// Takes the watch's events into the slots and decides how to check.
IndexCore::Pass IndexCore::begin() {
  core::MutexLock lock(mutex_);
  DirChanges changes = watch_.drain();
  const std::uint64_t seq = ++seq_;
  for (const std::string& sid : changes.changed) {
    slots_[sid].dirty_seq = seq;
    pending_.insert(sid);
  }
  take_names(changes, seq);
  if (changes.lost) lost_seq_ = seq;
  Pass pass;
  pass.seq = seq;
  pass.armed = watch_.armed();
  pass.started_ns = monotonic_ns();
  pass.full = !pass.armed || verified_seq_ < lost_seq_ || pass.started_ns >= full_check_due_ns_;
  // The users that come while this check runs need not make their own.
  if (pass.full && pass.armed) full_check_due_ns_ = pass.started_ns + kFullCheckEveryNs;
  if (!pass.full && order_ && !names_pending()) pass.order = order_;
  return pass;
}

// Notes the drain of the last name that came or went. A name that came
// for an object already read changes no order (a save renames its
// temporary file over the object file); a name of it that went before has
// already been noted.
void IndexCore::take_names(const DirChanges& changes, std::uint64_t seq) {
  for (const auto& [sid, came] : changes.names) {
    if (came) {
      auto slot = slots_.find(sid);
      if (slot != slots_.end() && slot->second.read_seq != 0) continue;
    }
    names_seq_ = seq;
  }
}

// Fills found[i] from the entries that still hold; gives the indices of the
// files to read again.
std::vector<std::size_t> IndexCore::reuse(const Pass& pass, std::vector<Item>& found) {
  const std::vector<std::string>& sids = *pass.order;
  std::vector<std::size_t> stale;
  core::MutexLock lock(mutex_);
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

bool IndexCore::holds(const Pass& pass, std::size_t i, const Slot& slot) const {
  if (slot.read_seq == 0 || slot.dirty_seq != 0) return false;
  if (!pass.full && !slot.linked) return true;
  if (pass.full && pass.stamps.empty()) return false;  // listed without stamps: read again
  const std::optional<FileStamp> now =
      pass.full ? std::optional<FileStamp>(pass.stamps[i]) : stamp_object(dir_, (*pass.order)[i]);
  return now == slot.stamp && settled(slot.stamp, slot.read_at_ns);
}

// Stores what was read, unless a read that followed a later drain stored its
// own; a change reported after this read's drain keeps the entry marked. A
// listing becomes the order of later uses (with the name news that came
// after its drain applied at the next use) and forgets the objects it no
// longer holds; a full check made with the watch armed lets the events take
// over.
void IndexCore::finish(const Pass& pass, std::vector<std::pair<std::string, Slot>> fresh) {
  if (fresh.empty() && !pass.listed) return;
  core::MutexLock lock(mutex_);
  store(pass, fresh);
  if (pass.full && pass.armed) {
    verified_seq_ = std::max(verified_seq_, pass.seq);
    const std::int64_t now = monotonic_ns();
    const std::int64_t gap = std::max(kFullCheckEveryNs, (now - pass.started_ns) * kFullCheckShare);
    full_check_due_ns_ = std::max(full_check_due_ns_, now + gap);
  }
  if (!pass.listed || pass.seq < order_seq_) return;
  order_ = pass.order;
  // The listing followed the drain of pass.seq: it shows every name event
  // drained by then. Later ones may have come before or after it, and
  // keep names_pending().
  order_seq_ = pass.seq;
  forget_unlisted();
}

// The slots of what a pass read, each kept unless a read that followed a
// later drain stored its own.
void IndexCore::store(const Pass& pass, std::vector<std::pair<std::string, Slot>>& fresh) {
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
}

// Objects read or reported after the listing stay.
void IndexCore::forget_unlisted() {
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
void IndexCore::group(const std::string& sid, const Slot& slot) {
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
  if (!key_ || !slot.entry) return;
  const std::string key = key_(slot.entry.get());
  if (name_) named_[named_key(key, name_(slot.entry.get()))].insert(sid);
  groups_[key].insert(sid);
}

void IndexCore::ungroup(const std::string& sid, const Slot& slot) {
  if (!key_ || !slot.entry) return;
  const std::string key = key_(slot.entry.get());
  if (name_) {
    auto named = named_.find(named_key(key, name_(slot.entry.get())));
    if (named != named_.end()) {
      named->second.erase(sid);
      if (named->second.empty()) named_.erase(named);
    }
  }
  auto group = groups_.find(key);
  if (group == groups_.end()) return;
  group->second.erase(sid);
  if (group->second.empty()) groups_.erase(group);
}

// Adds a read (or a removal) to the journal, which keeps the news of at
// least the last max(4096, entries) of them (and at most twice that).
void IndexCore::note(const std::string& sid, bool gone) {
  journal_.emplace_back(sid, gone);
  const std::size_t keep = std::max<std::size_t>(4096, slots_.size());
  if (journal_.size() <= 2 * keep) return;
  const std::size_t trim = journal_.size() - keep;
  journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(trim));
  journal_first_ += trim;
}

std::unordered_map<std::string, IndexCore::Slot>::iterator IndexCore::drop(
    std::unordered_map<std::string, Slot>::iterator slot) {
  note(slot->first, true);
  ungroup(slot->first, slot->second);
  pending_.erase(slot->first);
  linked_.erase(slot->first);
  return slots_.erase(slot);
}

}  // namespace quarn
