#include "zorv_voice/internal/topic_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <future>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/beneath.hpp"
#include "core/file_stamp.hpp"
#include "core/log/log.hpp"
#include "core/utf8.hpp"
#include "qtoml/qtoml.hpp"
#include "quarn/record_index.hpp"
#include "zorv_voice/internal/topic_dirs.hpp"
#include "zorv_voice/records.hpp"

namespace zorv_voice::internal {
namespace {

constexpr const char* kLogTarget = "zorv_voice::search";

// Topics written per transaction of a build, each as it is read; a query
// waits at most one batch behind it (under a second). Larger batches build
// faster: each transaction leaves FTS5 a segment to merge.
constexpr std::size_t kBatch = 20000;

// Runs of a query whose hits had to be indexed again before the rest are dropped.
constexpr int kRounds = 3;

// Marks a stamp read within the timestamp tick of its file's last change:
// it never equals a stamp taken later, so the topic is read again.
constexpr char kUnsettled = '~';

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

using core::stamp_of;

std::string stamp_text(const quarn::FileStamp& stamp) {
  return std::to_string(stamp.device) + '.' + std::to_string(stamp.inode) + '.' + std::to_string(stamp.size) + '.' +
         std::to_string(stamp.mtime_ns) + '.' + std::to_string(stamp.ctime_ns);
}

// The regular files of a directory (not following links), by name.
std::vector<std::pair<std::string, struct stat>> regular_files(int dir_fd) {
  std::vector<std::pair<std::string, struct stat>> files;
  core::for_each_entry(dir_fd, [&](const dirent& entry) {
    const std::string name = entry.d_name;
    if (name[0] == '.') return;
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return;
    files.emplace_back(name, info);
  });
  std::ranges::sort(files, {}, &std::pair<std::string, struct stat>::first);
  return files;
}

// The text of a regular file of the directory, not following a link; nothing
// when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  core::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string full_path(const search::Hit& hit) { return hit.path.empty() ? hit.name : hit.path + "/" + hit.name; }

}  // namespace

TopicSearch::TopicSearch(std::filesystem::path data_dir, quarn::ObjectDir topics, const RecordIndex& records,
                         std::filesystem::path file)
    : data_dir_(std::move(data_dir)), topics_(std::move(topics)), records_(records), file_(std::move(file)) {
  thread_ = std::thread([this] { run(); });
}

TopicSearch::~TopicSearch() {
  {
    core::MutexLock lock(wake_mutex_);
    stopping_ = true;
  }
  stop_ = true;
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TopicSearch::touch(const std::string& sid) const {
  core::MutexLock lock(touched_mutex_);
  touched_.insert(sid);
}

void TopicSearch::request_rebuild() const {
  {
    core::MutexLock lock(wake_mutex_);
    rebuild_ = true;
  }
  building_ = true;
  wake_.notify_all();
}

void TopicSearch::run() {
  open_index();
  for (;;) {
    {
      core::MutexLock lock(wake_mutex_);
      while (!stopping_ && !rebuild_) wake_.wait(lock);
      if (stopping_) return;
      rebuild_ = false;
    }
    building_ = true;
    reconcile();
    bool again = false;
    {
      core::MutexLock lock(wake_mutex_);
      again = rebuild_;
    }
    if (!again) building_ = false;
    finish_unjournaled();
  }
}

// A build written without a journal is marked finished once queries have
// it. Its pages are synced first outside the lock, while queries go on;
// the marks then sync little. A build cut short (the service stopping)
// stays unfinished, and is made again at the next start.
void TopicSearch::finish_unjournaled() {
  {
    core::MutexLock lock(mutex_);
    if (!unjournaled_ || !following_) return;
  }
  if (const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    const core::UniqueFd file(fd);
    ::fdatasync(fd);  // on failure, the marked write syncs all
  }
  core::MutexLock lock(mutex_);
  if (!index_ || !unjournaled_ || !following_) return;
  if (auto finished = index_->finish_unjournaled(); !finished) on_error(finished.error());
  unjournaled_ = false;
}

void TopicSearch::open_index() {
  auto log = core::log::get(kLogTarget);
  auto opened = search::SearchIndex::open(file_.string());
  {
    core::MutexLock lock(mutex_);
    if (!opened) {
      SPDLOG_LOGGER_ERROR(log, "search is unavailable: {}", opened.error().message());
    } else {
      if (opened->warning()) SPDLOG_LOGGER_WARN(log, "{}", *opened->warning());
      index_.emplace(std::move(*opened));
      remember_file();
    }
  }
  {
    core::MutexLock lock(wake_mutex_);
    opened_ = true;
  }
  wake_.notify_all();
}

void TopicSearch::remember_file() const {
  struct stat info {};
  if (::stat(file_.c_str(), &info) == 0) {
    file_device_ = info.st_dev;
    file_inode_ = info.st_ino;
  } else {
    file_device_ = 0;
    file_inode_ = 0;
  }
}

bool TopicSearch::file_replaced() const {
  struct stat info {};
  if (::stat(file_.c_str(), &info) != 0) return true;
  return info.st_dev != file_device_ || info.st_ino != file_inode_;
}

void TopicSearch::on_error(const search::SearchError& error) const {
  auto log = core::log::get(kLogTarget);
  if (error.kind != search::SearchError::Kind::Corrupt && !unjournaled_) {
    SPDLOG_LOGGER_ERROR(log, "{}", error.message());
    return;
  }
  SPDLOG_LOGGER_WARN(log, "{}; it is made again", error.message());
  make_again();
}

// Empties the index by making its file again (which keeps its journal),
// and asks for a build.
void TopicSearch::make_again() const {
  unjournaled_ = false;
  if (auto reset = index_->reset(); !reset) {
    SPDLOG_LOGGER_ERROR(core::log::get(kLogTarget), "{}", reset.error().message());
  }
  remember_file();
  request_rebuild();
}

// The first pass of the service builds from the record index's first
// reading; a later one (the file made again) compares stamps.
void TopicSearch::reconcile() {
  if (following_) {
    compare_and_index();
  } else {
    first_build();
  }
}

namespace {

// What one stage of the first build hands to the next, in chunks. At most
// kQueued items wait at once: a stage that runs ahead waits for the next.
template <class Item>
class Handoff {
 public:
  static constexpr std::size_t kChunk = 256;
  static constexpr std::size_t kQueued = 16 * 1024;

  // False, and the items dropped, when the next stage stopped taking them.
  bool push(std::vector<Item> items) ZORV_EXCLUDES(mutex_) {
    core::MutexLock lock(mutex_);
    while (!abandoned_ && queued_ >= kQueued) changed_.wait(lock);
    if (abandoned_) return false;
    queued_ += items.size();
    chunks_.push_back(std::move(items));
    changed_.notify_all();
    return true;
  }

  // The next chunk, once there is one; nothing when the stage before
  // ended and everything was taken.
  std::optional<std::vector<Item>> pop() ZORV_EXCLUDES(mutex_) {
    core::MutexLock lock(mutex_);
    while (chunks_.empty() && !ended_) changed_.wait(lock);
    if (chunks_.empty()) return std::nullopt;
    std::vector<Item> items = std::move(chunks_.front());
    chunks_.pop_front();
    queued_ -= items.size();
    changed_.notify_all();
    return items;
  }

  // The stage before ended: pop() gives what is left, then nothing.
  void end() ZORV_EXCLUDES(mutex_) {
    core::MutexLock lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // The next stage stopped: what waits is dropped, and so is what comes.
  void abandon() ZORV_EXCLUDES(mutex_) {
    core::MutexLock lock(mutex_);
    abandoned_ = true;
    chunks_.clear();
    queued_ = 0;
    changed_.notify_all();
  }

 private:
  core::Mutex mutex_;
  core::CondVar changed_;
  std::deque<std::vector<Item>> chunks_ ZORV_GUARDED_BY(mutex_);
  std::size_t queued_ ZORV_GUARDED_BY(mutex_) = 0;
  bool ended_ ZORV_GUARDED_BY(mutex_) = false;
  bool abandoned_ ZORV_GUARDED_BY(mutex_) = false;
};

// Runs `what` when it goes out of scope.
template <class What>
struct AtExit {
  What what;
  ~AtExit() { what(); }
};
template <class What>
AtExit(What) -> AtExit<What>;

}  // namespace

// The texts come from the record index's first reading of every file
// (which the service needs anyway, and after which queries follow its
// news), so that each file is read once. Three threads overlap from the
// first file on: the reading hands each file to a making of its document,
// which hands the document to a writing, in transactions of kBatch
// topics. A topic whose stamp is what the index holds (a file kept from an
// earlier run) is not written again. Topics the record index had read
// before (a listing came first) are compared by stamp and read here;
// documents of topics that went are removed. A change made while this
// runs is a read of the record index after the position taken, so the
// first query takes it.
void TopicSearch::first_build() {
  std::unordered_map<std::string, std::string> stored;
  {
    core::MutexLock lock(mutex_);
    if (!index_) return;
    auto stamps = index_->stamps();
    if (!stamps) {
      on_error(stamps.error());
      return;
    }
    for (auto& stamp : *stamps) stored.emplace(std::move(stamp.sid), std::move(stamp.stamp));
    if (stored.empty()) {
      unjournaled_ = true;
      if (auto started = index_->start_unjournaled(); !started) on_error(started.error());
    }
  }
  done_ = 0;
  Root root;
  using File = std::pair<std::string, quarn::StampedText>;
  Handoff<File> files;
  Handoff<search::Document> documents;
  std::vector<std::string> gone;  // stored, and now unreadable
  std::future<void> writing = std::async(std::launch::async, [&] {
    // However the writing ends, the making no longer waits for it.
    const AtExit abandon{[&] { documents.abandon(); }};
    std::optional<std::vector<search::Document>> chunk;
    std::size_t at = 0;
    auto next = [&]() -> std::optional<search::Document> {
      while (!stop_) {
        if (!chunk || at == chunk->size()) {
          chunk = documents.pop();
          at = 0;
          if (!chunk) break;
          continue;
        }
        return std::move((*chunk)[at++]);
      }
      return std::nullopt;
    };
    // A transaction that wrote fewer than kBatch found the making ended.
    for (;;) {
      core::MutexLock lock(mutex_);
      if (!index_) return;
      auto written = index_->upsert_from(next, kBatch);
      if (!written) return on_error(written.error());
      done_ += *written;
      if (*written < kBatch) return;
    }
  });
  std::future<void> making = std::async(std::launch::async, [&] {
    // However the making ends, the writing takes what it made and the
    // reading no longer waits for it.
    const AtExit ended{[&] {
      files.abandon();
      documents.end();
    }};
    // Listed here, while the first files are being read.
    total_ = quarn::list_objects(topics_, false).sids.size();
    root.list_parts(data_dir_);
    while (auto chunk = files.pop()) {
      std::vector<search::Document> made;
      for (const auto& [sid, file] : *chunk) {
        if (stop_) return;
        auto document = document_of(sid, file, root);
        auto known = stored.find(sid);
        if (!document) {
          if (known != stored.end()) gone.push_back(sid);
        } else if (known != stored.end() && known->second == document->stamp) {
          ++done_;
        } else {
          made.push_back(std::move(*document));
        }
      }
      if (!made.empty() && !documents.push(std::move(made))) return;
    }
  });
  // Ends the reading for the making on every way out, before the futures
  // wait for it.
  const AtExit end_reading{[&] { files.end(); }};
  std::unordered_set<std::string> seen;
  std::vector<File> read;
  const auto changes = records_.changes_since(0, [&](std::string_view sid, quarn::StampedText&& file) {
    if (stop_) return;
    seen.emplace(sid);
    read.emplace_back(std::string(sid), std::move(file));
    if (read.size() == Handoff<File>::kChunk) files.push(std::exchange(read, {}));
  });
  files.push(std::move(read));
  files.end();
  making.get();
  writing.get();
  if (stop_) return;
  // The topics read before this reading: the news since the start names
  // them, unless it was cut; then every entry is compared.
  std::vector<std::string> stale;
  std::unordered_set<std::string_view> present;
  auto compare = [&](const std::string& sid) {
    if (seen.contains(sid)) return;
    present.insert(sid);
    auto known = stored.find(sid);
    if (known == stored.end() || stamp_now(sid, root) != known->second) stale.push_back(sid);
  };
  IndexedRecords held;
  if (changes.complete) {
    for (const std::string& sid : changes.changed) compare(sid);
  } else {
    held = records_.entries();
    for (const auto& entry : held) compare(entry->sid);
  }
  ReadBatch rest = read_batch(stale, root);
  rest.gone.insert(rest.gone.end(), gone.begin(), gone.end());
  for (const auto& [sid, stamp] : stored) {
    if (!seen.contains(sid) && !present.contains(sid)) rest.gone.push_back(sid);
  }
  core::MutexLock lock(mutex_);
  if (!index_) return;
  done_ += rest.documents.size() + rest.gone.size();
  write_batch(std::move(rest));
  cursor_ = changes.next;
  following_ = true;
}

void TopicSearch::compare_and_index() {
  std::vector<search::Stamp> stored;
  {
    core::MutexLock lock(mutex_);
    if (!index_) return;
    auto stamps = index_->stamps();
    if (!stamps) {
      on_error(stamps.error());
      return;
    }
    stored = std::move(*stamps);
  }
  quarn::Listing listing = quarn::list_objects(topics_, true);
  std::unordered_map<std::string_view, std::string_view> stored_by_sid;
  for (const auto& stamp : stored) stored_by_sid.emplace(stamp.sid, stamp.stamp);
  std::vector<std::string> stale;
  std::unordered_set<std::string_view> present;
  Root root;
  root.list_parts(data_dir_);
  for (std::size_t i = 0; i < listing.sids.size(); ++i) {
    if (stop_) return;
    const std::string& sid = listing.sids[i];
    present.insert(sid);
    auto found = stored_by_sid.find(sid);
    if (found != stored_by_sid.end() && stamp_now(sid, root, listing.stamps[i]) == found->second) continue;
    stale.push_back(sid);
  }
  std::vector<std::string> gone;
  for (const auto& stamp : stored) {
    if (!present.contains(stamp.sid)) gone.push_back(stamp.sid);
  }
  total_ = stale.size();
  done_ = 0;
  {
    core::MutexLock lock(mutex_);
    if (!index_) return;
    if (auto removed = index_->remove(gone); !removed) {
      on_error(removed.error());
      return;
    }
  }
  // Each batch is read from the files on a thread of its own while the one
  // before is written into the index, so that a first build costs about the
  // longer of the two, not their sum. The directories were listed before
  // the batches: a topic's parts made since are seen by its next change or
  // check. (`next` is declared after what its reading uses, so that an
  // early return waits for the read under way before they go.)
  auto read_from = [this, &stale, &root](std::size_t at) {
    return read_batch(std::span(stale).subspan(at, std::min(kBatch, stale.size() - at)), root);
  };
  std::future<ReadBatch> next;
  if (!stale.empty()) next = std::async(std::launch::async, read_from, 0);
  for (std::size_t at = 0; at < stale.size() && !stop_; at += kBatch) {
    ReadBatch batch = next.get();
    if (at + kBatch < stale.size()) next = std::async(std::launch::async, read_from, at + kBatch);
    core::MutexLock lock(mutex_);
    if (!index_) return;
    const std::size_t count = batch.documents.size() + batch.gone.size();
    write_batch(std::move(batch));
    done_ = at + count;
  }
}

// Takes the changes the record index saw since the last look, and the
// topics touched, into the index.
void TopicSearch::catch_up() const {
  // Until the first build has taken its place in the record index's news
  // (the index's first reading of every file), there is nothing to follow:
  // the hits are still checked against their files.
  if (!following_) return;
  auto changes = records_.changes_since(cursor_);
  cursor_ = changes.next;
  if (!changes.complete) request_rebuild();
  std::vector<std::string> sids = std::move(changes.changed);
  sids.insert(sids.end(), changes.gone.begin(), changes.gone.end());
  {
    core::MutexLock lock(touched_mutex_);
    sids.insert(sids.end(), touched_.begin(), touched_.end());
    touched_.clear();
  }
  if (!sids.empty()) reindex(sids);
}

std::vector<std::pair<std::string, std::string>> TopicSearch::reindex(const std::vector<std::string>& sids,
                                                                      Root* listed) const {
  Root own;
  return write_batch(read_batch(sids, listed != nullptr ? *listed : own));
}

TopicSearch::ReadBatch TopicSearch::read_batch(std::span<const std::string> sids, Root& root) const {
  ReadBatch batch;
  batch.documents.reserve(sids.size());
  for (const auto& sid : sids) {
    if (auto document = read_document(sid, root)) {
      batch.documents.push_back(std::move(*document));
    } else {
      batch.gone.push_back(sid);
    }
  }
  return batch;
}

std::vector<std::pair<std::string, std::string>> TopicSearch::write_batch(ReadBatch batch) const {
  if (!batch.documents.empty()) {
    if (auto upserted = index_->upsert(batch.documents); !upserted) {
      on_error(upserted.error());
      return {};
    }
  }
  if (!batch.gone.empty()) {
    if (auto removed = index_->remove(batch.gone); !removed) {
      on_error(removed.error());
      return {};
    }
  }
  std::vector<std::pair<std::string, std::string>> written;
  written.reserve(batch.documents.size());
  for (auto& document : batch.documents) written.emplace_back(std::move(document.sid), std::move(document.stamp));
  return written;
}

namespace {

// A topic's transforms or transcripts directory, opened once: its regular files with their stamps.
struct PartsDir {
  std::optional<core::UniqueFd> fd;
  std::vector<std::pair<std::string, struct stat>> files;
};

PartsDir open_parts(int root_fd, TopicDir kind, std::string_view sid) {
  PartsDir out;
  if (root_fd < 0) return out;
  auto dir = core::open_beneath(root_fd, topic_dir_relative(kind, sid), O_RDONLY | O_DIRECTORY);
  if (!dir) return out;
  out.files = regular_files(dir->get());
  out.fd = std::move(*dir);
  return out;
}

// "|<tag><name>:<stamp>" for each file; `settled` turns false for a file
// changed within the timestamp tick before read_at_ns (when given).
void add_parts_stamp(std::string& out, const PartsDir& dir, char tag, std::int64_t read_at_ns, bool& settled) {
  for (const auto& [name, info] : dir.files) {
    const quarn::FileStamp stamp = stamp_of(info);
    if (read_at_ns != 0 && !quarn::settled(stamp, read_at_ns)) settled = false;
    out += '|';
    out += tag;
    out += name;
    out += ':';
    out += stamp_text(stamp);
  }
}

}  // namespace

int TopicSearch::Root::get(const std::filesystem::path& data_dir) {
  if (!fd) {
    auto opened = core::open_root_dir(data_dir.native());
    if (opened) fd = std::move(*opened);
  }
  return fd ? fd->get() : -1;
}

void TopicSearch::Root::list_parts(const std::filesystem::path& data_dir) {
  with_parts.emplace();
  const int root = get(data_dir);
  if (root < 0) return;
  for (const char* kind : {"transforms", "transcripts"}) {
    auto dir = core::open_beneath(root, kind, O_RDONLY | O_DIRECTORY);
    if (!dir) continue;
    core::for_each_entry(dir->get(), [&](const dirent& entry) {
      if (entry.d_name[0] != '.') with_parts->insert(entry.d_name);
    });
  }
}

int TopicSearch::Root::parts_of(const std::filesystem::path& data_dir, std::string_view sid) {
  if (with_parts && !with_parts->contains(std::string(sid))) return -1;
  return get(data_dir);
}

std::optional<std::string> TopicSearch::stamp_now(std::string_view sid, Root& root,
                                                  std::optional<quarn::FileStamp> object) const {
  if (!object) object = quarn::stamp_object(topics_, sid);
  if (!object) return std::nullopt;
  bool settled = true;
  std::string stamp = stamp_text(*object);
  add_parts_stamp(stamp, open_parts(root.parts_of(data_dir_, sid), TopicDir::Transforms, sid), 't', 0, settled);
  add_parts_stamp(stamp, open_parts(root.parts_of(data_dir_, sid), TopicDir::Transcripts, sid), 's', 0, settled);
  return stamp;
}

// The topic as its files hold it now; nothing when its object is gone or
// unreadable.
std::optional<search::Document> TopicSearch::read_document(std::string_view sid, Root& root) const {
  auto file = quarn::read_stamped(topics_, sid);
  if (!file) return std::nullopt;
  return document_of(sid, *file, root);
}

// The topic from its object's text and the files of its parts. Each file's
// stamp is taken before its text is read, so a file changed meanwhile has a
// newer stamp than the one kept and is read again.
std::optional<search::Document> TopicSearch::document_of(std::string_view sid, const quarn::StampedText& file,
                                                         Root& root) const {
  auto topic = qtoml::from_qtoml<Topic>(file.text);
  if (!topic) return std::nullopt;
  const std::int64_t read_at = realtime_ns();
  const PartsDir transforms = open_parts(root.parts_of(data_dir_, sid), TopicDir::Transforms, sid);
  const PartsDir transcripts = open_parts(root.parts_of(data_dir_, sid), TopicDir::Transcripts, sid);
  bool settled = quarn::settled(file.stamp, file.read_at_ns);
  std::string parts;
  add_parts_stamp(parts, transforms, 't', read_at, settled);
  add_parts_stamp(parts, transcripts, 's', read_at, settled);
  search::Document document;
  document.sid = std::string(sid);
  document.name = std::move(topic->name);
  document.path = std::move(topic->parent_path);
  document.content = std::move(topic->content);
  if (transforms.fd) {
    for (const auto& transform : topic->transforms) {
      if (auto text = read_text(transforms.fd->get(), transform.filename)) {
        document.transforms.push_back({transform.style, std::move(*text)});
      }
    }
  }
  if (transcripts.fd) {
    for (const auto& [name, info] : transcripts.files) {
      if (!name.ends_with(".json")) continue;
      auto text = read_text(transcripts.fd->get(), name);
      if (!text) continue;
      auto value = nlohmann::json::parse(*text, nullptr, false);
      if (!value.is_object() || !value.contains("text") || !value["text"].is_string()) continue;
      document.transcripts.push_back({name.substr(0, name.size() - 5), value["text"].get<std::string>()});
    }
  }
  document.stamp = (settled ? "" : std::string(1, kUnsettled)) + stamp_text(file.stamp) + parts;
  return document;
}

std::expected<std::string, HandlerError> TopicSearch::search_json(std::string_view query, std::string_view folder,
                                                                  std::size_t limit) const {
  search::SearchOptions options;
  options.folder = std::string(folder);
  options.limit = std::min(limit, kMaxSearchLimit);
  options.mark_open = std::string(kMarkOpen);
  options.mark_close = std::string(kMarkClose);
  search::SearchResult result;
  {
    // The file is opened first (a quick check of it, a fraction of a second).
    core::MutexLock wait(wake_mutex_);
    while (!opened_ && !stopping_) wake_.wait(wait);
  }
  {
    core::MutexLock lock(mutex_);
    if (index_) {
      if (file_replaced()) {
        SPDLOG_LOGGER_WARN(core::log::get(kLogTarget), "search index {} was removed or replaced; it is made again",
                           file_.string());
        make_again();
      }
      catch_up();
      // Stamps this call wrote: a hit carrying one is as its files are now.
      std::unordered_map<std::string, std::string> fresh;
      Root root;
      for (int round = 1; round <= kRounds; ++round) {
        auto found = index_->search(query, options);
        if (!found) {
          if (found.error().kind == search::SearchError::Kind::Query) {
            return std::unexpected(HandlerError::invalid_input(found.error().message()));
          }
          on_error(found.error());
          return std::unexpected(HandlerError::internal("search failed: " + found.error().message()));
        }
        std::vector<std::string> stale;
        for (const auto& hit : found->hits) {
          if (auto known = fresh.find(hit.sid); known != fresh.end() && known->second == hit.stamp) continue;
          if (hit.stamp.empty() || hit.stamp.front() == kUnsettled || stamp_now(hit.sid, root) != hit.stamp) {
            stale.push_back(hit.sid);
          }
        }
        if (stale.empty() || round == kRounds) {
          std::erase_if(found->hits,
                        [&](const search::Hit& hit) { return std::ranges::find(stale, hit.sid) != stale.end(); });
          result = std::move(*found);
          break;
        }
        for (auto& [sid, stamp] : reindex(stale)) fresh[sid] = std::move(stamp);
      }
    } else {
      return std::unexpected(HandlerError::internal("the search index is unavailable (see the log)"));
    }
  }
  nlohmann::json hits = nlohmann::json::array();
  for (const auto& hit : result.hits) {
    nlohmann::json item = {{"field", search::field_name(hit.field)},
                           {"name", hit.name},
                           {"path", full_path(hit)},
                           {"score", hit.score},
                           {"sid", hit.sid},
                           {"snippet", hit.snippet}};
    if (!hit.key.empty()) item["key"] = hit.key;
    hits.push_back(std::move(item));
  }
  nlohmann::json answer = {{"hits", std::move(hits)}, {"substring", result.substring}};
  if (building_) {
    answer["indexing"] = {{"done", done_.load()}, {"total", total_.load()}};
  }
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zorv_voice::internal
