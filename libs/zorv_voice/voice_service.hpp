#pragma once
// The voice operations on folders, topics and audio files, as the JSON-RPC
// dispatcher calls them. Arguments are the client's texts, unchanged; every
// failure is a HandlerError whose message() the client receives.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.hpp"
#include "quarn/store.hpp"
#include "zorv_voice/handler_error.hpp"
#include "zorv_voice/records.hpp"

namespace zorv_voice {

namespace internal {
class DeviceSync;
struct StoreIndexes;
class TopicSearch;
class TranscriptionJobs;
}  // namespace internal

// Holds references to the two stores, which must outlive it. Thread-safe as
// far as the stores are: it takes no lock of its own, so two calls on the
// same record interleave and the later save wins. Every method blocks on
// file I/O (transform_content also on the AI provider).
//
// Per-topic files live in audio/<sid>, transforms/<sid> and
// transcripts/<sid> under data_dir; a sid from a client names a directory
// only after it parsed as a sid. Transcriptions run on workers the service
// owns, cancelled and joined when it goes.
//
// With a `search_file`, the topics are searchable through a full-text index
// kept in that file (outside the data directory), built on a thread of the
// service's own at construction and followed from then on
// (internal/topic_search.hpp); without one, search() fails.
//
// With a `trash_dir`, the service is one device of a store shared through a
// file-sync engine (internal/device_sync.hpp): a thread of its own follows
// folder moves and removals made on other devices, adopts conflict copies
// (on the device with the lowest id) and puts a deleted topic's files back
// from the trash when the topic comes back; deleted topics' directories go
// to that trash.
class VoiceService {
 public:
  VoiceService(std::filesystem::path data_dir, const quarn::Store<Folder>& folders, const quarn::Store<Topic>& topics,
               std::optional<std::filesystem::path> search_file = std::nullopt,
               std::optional<std::filesystem::path> trash_dir = std::nullopt);
  VoiceService(const VoiceService&) = delete;
  VoiceService& operator=(const VoiceService&) = delete;
  ~VoiceService();

  // Every readable record in the store's listing order; unreadable ones are
  // left out.
  std::expected<std::vector<Topic>, HandlerError> list_all_topics() const;
  std::expected<std::vector<Folder>, HandlerError> list_all_folders() const;
  // The same lists as the JSON arrays clients receive (sorted member names),
  // built in one piece from the stores' indexes; files that did not change
  // since an earlier call are not read again.
  std::string list_all_topics_json() const;
  std::string list_all_folders_json() const;

  // Lookups for clients that name records by path or sid, each answered as
  // {"folders":[…],"missing_folders":[…],"topics":[…]} (records as the
  // lists give them, ordered by sid text). A path is a folder's full path
  // or a topic's parent path, "/" and name; nothing is found at "" (the root
  // is no record).
  //
  // get_by_path: the folders and topics at `path` (several when names
  // repeat); missing_folders holds `path` when no folder has it but records
  // are filed there or below. list_children: the folders and topics whose
  // parent path is `path` ("" for the top level); missing_folders the full
  // paths directly under `path` that records are filed at or below while no
  // folder there has that name. get_by_sid: the folder and the topic stored
  // under the sid, each if there is one. They cost what they find (and what
  // changed in the store since the last use), not a pass over the store.
  std::string get_by_path_json(std::string_view path) const;
  std::string list_children_json(std::string_view path) const;
  std::string get_by_sid_json(std::string_view sid) const;

  // Cleans the name; fails with "Topic already exists" / "Folder already
  // exists" when a record of the same kind has that name and exactly that
  // parent_path. create_topic also makes the topic's two directories (each
  // directory it creates is synced into its parent) before it saves the
  // topic; a failure there is Internal with the system's text, and no topic
  // is saved.
  std::expected<Topic, HandlerError> create_topic(std::string_view name, std::string_view parent_path) const;
  std::expected<Folder, HandlerError> create_folder(std::string_view name, std::string_view parent_path) const;

  // A folder's new full path is carried into the parent_path of every folder
  // and then every topic below it, each kind saved as a batch made durable
  // together (no transaction across records).
  std::expected<Topic, HandlerError> rename_topic(std::string_view topic_sid, std::string_view new_name) const;
  std::expected<Folder, HandlerError> rename_folder(std::string_view folder_sid, std::string_view new_name) const;
  std::expected<Topic, HandlerError> move_topic(std::string_view topic_sid, std::string_view dest_path) const;
  // Refuses a destination equal to or below the folder's own full path.
  std::expected<Folder, HandlerError> move_folder(std::string_view folder_sid, std::string_view dest_path) const;

  // Removes the topic's directories and then its object; true also for a
  // well-formed sid that names nothing. A failed removal is Internal with
  // the system's text and leaves the object (deleting again finishes the
  // work). The removals are made durable (one sync of each directory they
  // remove entries from) before it returns; a failed sync is Internal with
  // the system's text.
  std::expected<bool, HandlerError> delete_topic(std::string_view topic_sid) const;
  // Removes the folder's topics, its subfolders down to MAX_FOLDER_DEPTH - 1
  // levels (depth-first, nothing undone on failure) and the folder itself.
  // The removals are made durable together at the end (also after a
  // failure): one sync of each directory they remove entries from; a failed
  // sync after successful removals is Internal with the system's text.
  std::expected<bool, HandlerError> delete_folder(std::string_view folder_sid) const;

  // Removes the regular files of the topic's two directories (subdirectories
  // stay; each directory is synced), then clears content, audio_files and
  // transforms. A failed removal or sync is Internal with the system's text,
  // and the topic is then not saved.
  std::expected<Topic, HandlerError> reset_topic(std::string_view topic_sid) const;
  std::expected<Topic, HandlerError> save_content(std::string_view topic_sid, std::string_view content) const;
  std::expected<Topic, HandlerError> transform_content(std::string_view topic_sid, std::string_view style) const;
  // Writes `markdown` as the transform of `style` as transform_content does,
  // without a provider (an exported transform put back).
  std::expected<Topic, HandlerError> restore_transform(std::string_view topic_sid, std::string_view style,
                                                       std::string_view markdown) const;

  // The topic's audio directory, created (durably) if missing; a failure to
  // make it is Internal with the system's text.
  std::expected<std::string, HandlerError> get_audio_path(std::string_view topic_sid) const;
  // Records a client's audio file, replacing any record with the same base
  // name (".wav" and ".ogg" are interchangeable); looks at no file.
  std::expected<Topic, HandlerError> register_audio(std::string_view topic_sid, std::string_view filename,
                                                    std::string_view format, std::uint64_t size) const;
  // Removes one file (the name itself, else its .wav/.ogg sibling) from the
  // audio directory and every record of that base name. Only plain file
  // names are accepted. The removal is synced before the record is saved; a
  // failed sync is Internal with the system's text.
  std::expected<Topic, HandlerError> delete_audio(std::string_view topic_sid, std::string_view filename) const;

  // Starts transcribing a registered recording of the topic (found under
  // either extension, opened without following a link and checked to be
  // audio before the job starts). engine: "auto" (the default: the
  // configured providers in order, else offline), "offline", "groq",
  // "deepinfra", "openrouter" or "local"; language: "en" (the default)
  // offline, else absent (the provider finds it); content_mode: "fill" (the default: an empty
  // content becomes the transcript), "append" or "none". The job's status
  // as JSON text: job_id, topic_sid, filename, state, fraction, engine,
  // elapsed_seconds, and error or transcript once it ended. With `wait`
  // the call returns once the job has ended, and `hung_up` set meanwhile
  // (the caller went away) cancels the job.
  std::expected<std::string, HandlerError> transcribe_audio(std::string_view topic_sid, std::string_view filename,
                                                            std::optional<std::string_view> language,
                                                            std::optional<std::string_view> engine,
                                                            std::optional<std::string_view> content_mode,
                                                            bool wait = false,
                                                            const std::atomic<bool>* hung_up = nullptr) const;
  std::expected<std::string, HandlerError> transcription_status(std::string_view job_id) const;
  std::expected<std::string, HandlerError> cancel_transcription(std::string_view job_id) const;
  // transcripts/<sid>/<base name>.json as compact JSON text.
  std::expected<std::string, HandlerError> get_transcript(std::string_view topic_sid, std::string_view filename) const;

  // The topics matching `query` (words, "phrases", prefix*, -excluded, OR;
  // case and accents ignored), the best first, under `folder` when given,
  // at most `limit` (20 when not given, at most 1000), as JSON text:
  // {"hits":[{field,key?,name,path,score,sid,snippet}],"indexing"?:{done,total},"substring"}.
  // Each snippet marks its matches with « and ». Every hit is as the files
  // are at the call. A malformed query is InvalidInput naming the fault.
  std::expected<std::string, HandlerError> search(std::string_view query, std::optional<std::string_view> folder,
                                                  std::optional<std::uint64_t> limit) const;

  // The device's contributor id, the number of contributors, whether it
  // adopts conflict copies, and the conflict copies waiting, as JSON text:
  // {"adopts_conflict_copies","conflict_copies":[...],"contributor_id","num_contributors","shared"}.
  std::string device_status_json() const;

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  // A topic's directories and object, without reading it first; a malformed
  // sid is NotFound and touches nothing. Used by delete_topic and
  // delete_folder, which make the removals durable with sync_removals.
  std::expected<bool, HandlerError> remove_topic(std::string_view sid_text) const;

  // On a shared store, tells the device sync that a folder has `path` now
  // (when one has): a record was filed there.
  void note_filed_at(std::string_view path) const;

  // The steps of delete_folder once the folder was read.
  std::expected<bool, HandlerError> remove_folder(const Folder& folder, std::string_view folder_sid) const;
  // One sync of the topic store's directory (and the folder store's, with
  // `folders`) and of each parent of topic directories.
  std::expected<void, HandlerError> sync_removals(bool folders) const;

  // Removes the subfolders of `path` with their topics, depth-first; a
  // budget of 0 fails before anything is read.
  std::expected<void, HandlerError> delete_subtree(const std::string& path, std::uint32_t budget) const;
  // Removes every topic whose parent_path is exactly `path`.
  std::expected<void, HandlerError> remove_topics_in(const std::string& path) const;

  std::filesystem::path data_dir_;
  const quarn::Store<Folder>& folders_;
  const quarn::Store<Topic>& topics_;
  std::shared_ptr<const internal::StoreIndexes> indexes_;
  // Held by folder renames, moves and deletions and by the device sync's
  // passes, which rewrite records below a folder.
  mutable core::Mutex tree_mutex_;
  std::unique_ptr<internal::TopicSearch> search_;  // null without a search file
  // Last, so that its workers stop before anything they use goes.
  std::unique_ptr<internal::TranscriptionJobs> jobs_;
  std::unique_ptr<internal::DeviceSync> device_;  // null unless the store is shared
};

}  // namespace zorv_voice
