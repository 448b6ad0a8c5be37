// edit and transform: the commands that wait on a person or on the provider.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/support.hpp"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the editor inherits
// the whole environment.
extern char** environ;

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// A scratch file that goes away with its owner.
class ScratchFile {
 public:
  // On failure the path stays empty and errno tells why, so the owner has to check path() before
  // using it.
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zorvctl-XXXXXX.md";
    // The 3 is the length of ".md", the suffix kept behind the pattern. The call writes the chosen
    // letters over the XXXXXX in path_ itself, and it creates the file, so the name is already
    // taken when it returns.
    const int fd = ::mkstemps(path_.data(), 3);
    if (fd < 0) {
      path_.clear();
    } else {
      ::close(fd);
    }
  }
  // A copy would hold the same path, and whichever of the two went first would remove the file
  // under the other.
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `editor` (a shell command line, as $EDITOR is) on `file` and waits.
Result<void> run_editor(const std::string& editor, const std::string& file) {
  // The shell parses the editor, so a value with arguments such as "vi -R" works. The file is
  // passed as $1 instead of being pasted in, so spaces or quotes in its path have no effect; the
  // second "sh" in argv fills $0.
  const std::string script = editor + " \"$1\"";
  const char* argv[] = {"sh", "-c", script.c_str(), "sh", file.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number and does not report through errno.
  if (int error = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ); error != 0) {
    return fail(Exit::Service, "cannot start the editor: " + core::errno_text(error));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An editor ended by a signal counts as failed too. A command that does not exist also shows up
  // here, as the shell's exit status 127, because the shell itself starts without trouble.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(Exit::Service, "the editor (" + editor + ") failed; nothing saved");
  }
  return {};
}

// VISUAL wins over EDITOR, and a variable set to an empty text counts as unset.
std::string editor_command() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return "vi";
}

// Draws "⠋ transforming PATH (summary) 3.2 s" over and over on err.
void draw_spinner(const Context& ctx, const std::string& what, std::chrono::milliseconds elapsed) {
  static constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(elapsed.count()) / 1000.0);
  // Returns to the start of the line and clears it before drawing. The frame changes every 100 ms
  // and repeats after ten: at 3240 ms, 32 % 10 picks index 2 and the time reads "3.2 s".
  ctx.err << "\r\x1b[K" << kFrames[(elapsed.count() / 100) % 10] << ' ' << what << ' ' << seconds << std::flush;
}

// What to do when the service has no key for any provider of the model.
constexpr std::string_view kKeyHint =
    "\nhint: the service has no key for a provider of this model. Give it one in its environment "
    "(OPENROUTER_API_KEY, SAMBANOVA_API_KEY, GROQ_API_KEY or DEEPINFRA_API_KEY) or as the credential file "
    "$CREDENTIALS_DIRECTORY/<VARIABLE> (LoadCredential=<VARIABLE>:<key file> in its unit), then restart it";

// Longer than the service's worst case: three attempts on every provider.
constexpr std::chrono::minutes kTransformLimit{15};

}  // namespace

// Every failure up to the comparison returns before the service is asked to save, so the topic
// stays as it was; the scratch file goes on each way out.
Result<void> edit_command(const Context& ctx, const std::string& path) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  const std::string before = at.record->value("content", "");
  ScratchFile scratch;
  if (scratch.path().empty()) return fail(Exit::Service, "cannot make a scratch file: " + core::last_errno_text());
  TRY(write_file(scratch.path(), before));
  TRY(run_editor(editor_command(), scratch.path()));
  const std::string after = TRY(read_input(ctx, scratch.path()));
  // Saves a call when nothing changed; a JSON caller still gets a topic, the one looked up at the
  // start.
  if (after == before) {
    if (!ctx.json) ctx.err << "unchanged; nothing saved\n";
    if (ctx.json) ctx.emit(*at.record);
    return {};
  }
  json topic = TRY(ctx.client.call({voice("save_content"), {{"topic_sid", at.sid()}, {"content", after}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

Result<void> transform_command(const Context& ctx, const std::string& path, const std::string& style, bool quiet) {
  // The list comes from the service, and an unknown style is refused before the topic is looked up
  // or the long call is made.
  const std::vector<std::string> styles = TRY(transform_styles(ctx));
  if (std::find(styles.begin(), styles.end(), style) == styles.end()) {
    std::string list;
    for (const std::string& s : styles) list += (list.empty() ? "" : ", ") + s;
    return fail(Exit::Usage, "unknown style " + style + " (one of: " + list + ")");
  }
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  WaitOptions wait{kTransformLimit, {}};
  const std::string what = "transforming " + at.path + " (" + style + ")";
  // Set on a terminal only, so redirected error output gets no control codes. The callback refers
  // to locals of this function, which outlive the call that uses it.
  if (ctx.stderr_tty) wait.on_tick = [&](std::chrono::milliseconds elapsed) { draw_spinner(ctx, what, elapsed); };
  auto topic = ctx.client.call({voice("transform_content"), {{"topic_sid", at.sid()}, {"style", style}}}, wait);
  // Clears the spinner's line on success and failure alike, before anything else is printed.
  if (ctx.stderr_tty) ctx.err << "\r\x1b[K" << std::flush;
  if (!topic) {
    Error error = topic.error();
    // Recognized by the wording of the service's message; if that wording changes, the error is
    // still returned but without the hint.
    if (error.detail.find("not available on any configured provider") != std::string::npos) error.detail += kKeyHint;
    return std::unexpected(std::move(error));
  }
  const json transforms = topic->value("transforms", json::array());
  auto entry =
      std::find_if(transforms.begin(), transforms.end(), [&](const json& t) { return t.value("style", "") == style; });
  if (entry == transforms.end()) return fail(Exit::Service, "the service recorded no " + style + " transform");
  std::string markdown;
  // The text is fetched only if it will be shown; JSON output contains it even when quiet is set.
  if (!quiet || ctx.json) {
    const auto data = TRY(data_dir(ctx, at.sid()));
    markdown = TRY(transform_text(ctx, data, at.sid(), *entry));
  }
  if (ctx.json) {
    ctx.emit(json{{"style", style}, {"markdown", markdown}, {"topic", *topic}});
  } else if (!quiet) {
    ctx.out << markdown;
    if (!markdown.ends_with('\n')) ctx.out << '\n';
  }
  return {};
}

}  // namespace zorvctl::internal
