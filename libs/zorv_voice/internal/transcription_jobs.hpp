#pragma once
// Transcription jobs: recordings turned into text by the offline recogniser
// or by providers (the recording sent as it is, re-encoded or cut into
// pieces of at most upload_bytes) on workers of their own, never on the
// threads that serve calls. A job is
// started with the recording already opened (its descriptor), reports the
// fraction of the audio done, can be cancelled, and on success writes
// transcripts/<sid>/<recording>.json and, as asked, the topic's content.
// Finished jobs are kept a while (a bounded number) so their state can be
// asked for.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/transcription.hpp"
#include "core/mutex.hpp"
#include "core/unique_fd.hpp"
#include "quarn/store.hpp"
#include "speech/recogniser.hpp"
#include "zorv_voice/handler_error.hpp"
#include "zorv_voice/records.hpp"
#include "zorv_voice/upload_limit.hpp"

namespace zorv_voice::internal {

// What becomes of the topic's content when the transcript is ready.
enum class ContentMode {
  Fill,    // an empty content becomes the transcript; a non-empty one stays
  Append,  // the transcript goes after the content, a blank line between
  None,    // the content stays as it is
};

// The engine's name as jobs and transcripts carry it.
inline constexpr std::string_view kOfflineEngine = "pocketsphinx (small offline recogniser)";

struct TranscriptionLimits {
  // Workers, and so decoders (each holds its own model copy, about 91 MB).
  std::size_t workers = 2;
  // Jobs waiting or running at once; more are refused.
  std::size_t max_unfinished = 16;
  // Finished jobs kept for their status: at most this many, for this long.
  std::size_t max_finished = 64;
  std::chrono::seconds keep_finished{std::chrono::minutes(30)};
  speech::DecodeLimits decode;
  // The most a provider is sent in one request.
  std::size_t upload_bytes = provider_upload_limit();
};

struct JobRequest {
  std::string topic_sid;
  std::string filename;    // as the caller named it
  std::string found_name;  // the entry of audio/<sid> that was opened
  std::string recording;   // its base name: the transcript is <recording>.json
  std::string language;    // empty: the provider finds it
  ContentMode content_mode = ContentMode::Fill;
  core::UniqueFd file;  // the recording, opened without following a link
  // The providers asked in order; none: the offline recogniser.
  std::optional<ai::TranscriptionClient> providers;
};

class TranscriptionJobs {
 public:
  TranscriptionJobs(std::filesystem::path data_dir, const quarn::Store<Topic>& topics, TranscriptionLimits limits = {});
  TranscriptionJobs(const TranscriptionJobs&) = delete;
  TranscriptionJobs& operator=(const TranscriptionJobs&) = delete;
  // Cancels every job and joins the workers.
  ~TranscriptionJobs();

  // The job's status as JSON text (sorted member names): at once, or with
  // `wait` once the job has ended. While a caller waits, `hung_up` set
  // (nobody waits for the answer any more) cancels the job, and the wait
  // ends once it has stopped.
  std::expected<std::string, HandlerError> start(JobRequest request, bool wait = false,
                                                 const std::atomic<bool>* hung_up = nullptr) ZORV_EXCLUDES(mutex_);
  std::expected<std::string, HandlerError> status(std::string_view job_id) ZORV_EXCLUDES(mutex_);
  // Asks a running job to stop (a waiting one stops at once); a finished
  // job is left as it is.
  std::expected<std::string, HandlerError> cancel(std::string_view job_id) ZORV_EXCLUDES(mutex_);

  // Called with the topic's sid after each transcript is written (set once,
  // before the first job starts).
  void on_transcript_written(std::function<void(const std::string&)> hook) { written_hook_ = std::move(hook); }

  // Held while a recording or a topic's files are removed, and by a job
  // while it writes its transcript, so that the two never cross.
  core::Mutex& files_mutex() ZORV_RETURN_CAPABILITY(files_mutex_) { return files_mutex_; }
  // Called once recordings are gone: the unfinished jobs of the topic (of
  // the recording with that base name, or all of them) stop and fail with
  // `reason`, and write nothing.
  void recordings_removed(std::string_view topic_sid, std::optional<std::string_view> recording,
                          const std::string& reason) ZORV_REQUIRES(files_mutex_) ZORV_EXCLUDES(mutex_);

 private:
  struct Job;
  enum class State { Running, Done, Failed, Cancelled };

  // Blocks until the job ends; `lock` holds mutex_.
  void wait_for_end(core::MutexLock& lock, Job& job, const std::atomic<bool>* hung_up) ZORV_REQUIRES(mutex_);
  void work() ZORV_EXCLUDES(mutex_);
  void run(Job& job) ZORV_EXCLUDES(mutex_);
  // The transcript from the providers, piece by piece; the failure's text
  // otherwise.
  std::expected<speech::Transcript, std::string> ask_providers(Job& job);
  // Writes the transcript and the content; the failure's text otherwise.
  std::expected<std::string, std::string> finish(Job& job, const speech::Transcript& transcript)
      ZORV_EXCLUDES(files_mutex_, mutex_);
  void end(Job& job, State state, std::string error, std::string transcript_json) ZORV_EXCLUDES(mutex_);
  std::string status_json(const Job& job) const ZORV_REQUIRES(mutex_);
  void prune() ZORV_REQUIRES(mutex_);

  const std::filesystem::path data_dir_;
  const quarn::Store<Topic>& topics_;
  std::function<void(const std::string&)> written_hook_;
  const TranscriptionLimits limits_;
  speech::Recogniser recogniser_;

  core::Mutex files_mutex_;
  mutable core::Mutex mutex_;
  core::CondVar wake_;
  core::CondVar ended_;  // notified under mutex_ whenever a job ends
  bool stopping_ ZORV_GUARDED_BY(mutex_) = false;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_ ZORV_GUARDED_BY(mutex_);  // by id
  std::deque<std::shared_ptr<Job>> waiting_ ZORV_GUARDED_BY(mutex_);
  std::vector<std::jthread> workers_ ZORV_GUARDED_BY(mutex_);  // started with the first job
};

}  // namespace zorv_voice::internal
