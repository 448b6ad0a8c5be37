#pragma once
// The full-text search of the topics: a search::SearchIndex in one file
// outside the data directory, a cache of the files and never a second
// truth, kept up to date by the service.
//
// - At start a thread of its own opens the file (one that is damaged or of
//   another layout is made again, with a warning in the log) and builds it
//   from the record index's first reading of every file (its first use
//   costs that anyway): each file is read once, and a topic whose stamp is
//   what the file holds is not written again; each file read is handed to
//   a second thread, which makes its document and hands it to a third,
//   which writes it, while the reading goes on. Queries meanwhile search
//   what is there and say how far it got; from the end of that reading on
//   they follow the record index's news. The threads are joined when the
//   search goes. A file made again while the service runs is built by
//   comparing every document's stamp with a listing of the files.
// - Every query first takes what the topic store's record index learnt
//   since the last look (the service's own writes and everyone else's),
//   plus the topics whose transcripts the service wrote, and re-indexes
//   those topics. A folder rename rewrites every topic below it, so each of
//   them comes back this way with its new path. A transform or transcript
//   file edited by someone else, with no change of the object, is seen by
//   the check of a hit below and by the comparison at the next start.
// - Every hit is checked against its files before it is answered: a stamp
//   (device, inode, size, mtime and ctime of the object file and of each
//   file of transforms/<sid> and transcripts/<sid>) that differs, or one
//   read within the timestamp tick of its last change, has the topic read
//   and indexed again and the query run again; a topic whose file went is
//   taken out. So a query never answers with a topic as it no longer is.
// - The index file deleted or replaced while the service runs (its device
//   and inode at the path differ from the file opened) is made again and
//   built again in the background.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/mutex.hpp"
#include "core/unique_fd.hpp"
#include "quarn/object_dir.hpp"
#include "quarn/record_index.hpp"
#include "search/search_index.hpp"
#include "zorv_voice/handler_error.hpp"
#include "zorv_voice/internal/record_index.hpp"

namespace zorv_voice::internal {

// The marks around a match in a snippet.
inline constexpr std::string_view kMarkOpen = "\u00ab";   // «
inline constexpr std::string_view kMarkClose = "\u00bb";  // »

// Hits per query when the client names no limit, and the most it may ask for.
inline constexpr std::size_t kDefaultSearchLimit = 20;
inline constexpr std::size_t kMaxSearchLimit = 1000;

class TopicSearch {
 public:
  // `topics` is the topic store's directory, `records` its record index;
  // both must outlive this. Starts the thread that opens and builds `file`.
  TopicSearch(std::filesystem::path data_dir, quarn::ObjectDir topics, const RecordIndex& records,
              std::filesystem::path file);
  TopicSearch(const TopicSearch&) = delete;
  TopicSearch& operator=(const TopicSearch&) = delete;
  // Stops the build between two batches and joins its thread.
  ~TopicSearch();

  // {"hits":[{"field","key"?,"name","path","score","sid","snippet"}],
  // "indexing"?:{"done","total"},"substring"} as compact JSON text with
  // sorted member names; a malformed query is InvalidInput with the
  // parser's fixed text.
  std::expected<std::string, HandlerError> search_json(std::string_view query, std::string_view folder,
                                                       std::size_t limit) const;

  // The topic's transcripts changed: it is indexed again before the next query.
  void touch(const std::string& sid) const;

 private:
  void run();
  void open_index();
  void reconcile();
  void first_build();
  void finish_unjournaled() ZORV_EXCLUDES(mutex_);
  void compare_and_index();
  void request_rebuild() const ZORV_EXCLUDES(wake_mutex_);
  bool file_replaced() const ZORV_REQUIRES(mutex_);
  void remember_file() const ZORV_REQUIRES(mutex_);
  void catch_up() const ZORV_REQUIRES(mutex_) ZORV_EXCLUDES(touched_mutex_);
  // Reads the topics again and writes them (or removes those gone); gives
  // the stamps written, by sid.
  struct Root;
  std::vector<std::pair<std::string, std::string>> reindex(const std::vector<std::string>& sids,
                                                           Root* listed = nullptr) const ZORV_REQUIRES(mutex_);
  // Topics read from their files: the documents to write and the sids gone.
  struct ReadBatch {
    std::vector<search::Document> documents;
    std::vector<std::string> gone;
  };
  // Touches no member but the files: may run beside a write.
  ReadBatch read_batch(std::span<const std::string> sids, Root& root) const;
  // Writes the batch; gives the stamps written, by sid.
  std::vector<std::pair<std::string, std::string>> write_batch(ReadBatch batch) const ZORV_REQUIRES(mutex_);
  void on_error(const search::SearchError& error) const ZORV_REQUIRES(mutex_);
  void make_again() const ZORV_REQUIRES(mutex_);

  // The data directory, opened on first need and kept for one pass; with
  // list_parts(), also which sids have a transforms or transcripts
  // directory, so that the others' are not looked for one by one.
  struct Root {
    std::optional<core::UniqueFd> fd;
    std::optional<std::unordered_set<std::string>> with_parts;
    int get(const std::filesystem::path& data_dir);
    void list_parts(const std::filesystem::path& data_dir);
    // The root's descriptor, or -1 when the sid has no parts directory.
    int parts_of(const std::filesystem::path& data_dir, std::string_view sid);
  };
  // The stamp of the topic's files now (the object's from `object` when given).
  std::optional<std::string> stamp_now(std::string_view sid, Root& root,
                                       std::optional<quarn::FileStamp> object = std::nullopt) const;
  std::optional<search::Document> read_document(std::string_view sid, Root& root) const;
  std::optional<search::Document> document_of(std::string_view sid, const quarn::StampedText& file, Root& root) const;

  const std::filesystem::path data_dir_;
  const quarn::ObjectDir topics_;
  const RecordIndex& records_;
  const std::filesystem::path file_;

  // The keeper of the index: one caller at a time reads files into it.
  mutable core::Mutex mutex_;
  mutable std::optional<search::SearchIndex> index_ ZORV_GUARDED_BY(mutex_);
  mutable std::uint64_t cursor_ ZORV_GUARDED_BY(mutex_) = 0;  // of records_.changes_since
  // The first build writes into the empty index without a journal; any
  // failed write meanwhile makes the file again.
  mutable bool unjournaled_ ZORV_GUARDED_BY(mutex_) = false;
  mutable std::atomic<bool> following_{false};  // cursor_ is set: queries take the news
  // The file opened.
  mutable dev_t file_device_ ZORV_GUARDED_BY(mutex_) = 0;
  mutable ino_t file_inode_ ZORV_GUARDED_BY(mutex_) = 0;

  mutable core::Mutex touched_mutex_;
  mutable std::set<std::string> touched_ ZORV_GUARDED_BY(touched_mutex_);

  mutable std::atomic<bool> building_{true};
  mutable std::atomic<std::size_t> done_{0};
  mutable std::atomic<std::size_t> total_{0};

  mutable core::Mutex wake_mutex_;
  mutable core::CondVar wake_;
  mutable bool rebuild_ ZORV_GUARDED_BY(wake_mutex_) = true;
  bool opened_ ZORV_GUARDED_BY(wake_mutex_) = false;  // open_index() has run
  bool stopping_ ZORV_GUARDED_BY(wake_mutex_) = false;
  std::atomic<bool> stop_{false};
  // Last, so that it stops before anything it uses goes.
  std::thread thread_;
};

}  // namespace zorv_voice::internal
