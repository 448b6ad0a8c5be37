// transcribe, and the job-following that audio add --transcribe shares.
//
// The service runs a transcription as a job: transcribe_audio starts it and
// answers at once, transcription_status tells how far it is. The job is
// followed by asking for its status a few times a second; SIGINT and SIGTERM
// are caught meanwhile, so that an interrupt cancels the job on the service
// instead of leaving it to run on with nobody waiting for it.

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/transcribe.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

// SIGINT and SIGTERM set a flag while it lives (without SA_RESTART, so a
// wait in poll(2) ends at once); the previous handlers come back after.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
  }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;
  ~InterruptCatcher() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  bool caught() const { return interrupted != 0; }
  // Waits `ms`, or less when a signal comes.
  void pause(int ms) const {
    if (!caught()) ::poll(nullptr, 0, ms);
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// How often the status is asked for: often enough for a smooth bar on a
// terminal, less often when nobody watches.
constexpr int kTerminalPollMs = 200;
constexpr int kQuietPollMs = 500;

// "██████░░░░░░  42%  <engine>  12.3 s" over and over on err.
void draw_progress(const Context& ctx, const json& status) {
  constexpr int kWidth = 20;
  const double fraction = std::clamp(status.value("fraction", 0.0), 0.0, 1.0);
  const int filled = static_cast<int>(std::floor(fraction * kWidth));
  std::string bar;
  for (int i = 0; i < kWidth; ++i) bar += i < filled ? "█" : "░";
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, " %3d%%", static_cast<int>(std::floor(fraction * 100.0)));
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f s", status.value("elapsed_seconds", 0.0));
  ctx.err << "\r\x1b[K" << bar << numbers << "  " << status.value("engine", "") << "  " << elapsed << std::flush;
}

void clear_line(const Context& ctx) {
  if (ctx.stderr_tty) ctx.err << "\r\x1b[K" << std::flush;
}

// Cancels the job after an interrupt; always Exit::Interrupted.
Error interrupted_job(const Context& ctx, const std::string& id) {
  clear_line(ctx);
  auto cancelled = ctx.client.call({voice("cancel_transcription"), {{"job_id", id}}});
  if (!cancelled) {
    return {Exit::Interrupted,
            "interrupted; the transcription job " + id + " could not be cancelled: " + cancelled.error().message()};
  }
  if (cancelled->value("state", "") == "done") {
    return {Exit::Interrupted, "interrupted; the transcription job " + id + " had finished already"};
  }
  return {Exit::Interrupted, "interrupted; the transcription job " + id + " is cancelled"};
}

}  // namespace

Result<std::string> recording_of(const Entry& topic, const std::string& given) {
  if (!given.empty()) return given;
  const std::vector<AudioEntry>& files = topic.topic->audio_files;
  if (files.empty()) {
    return fail(Exit::Usage,
                topic.path + " has no recordings (add one with: zorvctl audio add " + topic.path + " FILE)");
  }
  if (files.size() > 1) {
    std::string names;
    for (const AudioEntry& f : files) names += (names.empty() ? "" : ", ") + f.filename;
    return fail(Exit::Usage, topic.path + " has " + std::to_string(files.size()) + " recordings; name one: " + names);
  }
  return files.front().filename;
}

Result<json> transcribe_recording(const Context& ctx, const Entry& topic, const std::string& filename,
                                  const TranscribeOptions& options) {
  json params = {{"topic_sid", topic.sid()}, {"filename", filename}};
  if (!options.engine.empty()) params["engine"] = options.engine;
  if (!options.language.empty()) params["language"] = options.language;
  if (!options.content_mode.empty()) params["content_mode"] = options.content_mode;
  // Caught before the job starts, so that no interrupt leaves it running.
  const InterruptCatcher catcher;
  json status = TRY(ctx.client.call({voice("transcribe_audio"), params}));
  const std::string id = status.value("job_id", "");
  if (id.empty()) return fail(Exit::Service, "the service started no transcription job");
  while (status.value("state", "") == "running") {
    if (catcher.caught()) return std::unexpected(interrupted_job(ctx, id));
    if (ctx.stderr_tty) draw_progress(ctx, status);
    catcher.pause(ctx.stderr_tty ? kTerminalPollMs : kQuietPollMs);
    if (catcher.caught()) return std::unexpected(interrupted_job(ctx, id));
    auto next = ctx.client.call({voice("transcription_status"), {{"job_id", id}}});
    if (!next) {
      clear_line(ctx);
      return std::unexpected(std::move(next).error());
    }
    status = std::move(*next);
  }
  clear_line(ctx);
  const std::string state = status.value("state", "");
  if (state == "done") return status;
  const std::string what = "the transcription of " + topic.path + " " + filename;
  if (state == "cancelled") return fail(Exit::Service, what + " was cancelled (job " + id + ")");
  return fail(Exit::Service, what + " failed: " + status.value("error", "no reason given"));
}

void print_transcript(const Context& ctx, const std::string& filename, const json& status) {
  if (ctx.json) return ctx.emit(status);
  const std::string text = status.value("transcript", json::object()).value("text", "");
  if (text.empty()) {
    ctx.err << "zorvctl: no speech was heard in " << filename << '\n';
    return;
  }
  ctx.out << text;
  if (!text.ends_with('\n')) ctx.out << '\n';
}

Result<void> transcribe_command(const Context& ctx, const std::string& path, const std::string& recording,
                                const TranscribeOptions& options) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  const std::string filename = TRY(recording_of(at, recording));
  const json status = TRY(transcribe_recording(ctx, at, filename, options));
  print_transcript(ctx, filename, status);
  return {};
}

}  // namespace zorvctl::internal
