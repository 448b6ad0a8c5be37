/*
 * Keeps one secret token per file: reads it when the file is there, makes it otherwise, and
 * compares a given text with it. Reading goes through checks of the file's kind, owner, mode and
 * content, and a token just made is read back through the same checks. Making one relies on a hard
 * link to settle which of several processes wins.
 */
#include "zorv_voice_web/internal/token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "core/result.hpp"

#include "core/file_write.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"

namespace zorv_voice_web::internal {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenChars = 43;  // base64url of 32 bytes, unpadded

WebError token_error(const std::filesystem::path& path, const std::string& what) {
  return {WebError::Kind::Token, path.string() + ": " + what};
}

// Checks length and alphabet only, which is enough to tell a damaged or foreign file from a token.
bool is_token(std::string_view text) {
  if (text.size() != kTokenChars) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> new_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from what it
  // has.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(WebError{WebError::Kind::Token, "no random bytes: " + core::last_errno_text()});
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::uint32_t bits = 0;
  int held = 0;
  for (const unsigned char b : bytes) {
    // Older bits fall off the top of the 32-bit value; only the lowest `held` bits, at most 12,
    // are still to be written.
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      text += kAlphabet[(bits >> held) & 63];
    }
  }
  // 256 bits give 42 characters of 6 bits with 4 left over; these are shifted up by 2 to make the
  // 43rd.
  if (held > 0) text += kAlphabet[(bits << (6 - held)) & 63];
  return text;
}

// The token of an existing file; ENOENT (as nothing) when there is none.
Result<std::optional<std::string>> read_token(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the check for a regular file then
  // refuses. O_NOFOLLOW makes a link in the last component fail with ELOOP.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd && errno == ENOENT) return std::nullopt;
  if (!fd && errno == ELOOP) return std::unexpected(token_error(path, "is a symbolic link"));
  if (!fd) return std::unexpected(token_error(path, core::last_errno_text()));
  struct stat info {};
  // Asked of the descriptor, not the path, so the checks hold for the very file that is read
  // below.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(token_error(path, core::last_errno_text()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(token_error(path, "is not a regular file"));
  if (info.st_uid != ::geteuid()) return std::unexpected(token_error(path, "belongs to another user"));
  if ((info.st_mode & 077) != 0) {
    return std::unexpected(token_error(path, "can be read by others (its mode must be 0600)"));
  }
  char buffer[128];
  const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
  if (n < 0) return std::unexpected(token_error(path, core::last_errno_text()));
  std::string_view text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!is_token(text)) return std::unexpected(token_error(path, "does not hold a token"));
  return std::optional<std::string>(std::string(text));
}

}  // namespace

Result<std::string> load_or_make_token(const std::filesystem::path& path) {
  // An error and a found token both end here; only a missing file goes on to make one.
  if (auto found = read_token(path); !found || *found) {
    if (!found) return std::unexpected(std::move(found).error());
    return **found;
  }
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  // The parents as any program makes them (~/.local/state), the token's
  // own directory private.
  std::error_code ignored;
  // A failure here shows up in the mkdir below, which then fails too.
  std::filesystem::create_directories(dir.parent_path(), ignored);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(token_error(path, "cannot make its directory: " + core::last_errno_text()));
  }
  const std::string token = TRY(new_token());
  const std::filesystem::path temporary = dir / (".web-token." + std::to_string(::getpid()) + ".tmp");
  core::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(token_error(path, "cannot write: " + core::last_errno_text()));
  const auto written = core::write_all(out.get(), token + "\n");
  // After a failed write this stands as success, so that the write's own error is the one
  // reported.
  const auto synced = written ? core::sync_fd(out.get()) : std::expected<void, core::SysError>{};
  // A link never replaces a file that another process made meanwhile: the
  // one that got there first wins, and its token is read back.
  const int linked = written && synced ? ::link(temporary.c_str(), path.c_str()) : -1;
  // Kept at once, because unlink may overwrite errno.
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  if (!written) return std::unexpected(token_error(path, "cannot write: " + written.error().message()));
  if (!synced) return std::unexpected(token_error(path, "cannot write: " + synced.error().message()));
  if (linked != 0 && link_errno != EEXIST) {
    return std::unexpected(token_error(path, "cannot write: " + core::errno_text(link_errno)));
  }
  if (linked == 0) (void)core::sync_dir(dir);
  // Read from the file even when this process made it, so the winner and the loser of a race
  // return the same token.
  auto found = TRY(read_token(path));
  if (!found) return std::unexpected(token_error(path, "went away while it was made"));
  return *found;
}

bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Gathers every differing bit without leaving the loop early: 'd' against 'c' leaves 7, and
    // one nonzero byte is enough to fail.
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

}  // namespace zorv_voice_web::internal
