// write and edit: a topic's content replaced from a file, standard input or
// an editor.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/input_files.hpp"

// Handed to posix_spawn so that the editor runs with this process's environment.
extern char** environ;

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// A scratch file that goes away with its owner.
class ScratchFile {
 public:
  // mkstemps replaces the X's in path_ in place and creates the file; the 3 is the length of the
  // ".md" suffix it must leave alone. Later steps use the file by name, so the descriptor is
  // closed at once. An empty path_ means that creation failed, and the destructor then removes
  // nothing.
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zorvctl-XXXXXX.md";
    const int fd = ::mkstemps(path_.data(), 3);
    if (fd < 0) {
      path_.clear();
    } else {
      ::close(fd);
    }
  }
  // A copy would name the same file, and the first of the two to go would remove it under the
  // other.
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
  // The shell splits the editor's own words but takes the file as "$1", so spaces in its path do
  // no harm. With "vi -n" the script is: vi -n "$1". The second "sh" in argv fills $0.
  const std::string script = editor + " \"$1\"";
  const char* argv[] = {"sh", "-c", script.c_str(), "sh", file.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (int error = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ); error != 0) {
    return fail(Exit::Service, "cannot start the editor: " + core::errno_text(error));
  }
  int status = 0;
  // A signal can interrupt the wait while the editor still runs, so the wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Leaving the editor with a non-zero status, or its death by a signal, abandons the edit before
  // anything is sent.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(Exit::Service, "the editor (" + editor + ") failed; nothing saved");
  }
  return {};
}

std::string editor_command() {
  // VISUAL wins over EDITOR, and a variable set to nothing counts as unset.
  for (const char* name : {"VISUAL", "EDITOR"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return "vi";
}

}  // namespace

Result<void> write_command(const Context& ctx, const std::string& path, const std::string& input, bool allow_empty) {
  // The topic is resolved before any input is read, so a wrong path fails without waiting on
  // standard input.
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  const std::string content = TRY(read_input(ctx, input.empty() ? "-" : input));
  // Keeps a command that produced no output from wiping a topic through a pipe.
  if (content.empty() && !allow_empty) {
    return fail(Exit::Usage, "the input is empty; nothing written (--allow-empty empties the topic)");
  }
  json topic = TRY(ctx.client.call({voice("save_content"), {{"topic_sid", at.sid()}, {"content", content}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

Result<void> edit_command(const Context& ctx, const std::string& path) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  const std::string& before = at.topic->content;
  ScratchFile scratch;
  if (scratch.path().empty()) return fail(Exit::Service, "cannot make a scratch file: " + core::last_errno_text());
  TRY(write_file(scratch.path(), before));
  TRY(run_editor(editor_command(), scratch.path()));
  const std::string after = TRY(read_input(ctx, scratch.path()));
  // An unchanged text costs no save call; with --json a topic is still emitted.
  if (after == before) {
    if (!ctx.json) ctx.err << "unchanged; nothing saved\n";
    if (ctx.json) ctx.emit(*at.sent);
    return {};
  }
  json topic = TRY(ctx.client.call({voice("save_content"), {{"topic_sid", at.sid()}, {"content", after}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

}  // namespace zorvctl::internal
