#pragma once
// The secret the page is reached with: made at first start, kept in a file
// only the user can read, compared in constant time.

#include <filesystem>
#include <string>
#include <string_view>

#include "zorv_voice_web/error.hpp"

namespace zorv_voice_web::internal {

// The token in `path`; when there is none, a new one (256 random bits in
// base64url) written there first: its directory made (0700, its parents as
// usual) when missing, the file written under a temporary name (0600) and
// linked into place, so that two processes starting at once end with the
// same token. Refuses a
// file that is a symbolic link, not a regular file, not the user's own,
// readable by group or others, or not a token.
Result<std::string> load_or_make_token(const std::filesystem::path& path);

// True when `given` equals `token`, in a time that does not depend on where
// they differ.
bool same_token(std::string_view given, std::string_view token);

}  // namespace zorv_voice_web::internal
