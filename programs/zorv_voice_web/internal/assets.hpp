#pragma once
// The page's files: its own, built into the program (generated from
// zorv_voice_web/page/ at build time), and the Markdown renderer and
// sanitiser read from the files Debian installs.

#include <map>
#include <string>
#include <string_view>

namespace zorv_voice_web::internal {

struct Asset {
  std::string content_type;
  std::string bytes;
};

// The page's files by request path ("/", "/app.js", "/style.css",
// "/vendor/marked.js", "/vendor/purify.js"); a vendor file that is not
// installed is left out (the page then shows Markdown as plain text).
std::map<std::string, Asset, std::less<>> load_assets();

// The files built into the program: their name in page/ and bytes.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace zorv_voice_web::internal
