/*
 * Resolves a provider key from a variable's value or, failing that, a file in the credentials
 * directory. For a file, the path is checked with lstat, then answered from the kept map if its
 * stamp is unchanged, and otherwise opened, checked again and read. The mutex guards the map but
 * is not held during file access, so two threads may both read a changed file, and the later store
 * stands.
 */
#include "ai/internal/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/file_stamp.hpp"
#include "core/mutex.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"

namespace ai::internal {
namespace {

// Counted before the open, so a failed open counts too; atomic because it is raised outside
// kept_mutex.
std::atomic<std::size_t> file_reads{0};

// What a credential file gave, per path, with the identity it had.
struct Kept {
  core::FileStamp identity;
  KeyLookup lookup;
};
core::Mutex kept_mutex;
// Entries are not erased when a file goes away; the lstat in credential_file fails first, so a
// stale entry gives no answer.
std::map<std::string, Kept, std::less<>> kept ZORV_GUARDED_BY(kept_mutex);

KeyLookup refused(const std::string& path, std::string_view why) {
  return {std::nullopt, path + " " + std::string(why)};
}

// Why a file with these details is not a key file, or nothing.
std::optional<std::string_view> unfit(const struct stat& info) {
  // Tested before S_ISREG, which a link also fails, so that the reason is the more exact one.
  if (S_ISLNK(info.st_mode)) return "is a symbolic link";
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if (static_cast<std::uint64_t>(info.st_size) > kMaxKeyFile) return "is larger than 64 KiB";
  return std::nullopt;
}

// Opens and reads the file without blocking; fills `identity` with what
// the open file is.
KeyLookup read_key_file(const std::string& path, core::FileStamp& identity) {
  ++file_reads;
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // The file may vanish between the lstat and this open; that counts as no credential, not as a
    // refusal.
    if (errno == ENOENT) return {};
    return refused(path,
                   errno == ELOOP ? "is a symbolic link" : std::string("cannot be read: ") + core::errno_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return refused(path, std::string("cannot be read: ") + core::errno_text(errno));
  // Taken from the open descriptor, so the stamp belongs to the bytes read even if the path was
  // replaced after the lstat. It is set before the checks so that a refusal is kept with its stamp
  // as well.
  identity = core::stamp_of(info);
  if (auto why = unfit(info)) return refused(path, *why);
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(path, std::string("cannot be read: ") + core::errno_text(errno));
    // Grown since the fstat: still bounded.
    if (content.size() + static_cast<std::size_t>(n) > kMaxKeyFile) return refused(path, "is larger than 64 KiB");
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (content.ends_with('\n')) content.pop_back();
  return {std::move(content), {}};
}

// The credential file's key, read again only when the file changed.
KeyLookup credential_file(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return refused(path, std::string("cannot be read: ") + core::errno_text(errno));
  }
  // Nothing that is not a regular file is ever opened.
  if (auto why = unfit(info)) return refused(path, *why);
  {
    core::MutexLock lock(kept_mutex);
    auto found = kept.find(path);
    if (found != kept.end() && found->second.identity == core::stamp_of(info)) return found->second.lookup;
  }
  core::FileStamp identity;
  KeyLookup lookup = read_key_file(path, identity);
  core::MutexLock lock(kept_mutex);
  kept[path] = Kept{identity, lookup};
  return lookup;
}

}  // namespace

KeyLookup find_key(std::string_view name, const char* variable_value, const char* credentials_dir) {
  // A variable that is set but empty still wins and gives an empty key, not nothing.
  if (variable_value != nullptr) return {std::string(variable_value), {}};
  if (credentials_dir == nullptr || *credentials_dir == '\0' || name.empty()) return {};
  return credential_file((std::filesystem::path(credentials_dir) / name).string());
}

KeyLookup find_key(std::string_view name) {
  const std::string variable(name);
  return find_key(name, std::getenv(variable.c_str()), std::getenv("CREDENTIALS_DIRECTORY"));
}

std::optional<std::string> key_value(std::string_view name, const char* variable_value, const char* credentials_dir) {
  return find_key(name, variable_value, credentials_dir).key;
}

std::size_t credential_file_reads() { return file_reads.load(); }

}  // namespace ai::internal
