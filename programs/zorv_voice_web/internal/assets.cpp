/*
 * Builds the table from which the page's files are answered, keyed by request path, with content
 * type and bytes held in memory. The files built into the program are copied in first; the two
 * Markdown libraries are then read from disk, so one installed later shows up only at the next
 * load. A library that cannot be read costs its entry and a line on standard error, not the whole
 * table.
 */
#include "zorv_voice_web/internal/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "core/unique_fd.hpp"

namespace zorv_voice_web::internal {
namespace {

// Debian's libjs-marked and node-dompurify.
constexpr std::string_view kMarked = "/usr/share/javascript/marked/marked.min.js";
constexpr std::string_view kPurify = "/usr/share/nodejs/dompurify/dist/purify.min.js";
constexpr std::size_t kVendorLimit = 4 << 20;

std::string content_type_of(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// On false `out` may hold part of the file, so load_assets drops the asset.
bool read_file(std::string_view path, std::string& out) {
  core::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<std::size_t>(info.st_size) > kVendorLimit) return false;
  out.resize(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    // A read of 0 bytes here means the file shrank after fstat; half a script must not be served.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::map<std::string, Asset, std::less<>> load_assets() {
  std::map<std::string, Asset, std::less<>> assets;
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    const EmbeddedFile& file = kEmbeddedFiles[i];
    // index.html is reachable as "/" only, while app.js becomes "/app.js".
    const std::string path = file.name == "index.html" ? "/" : "/" + std::string(file.name);
    assets[path] = {content_type_of(file.name), std::string(file.bytes)};
  }
  for (const auto& [path, file] : {std::pair{"/vendor/marked.js", kMarked}, std::pair{"/vendor/purify.js", kPurify}}) {
    Asset asset{content_type_of(path), {}};
    if (read_file(file, asset.bytes)) {
      assets[path] = std::move(asset);
    } else {
      std::fprintf(stderr, "zorv_voice_web: %.*s is missing: Markdown is shown as plain text\n",
                   static_cast<int>(file.size()), file.data());
    }
  }
  return assets;
}

}  // namespace zorv_voice_web::internal
