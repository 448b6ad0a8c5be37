/*
 * Hooks into the file operations of the core library to fail or record those made below the data
 * directory. watch_file_calls() fills one process-wide Watch from the environment and installs
 * on_step(). For each step, on_step() drops calls without effect or outside the directory, then
 * takes the mutex, rereads the fault file, counts the call and appends the trace line. The value
 * it returns is the error to fail with, or 0 to let the call go ahead.
 */
#include "zorv_voice_server/test_hooks/file_faults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/file_ops.hpp"
#include "core/mutex.hpp"

namespace zorv_voice_server::test_hooks {
namespace {

using core::file_ops::Kind;
using core::file_ops::Step;

struct Watch {
  std::string data_dir;  // canonical, without a trailing slash
  std::string fault_file;
  std::string trace_file;

  core::Mutex mutex;
  // The fault file as last read.
  std::string fault_text ZORV_GUARDED_BY(mutex);
  // Counted from one; zero or less fails nothing.
  long fail_at ZORV_GUARDED_BY(mutex) = 0;
  int fail_errno ZORV_GUARDED_BY(mutex) = 0;
  long counted ZORV_GUARDED_BY(mutex) = 0;
};

// Never freed, since the hook may use it until the process ends.
Watch* watch = nullptr;

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Write: return "write";
    case Kind::Sync: return "sync";
    case Kind::SyncFs: return "syncfs";
    case Kind::Rename: return "rename";
    case Kind::Unlink: return "unlink";
    case Kind::MakeDir: break;
  }
  return "mkdir";
}

std::string read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[128];
  // At most 127 bytes are read, so a change further into the file goes unnoticed.
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Reads the fault file; a new text starts a new count.
void rearm(Watch& w) ZORV_REQUIRES(w.mutex) {
  if (w.fault_file.empty()) return;
  std::string text = read_small_file(w.fault_file);
  // An unchanged text keeps the count running. A file that is missing or unreadable reads as
  // empty, which disarms a fault set before.
  if (text == w.fault_text) return;
  w.fault_text = std::move(text);
  w.counted = 0;
  char* rest = nullptr;
  // For "3 ENOSPC" this gives 3 and leaves rest at the space; the loop below skips to the name.
  w.fail_at = std::strtol(w.fault_text.c_str(), &rest, 10);
  while (*rest == ' ') ++rest;
  const std::string error(rest, std::strcspn(rest, " \n"));
  w.fail_errno = error == "EIO" ? EIO : error == "ENOSPC" ? ENOSPC : std::atoi(error.c_str());
  // A missing or unknown error name ends up as EIO, because 0 would mean no failure.
  if (w.fail_errno == 0) w.fail_errno = EIO;
}

// The path of the descriptor, with `name` appended when given.
std::string path_of(int fd, const char* name) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  // readlink writes no terminator, so the string is built from the returned size.
  const ssize_t size = ::readlink(link, target, sizeof target - 1);
  std::string path = size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
  if (name != nullptr) path.append("/").append(name);
  return path;
}

// The path below the data directory ("." for itself), empty when outside.
std::string below_data(const Watch& w, const std::string& path) {
  if (path == w.data_dir) return ".";
  // The slash check keeps siblings out: with /srv/data, the path /srv/data2/x starts the same but
  // is not below it.
  if (path.size() > w.data_dir.size() && path.starts_with(w.data_dir) && path[w.data_dir.size()] == '/') {
    return path.substr(w.data_dir.size() + 1);
  }
  return {};
}

int on_step(const Step& step) {
  Watch& w = *watch;
  // Calls that fail by themselves change nothing: a directory that exists
  // is not made again, a name that is missing is not removed, nor a
  // directory by a removal of a file.
  struct stat info {};
  const bool exists = step.name != nullptr && ::fstatat(step.fd, step.name, &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (step.kind == Kind::MakeDir && exists) return 0;
  const bool removes_dir = (step.flags & AT_REMOVEDIR) != 0;
  if (step.kind == Kind::Unlink && (!exists || S_ISDIR(info.st_mode) != removes_dir)) return 0;
  const std::string relative = below_data(w, path_of(step.fd, step.name));
  if (relative.empty()) return 0;
  // Held to the end, so that trace lines from several threads appear in the order they were
  // counted.
  core::MutexLock lock(w.mutex);
  rearm(w);
  // Equality makes a fault strike once: with "2 EIO" the first call passes, the second fails, and
  // the third counts as 3 and passes.
  const bool fail = w.fail_at > 0 && ++w.counted == w.fail_at;
  if (!w.trace_file.empty()) {
    std::string line = std::string(kind_name(step.kind)) + " " + relative;
    // The new name is resolved against the same directory descriptor as the old one.
    if (step.new_name != nullptr) line += " " + below_data(w, path_of(step.fd, step.new_name));
    line += fail ? " failed\n" : "\n";
    const int fd = ::open(w.trace_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  return fail ? w.fail_errno : 0;
}

}  // namespace

void watch_file_calls() {
  const char* fault = std::getenv("ZORV_TEST_FILE_FAULT");
  const char* trace = std::getenv("ZORV_TEST_FILE_TRACE");
  const char* data = std::getenv("ZORV_VOICE_DATA");
  if ((fault == nullptr && trace == nullptr) || data == nullptr) return;
  std::error_code error;
  // The links under /proc/self/fd show resolved paths, so the prefix comparison needs this one
  // resolved too; the weak form accepts a directory that does not exist yet.
  std::string data_dir = std::filesystem::weakly_canonical(data, error).string();
  while (data_dir.size() > 1 && data_dir.ends_with('/')) data_dir.pop_back();
  // Must be set before the hook is installed, as on_step() dereferences it unchecked.
  watch = new Watch{.data_dir = std::move(data_dir),
                    .fault_file = fault != nullptr ? fault : "",
                    .trace_file = trace != nullptr ? trace : ""};
  core::file_ops::set_hook(&on_step);
}

}  // namespace zorv_voice_server::test_hooks
