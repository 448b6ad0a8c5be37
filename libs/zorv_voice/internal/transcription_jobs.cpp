/*
 * Takes each recording through a job that starts as Running and ends as Done, Failed or Cancelled.
 * start() queues the job, a worker takes it in work(), run() gets the text from the offline
 * recogniser or from ask_providers(), finish() writes the files and end() records the outcome.
 * Callers follow it through status_json(), whose fields are read under mutex_. Cancelling sets an
 * atomic flag; a job no worker has taken is ended by whoever cancels it, a taken one by its
 * worker. Where both locks are needed, files_mutex_ is taken before mutex_.
 */
#include "zorv_voice/internal/transcription_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <random>

#include "core/file_write.hpp"
#include "core/log/log.hpp"
#include "core/sys_error.hpp"
#include "speech/upload.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/internal/topic_dirs.hpp"

namespace zorv_voice::internal {

using Clock = std::chrono::steady_clock;

// Shared by jobs_, the waiting queue and the worker or waiting caller, so it outlives its removal
// from the map. The atomics are touched by the worker without the mutex. Once taken, the worker
// also reads `request` without it, so nobody else may change the request from then on.
struct TranscriptionJobs::Job {
  std::string id;
  JobRequest request;
  dev_t device = 0;  // of the recording opened, to tell it from a file put in its place
  ino_t inode = 0;
  Clock::time_point started = Clock::now();
  std::atomic<double> fraction{0};
  std::atomic<bool> cancel{false};
  // Guarded by the jobs' mutex:
  State state = State::Running;
  // Decides who may end the job: while false, any holder of the mutex can do it at once; once
  // true, only the worker does, as it is still reading the descriptor.
  bool taken = false;   // a worker runs it
  std::string removed;  // why it failed when its recording went
  std::string error;
  std::string transcript_json;  // when done
  std::string engine;           // as the status shows it
  // Meaningful only once the state is no longer Running; readers check the state first.
  Clock::time_point ended{};
};

namespace {

constexpr const char* kLogTarget = "zorv_voice::transcription";

// The names stand in the order of TranscriptionJobs::State and must change with it. The parameter
// is an int because that enum is private to the class.
std::string_view state_name(int state) {
  constexpr std::string_view kNames[] = {"running", "done", "failed", "cancelled"};
  return kNames[state];
}

// Three decimals, so times are shown to the millisecond: 1.23456 becomes 1235 / 1000 = 1.235.
double rounded(double value) { return std::round(value * 1000.0) / 1000.0; }

// Sixteen hex digits, padded with zeros, and the terminator fill the 17 bytes. The generator is
// shared by all callers and start() calls this before it takes the jobs' mutex, hence the lock of
// its own.
std::string new_job_id() {
  static core::Mutex mutex;
  static std::mt19937_64 generator ZORV_GUARDED_BY(mutex) = std::mt19937_64(std::random_device{}());
  const core::MutexLock lock(mutex);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

// A provider's text without the white space around it (whisper starts
// each segment with a space).
std::string trimmed(std::string_view text) {
  // For " Hello \n" the first kept character is at 1 and the last at 5, so 5 - 1 + 1 = 5
  // characters are copied.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// `name` added to a list shown as "A, B" unless it is there already.
void add_name(std::string& list, std::string_view name) {
  // Compares whole entries, so "A" is not taken as present in "AB, C".
  std::string_view rest = list;
  while (!rest.empty()) {
    // At the last entry `comma` is npos: substr(0, npos) then gives the entire rest, and the loop
    // ends after it.
    const std::size_t comma = rest.find(", ");
    if (rest.substr(0, comma) == name) return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  if (!list.empty()) list += ", ";
  list += name;
}

// The engine a job's status names before it ends: the first provider it asks.
std::string planned_engine(const JobRequest& request) {
  if (!request.providers) return std::string(kOfflineEngine);
  // front() on an empty list would be undefined; such a job shows an empty engine instead.
  if (request.providers->routes.empty()) return {};
  return std::string(ai::display_name(request.providers->routes.front().config.provider));
}

// The same shape serves both sources: the offline flag picks the engine's name, and an empty model
// is given as the recogniser's own. Times are rounded here, so the segments passed in keep their
// full precision.
nlohmann::json transcript_value(const speech::Transcript& transcript, bool offline) {
  nlohmann::json segments = nlohmann::json::array();
  for (const speech::Segment& segment : transcript.segments) {
    segments.push_back({{"end", rounded(segment.end)}, {"start", rounded(segment.start)}, {"text", segment.text}});
  }
  return {{"duration", rounded(transcript.duration_seconds)},
          {"engine", offline ? std::string(kOfflineEngine) : transcript.engine},
          {"language", transcript.language},
          {"model", transcript.model.empty() ? std::string(speech::Recogniser::kModelName) : transcript.model},
          {"segments", std::move(segments)},
          {"text", transcript.text}};
}

// Invalid UTF-8 in a file name or a provider's text becomes the replacement character; the
// library's default would throw. An indent of -1 gives one compact line.
std::string dump(const nlohmann::json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// No thread starts here; the first start() does that. The recogniser is allowed as many decoders
// as there are workers.
TranscriptionJobs::TranscriptionJobs(std::filesystem::path data_dir, const quarn::Store<Topic>& topics,
                                     TranscriptionLimits limits)
    : data_dir_(std::move(data_dir)),
      topics_(topics),
      limits_(limits),
      recogniser_(speech::RecogniserConfig{.max_decoders = limits.workers}) {}

TranscriptionJobs::~TranscriptionJobs() {
  {
    const core::MutexLock lock(mutex_);
    stopping_ = true;
    for (auto& [id, job] : jobs_) {
      job->cancel.store(true);
      // Workers leave as soon as they see stopping_ and do not empty the queue, so jobs still
      // waiting must be ended here. Taken ones are ended by their worker once it notices the flag.
      if (job->state == State::Running && !job->taken) {
        job->state = State::Cancelled;
        job->ended = Clock::now();
      }
    }
  }
  wake_.notify_all();
  ended_.notify_all();
  // Done after the mutex is released: a worker needs it in end() before it can return, and joining
  // under it would deadlock.
  workers_.clear();  // joins
}

std::expected<std::string, HandlerError> TranscriptionJobs::start(JobRequest request, bool wait,
                                                                  const std::atomic<bool>* hung_up) {
  struct stat info {};
  // The device and inode are taken from the open descriptor, not from a path, so they identify the
  // very file that will be read. finish() compares them with what the name leads to later.
  if (::fstat(request.file.get(), &info) != 0) return std::unexpected(HandlerError::internal(core::last_errno_text()));
  auto job = std::make_shared<Job>();
  job->id = new_job_id();
  job->request = std::move(request);
  job->device = info.st_dev;
  job->inode = info.st_ino;
  job->engine = planned_engine(job->request);

  core::MutexLock lock(mutex_);
  prune();
  std::size_t unfinished = 0;
  // Waiting and running jobs both count. With a limit of 16, the seventeenth is refused, and its
  // recording is closed as the unqueued job goes out of scope.
  for (const auto& [id, other] : jobs_) unfinished += other->state == State::Running ? 1 : 0;
  if (unfinished >= limits_.max_unfinished) {
    return std::unexpected(HandlerError::invalid_input("Too many transcriptions at once (" +
                                                       std::to_string(limits_.max_unfinished) + "); try again later"));
  }
  jobs_.emplace(job->id, job);
  waiting_.push_back(job);
  while (workers_.size() < limits_.workers) workers_.emplace_back([this] { work(); });
  wake_.notify_one();
  // The wait gives up the mutex while it sleeps, so another call may prune the ended job from
  // jobs_ meanwhile; the local shared_ptr keeps it valid for the status below.
  if (wait) wait_for_end(lock, *job, hung_up);
  return status_json(*job);
}

std::expected<std::string, HandlerError> TranscriptionJobs::status(std::string_view job_id) {
  const core::MutexLock lock(mutex_);
  // Pruning first makes a job past its keeping time not found, even if no other call came in
  // between.
  prune();
  auto found = jobs_.find(job_id);
  if (found == jobs_.end()) {
    return std::unexpected(HandlerError::not_found("Transcription job " + std::string(job_id) + " not found"));
  }
  return status_json(*found->second);
}

std::expected<std::string, HandlerError> TranscriptionJobs::cancel(std::string_view job_id) {
  const core::MutexLock lock(mutex_);
  auto found = jobs_.find(job_id);
  if (found == jobs_.end()) {
    return std::unexpected(HandlerError::not_found("Transcription job " + std::string(job_id) + " not found"));
  }
  Job& job = *found->second;
  if (job.state == State::Running) {
    // A taken job only gets the flag, so the status returned here can still say "running"; its
    // worker ends it later.
    job.cancel.store(true);
    // The job stays in waiting_; a worker that pops it sees the state and skips it.
    if (!job.taken) {
      job.state = State::Cancelled;
      job.ended = Clock::now();
      // Closes the recording now, not when the job is pruned, which may be much later.
      job.request.file.reset();
      ended_.notify_all();
    }
  }
  return status_json(job);
}

void TranscriptionJobs::wait_for_end(core::MutexLock& lock, Job& job, const std::atomic<bool>* hung_up) {
  // A hang-up sets a flag and signals nothing here: it is looked at a few
  // times a second.
  constexpr auto kLook = std::chrono::milliseconds(100);
  while (job.state == State::Running) {
    // The check of `cancel` makes the warning and the flag happen once, though the loop comes by
    // every 100 ms until the worker has stopped.
    if (hung_up != nullptr && hung_up->load() && !job.cancel.load()) {
      SPDLOG_LOGGER_WARN(core::log::get(kLogTarget), "Transcription {} of {}/{} cancelled: its caller hung up", job.id,
                         job.request.topic_sid, job.request.filename);
      job.cancel.store(true);
      if (!job.taken) {
        job.state = State::Cancelled;
        job.ended = Clock::now();
        job.request.file.reset();
        return;
      }
    }
    // ended_ is shared by all jobs, so a wake-up may concern another one; the loop looks at this
    // job's state again.
    ended_.wait_for(lock, kLook);
  }
}

// The caller holds files_mutex_, so no finish() is half way through its writing: one that comes
// later finds `removed` set and writes nothing. Without a recording, every unfinished job of the
// topic is hit.
void TranscriptionJobs::recordings_removed(std::string_view topic_sid, std::optional<std::string_view> recording,
                                           const std::string& reason) {
  const core::MutexLock lock(mutex_);
  for (auto& [id, job] : jobs_) {
    if (job->state != State::Running || job->request.topic_sid != topic_sid) continue;
    if (recording && job->request.recording != *recording) continue;
    // Kept apart from the cancel flag so that run() can tell a removal, which is a failure with
    // this reason, from a plain cancel.
    job->removed = reason;
    job->cancel.store(true);
    if (!job->taken) {
      job->state = State::Failed;
      job->error = reason;
      job->ended = Clock::now();
      job->request.file.reset();
    }
  }
  ended_.notify_all();
}

void TranscriptionJobs::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      core::MutexLock lock(mutex_);
      while (!stopping_ && waiting_.empty()) wake_.wait(lock);
      // Looked at before the queue, so stopping does not start the jobs still waiting.
      if (stopping_) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
      if (job->state != State::Running) continue;  // cancelled while it waited
      // Set under the same lock as the state check, so cancel() cannot end a job between the two
      // and close the file a worker is about to read.
      job->taken = true;
    }
    run(*job);
    bool idle = false;
    {
      const core::MutexLock lock(mutex_);
      idle = waiting_.empty();
    }
    // The model copies (about 91 MB each) are not kept while nothing waits.
    if (idle) recogniser_.release_idle();
  }
}

// Needs request.providers to be set. Sends the pieces in order and joins the answers into one
// transcript; the first piece that fails fails the whole job, and what was heard before it is
// dropped.
std::expected<speech::Transcript, std::string> TranscriptionJobs::ask_providers(Job& job) {
  const JobRequest& request = job.request;
  const speech::Control control{.cancel = &job.cancel};
  auto upload =
      speech::upload_pieces(request.file.get(), request.found_name, limits_.upload_bytes, limits_.decode, control);
  if (!upload) return std::unexpected(upload.error().message());
  speech::Transcript out;
  // Emptied so that the first language reported can fill it and add_name() starts from an empty
  // list.
  out.language.clear();
  out.engine.clear();
  out.duration_seconds = upload->duration_seconds;
  const std::size_t count = upload->pieces.size();
  for (std::size_t i = 0; i < count; ++i) {
    const speech::UploadPiece& piece = upload->pieces[i];
    // Several pieces of "note" are sent as "note-1", "note-2" and so on, each with its extension;
    // a single piece keeps the plain name.
    const std::string suffix = count > 1 ? "-" + std::to_string(i + 1) : "";
    const ai::AudioUpload sent{
        .data = piece.bytes,
        .filename = request.recording + suffix + "." + piece.extension,
        .content_type = piece.content_type,
        .format = piece.extension,
        .language = request.language.empty() ? std::nullopt : std::optional<std::string>(request.language)};
    auto result = request.providers->transcribe(sent, &job.cancel);
    if (!result) return std::unexpected(result.error().message());
    // A provider counts time from the start of its piece: for a piece at 600 s, a segment from 2.5
    // to 4 becomes 602.5 to 604.
    const double offset = piece.offset_seconds;
    // The piece's own length where it is known, else the provider's word.
    const double length = piece.duration_seconds > 0 ? piece.duration_seconds : result->duration_seconds.value_or(0);
    for (const ai::TranscriptSegment& segment : result->segments) {
      std::string text = trimmed(segment.text);
      if (text.empty()) continue;
      out.segments.push_back({.start = offset + segment.start, .end = offset + segment.end, .text = std::move(text)});
    }
    std::string text = trimmed(result->text);
    if (result->segments.empty() && !text.empty()) {
      // A provider that sent the text alone: one segment for the piece.
      out.segments.push_back({.start = offset, .end = offset + length, .text = text});
    }
    if (!text.empty()) out.text += (out.text.empty() ? "" : " ") + text;
    if (out.language.empty() && result->language) out.language = *result->language;
    add_name(out.engine, ai::display_name(result->provider));
    add_name(out.model, result->model);
    out.duration_seconds = std::max(out.duration_seconds, offset + length);
    {
      // status_json() may read the engine at this moment, and a string, unlike the fraction, is
      // not atomic.
      const core::MutexLock lock(mutex_);
      job.engine = out.engine;
    }
    // With four pieces this gives 0.25, 0.5 and 0.75. The last step is left to end(), as the files
    // are still to be written.
    if (i + 1 < count) job.fraction.store(static_cast<double>(i + 1) / static_cast<double>(count));
  }
  return out;
}

void TranscriptionJobs::run(Job& job) {
  std::expected<speech::Transcript, std::string> transcript;
  if (job.request.providers) {
    transcript = ask_providers(job);
  } else {
    const speech::Control control{.progress = [&job](double fraction) { job.fraction.store(fraction); },
                                  .cancel = &job.cancel};
    auto heard = recogniser_.transcribe(job.request.file.get(), job.request.found_name, limits_.decode, control);
    if (heard) {
      transcript = std::move(*heard);
    } else {
      transcript = std::unexpected(heard.error().message());
    }
  }
  if (!transcript) {
    std::string removed;
    {
      const core::MutexLock lock(mutex_);
      removed = job.removed;
    }
    // Asked before the cancel flag, because a removal sets both and must be shown as a failure
    // with its reason.
    if (!removed.empty()) return end(job, State::Failed, removed, {});
    if (job.cancel.load()) return end(job, State::Cancelled, {}, {});
    SPDLOG_LOGGER_WARN(core::log::get(kLogTarget), "Transcription of {} in topic {} failed: {}", job.request.filename,
                       job.request.topic_sid, transcript.error());
    return end(job, State::Failed, std::move(transcript.error()), {});
  }
  auto written = finish(job, *transcript);
  if (!written) return end(job, State::Failed, std::move(written.error()), {});
  end(job, State::Done, {}, std::move(*written));
}

// Returns the transcript as compact JSON. An empty error text means cancelled, which end() turns
// into that state.
std::expected<std::string, std::string> TranscriptionJobs::finish(Job& job, const speech::Transcript& transcript) {
  const JobRequest& request = job.request;
  // Held until the return, so that a removal cannot slip in between the checks below and the
  // writes.
  const core::MutexLock files(files_mutex_);
  {
    const core::MutexLock lock(mutex_);
    if (!job.removed.empty()) return std::unexpected(job.removed);
    // The last look at the flag: a cancel that comes after this does not stop the writing, and the
    // job ends as Done if that succeeds.
    if (job.cancel.load()) return std::unexpected(std::string());
  }
  // The recording must still be the file that was read: one deleted, or
  // replaced, meanwhile gets no transcript.
  const std::string gone = "Audio file " + request.filename + " was removed while it was transcribed";
  auto audio = open_topic_dir(data_dir_, TopicDir::Audio, request.topic_sid, false);
  if (!audio) return std::unexpected(gone);
  struct stat info {};
  // The job's descriptor is still open, so the inode number cannot have been given to a new file,
  // and equal numbers mean the same file. A link put at the name is compared as itself and does
  // not match.
  if (::fstatat(audio->get(), request.found_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      info.st_dev != job.device || info.st_ino != job.inode) {
    return std::unexpected(gone);
  }
  // Read now and not at the start, so that edits made to the topic during a long transcription are
  // kept.
  auto topic = read_record(topics_, request.topic_sid);
  if (!topic) return std::unexpected("Topic " + request.topic_sid + " not found");

  nlohmann::json value = transcript_value(transcript, !request.providers);
  // A language the caller asked for wins over the one reported.
  if (!request.language.empty()) value["language"] = request.language;
  auto dir = open_topic_dir(data_dir_, TopicDir::Transcripts, request.topic_sid, true);
  if (!dir) {
    if (dir.error() == ELOOP)
      return std::unexpected(topic_dir_relative(TopicDir::Transcripts, request.topic_sid) + " is a symbolic link");
    return std::unexpected(core::errno_text(dir.error()));
  }
  if (auto written = core::atomic_write(dir->get(), request.recording + ".json", dump(value, 2) + "\n"); !written) {
    return std::unexpected(written.error().message());
  }
  // Called with files_mutex_ held, so the hook must not take it. It runs before the content is
  // saved, and also when the content does not change.
  if (written_hook_) written_hook_(request.topic_sid);

  const std::string& text = transcript.text;
  bool changed = false;
  if (!text.empty()) {
    if (request.content_mode == ContentMode::Fill && topic->content.empty()) {
      topic->content = text;
      changed = true;
    } else if (request.content_mode == ContentMode::Append) {
      // "A" and "B" give "A\n\nB"; an empty content gets the text without leading blank lines.
      topic->content = topic->content.empty() ? text : topic->content + "\n\n" + text;
      changed = true;
    }
  }
  // The topic's record is left untouched when there is no text or the mode asks for no change.
  if (changed) {
    if (auto saved = save(topics_, *topic); !saved) return std::unexpected(saved.error().message());
  }
  return dump(value);
}

// The one way a taken job ends. State, error, transcript and time change under one lock, so a
// status shows either all of them or none.
void TranscriptionJobs::end(Job& job, State state, std::string error, std::string transcript_json) {
  const core::MutexLock lock(mutex_);
  // A job cancelled as it finished writing nothing is cancelled, not failed.
  if (state == State::Failed && error.empty()) state = State::Cancelled;
  job.state = state;
  job.error = std::move(error);
  job.transcript_json = std::move(transcript_json);
  job.ended = Clock::now();
  if (state == State::Done) job.fraction.store(1.0);
  // Until here the descriptor had to stay open, for the reading and for the inode check in
  // finish().
  job.request.file.reset();
  ended_.notify_all();
  if (state == State::Failed) {
    SPDLOG_LOGGER_WARN(core::log::get(kLogTarget), "Transcription {} of {}/{} failed: {}", job.id,
                       job.request.topic_sid, job.request.filename, job.error);
  }
}

std::string TranscriptionJobs::status_json(const Job& job) const {
  // The clock of an ended job stands still, so later calls report the same elapsed time.
  const auto until = job.state == State::Running ? Clock::now() : job.ended;
  const double elapsed = std::chrono::duration<double>(until - job.started).count();
  nlohmann::json value = {{"elapsed_seconds", rounded(elapsed)},
                          {"engine", job.engine},
                          {"filename", job.request.filename},
                          {"fraction", rounded(job.fraction.load())},
                          {"job_id", job.id},
                          {"state", std::string(state_name(static_cast<int>(job.state)))},
                          {"topic_sid", job.request.topic_sid}};
  if (!job.error.empty()) value["error"] = job.error;
  // Parsed again so that it is nested as an object and not as a quoted string.
  if (!job.transcript_json.empty()) value["transcript"] = nlohmann::json::parse(job.transcript_json);
  return dump(value);
}

// Two passes: finished jobs past their time go first, then the oldest above the permitted number.
// Running jobs are not touched.
void TranscriptionJobs::prune() {
  const auto now = Clock::now();
  std::vector<std::pair<Clock::time_point, std::string>> finished;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const Job& job = *it->second;
    if (job.state != State::Running && now - job.ended > limits_.keep_finished) {
      it = jobs_.erase(it);
      continue;
    }
    if (job.state != State::Running) finished.emplace_back(job.ended, job.id);
    ++it;
  }
  if (finished.size() <= limits_.max_finished) return;
  std::ranges::sort(finished);
  // Sorted by end time, the oldest come first: with 66 finished and 64 allowed, indexes 0 and 1
  // go. Adding to i avoids subtracting unsigned sizes.
  for (std::size_t i = 0; i + limits_.max_finished < finished.size(); ++i) jobs_.erase(finished[i].second);
}

}  // namespace zorv_voice::internal

namespace zorv_voice {

namespace {

// 25 MB, the most the providers take in one request.
std::atomic<std::size_t> upload_limit{25'000'000};

}  // namespace

// Read when a TranscriptionLimits is made, so a new value does not reach a TranscriptionJobs that
// already holds its limits.
std::size_t provider_upload_limit() { return upload_limit.load(); }
void set_provider_upload_limit(std::size_t bytes) { upload_limit.store(bytes); }

}  // namespace zorv_voice
