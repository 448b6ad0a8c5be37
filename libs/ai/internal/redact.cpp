#include "ai/internal/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/utf8.hpp"

namespace ai::internal {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// The code point starting at text[i] (valid UTF-8), and its length.
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k])); };
  const std::uint32_t lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xe0) return {((lead & 0x1f) << 6) | (byte(i + 1) & 0x3f), 2};
  if (lead < 0xf0) return {((lead & 0x0f) << 12) | ((byte(i + 1) & 0x3f) << 6) | (byte(i + 2) & 0x3f), 3};
  return {((lead & 0x07) << 18) | ((byte(i + 1) & 0x3f) << 12) | ((byte(i + 2) & 0x3f) << 6) | (byte(i + 3) & 0x3f), 4};
}

// Unicode's control characters (general category Cc) and White_Space.
bool is_control_or_space(std::uint32_t c) {
  if (c <= 0x20 || (c >= 0x7f && c <= 0xa0)) return true;
  constexpr std::array<std::uint32_t, 6> kSpaces{0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  return (c >= 0x2000 && c <= 0x200a) || std::ranges::find(kSpaces, c) != kSpaces.end();
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x | 0x20 : x) == (y >= 'A' && y <= 'Z' ? y | 0x20 : y);
         });
}

// Where the authority of a URL ends: a path, query or fragment, white space
// or a quote.
std::size_t authority_end(std::string_view text, std::size_t start) {
  const std::size_t end = text.find_first_of("/?#'\"<> \t\r\n", start);
  return end == std::string_view::npos ? text.size() : end;
}

// Every "scheme://user-info@host" with its user-info replaced.
std::string redact_url_user_info(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", at)) {
    const std::size_t start = scheme + 3;
    const std::size_t end = authority_end(text, start);
    const std::size_t last_at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(at, start - at));
    if (last_at != std::string_view::npos) {
      out.append(kRedacted);
      at = start + last_at;
    } else {
      at = start;
    }
  }
  out.append(text.substr(at));
  return out;
}

// Header lines whose value is a credential keep only their name.
std::string redact_auth_headers(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    const std::size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (equal_ignoring_case(name, "authorization") || equal_ignoring_case(name, "proxy-authorization")) {
      out.append(name).append(": ").append(kRedacted);
      if (line.ends_with('\n')) out.append(line.ends_with("\r\n") ? "\r\n" : "\n");
    } else {
      out.append(line);
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

}  // namespace

bool key_fits_header(std::string_view key) {
  if (!core::is_valid_utf8(key)) return false;
  for (std::size_t i = 0; i < key.size();) {
    const auto [c, length] = decode(key, i);
    if (is_control_or_space(c)) return false;
    i += length;
  }
  return true;
}

std::string_view url_user_info(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = authority_end(url, start);
  const std::size_t last_at = url.substr(start, end - start).rfind('@');
  return last_at == std::string_view::npos ? std::string_view() : url.substr(start, last_at);
}

std::string redact_credentials(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (!secret.empty()) replace_all(out, secret);
  }
  return redact_auth_headers(redact_url_user_info(out));
}

}  // namespace ai::internal
