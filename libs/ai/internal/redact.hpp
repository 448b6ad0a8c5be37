#pragma once
// Keeping credentials out of what is logged or sent: API keys, proxy
// passwords and authorization headers.

#include <string>
#include <string_view>
#include <vector>

namespace ai::internal {

// Whether `key` can go into a request header as it is: valid UTF-8 without
// any control character (C0, DEL, C1) or white space (a line break in a key
// would start a header of its own).
bool key_fits_header(std::string_view key);

// The user-info ("user:password") of a proxy URL as the proxy variables
// hold it, with or without a scheme; empty when it has none.
std::string_view url_user_info(std::string_view url);

// `text` with every credential replaced by "[redacted]": each occurrence of
// one of `secrets` (empty ones ignored), the user-info of every URL, and the
// value of every Authorization and Proxy-Authorization header line.
std::string redact_credentials(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace ai::internal
