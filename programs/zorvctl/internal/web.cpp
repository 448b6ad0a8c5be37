// web: the web page's address with its token, from the companion itself
// (`zorv_voice_web --print-url`, which makes the token at first use), so
// that where the token lives is decided in one place.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"
#include "zorvctl/internal/commands.hpp"

extern char** environ;

namespace zorvctl::internal {
namespace {

namespace fs = std::filesystem;

// The companion beside this program (a build tree, /usr/bin), else the one
// on PATH.
std::string companion() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = self.parent_path() / "zorv_voice_web";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "zorv_voice_web";
}

// Runs `argv` (looked up on PATH) and waits for it; its standard output
// (at most 64 KiB) when `capture`, else it goes nowhere. The exit status,
// or -1 when it could not be started.
struct Ran {
  int status = -1;
  std::string out;
};

Ran run_program(std::vector<std::string> argv, bool capture) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  core::UniqueFd reader(pipe_fds[0]);
  core::UniqueFd writer(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (capture) {
    ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  writer.reset();
  if (spawned != 0) return {};
  Ran ran;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (ran.out.size() < (64 << 10)) ran.out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return ran;
}

}  // namespace

Result<void> web_command(const Context& ctx, bool open) {
  const std::string program = companion();
  Ran printed = run_program({program, "--print-url"}, true);
  if (printed.status < 0) return fail(Exit::Service, "cannot run " + program + " (is zorv_voice_web installed?)");
  while (!printed.out.empty() && printed.out.back() == '\n') printed.out.pop_back();
  if (printed.status != 0 || !printed.out.starts_with("http://")) {
    return fail(Exit::Service, program + " --print-url failed (its message is above)");
  }
  const std::string& url = printed.out;
  if (open) {
    const Ran opened = run_program({"xdg-open", url}, false);
    if (opened.status != 0) return fail(Exit::Service, "xdg-open could not open the page; open " + url);
  }
  if (ctx.json) return ctx.emit(nlohmann::json{{"url", url}}), Result<void>{};
  ctx.out << url << '\n';
  return {};
}

}  // namespace zorvctl::internal
