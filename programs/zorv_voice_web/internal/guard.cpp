/*
 * Judges requests by their header and target text, and picks cookies, query values and byte ranges
 * out of it. The functions keep no state, and malformed input gives an empty optional or false
 * rather than an exception. The request handler accepts the Host first and then uses it as the
 * measure for the Origin, so same_origin proves nothing for a Host that was not checked.
 */
#include "zorv_voice_web/internal/guard.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace zorv_voice_web::internal {

std::set<std::string> host_names(const Endpoint& endpoint) {
  std::set<std::string> names = {endpoint.authority()};
  if (is_loopback(endpoint)) names.insert("localhost:" + std::to_string(endpoint.port));
  return names;
}

bool is_loopback(const Endpoint& endpoint) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(endpoint.address, error);
  return !error && address.is_loopback();
}

std::string cookie_name(std::uint16_t port) { return "zorv_web_" + std::to_string(port); }

// The result is a view into `header` and lives no longer than that text. The first '=' splits a
// pair, so a value may contain more of them; the first cookie of the name wins.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
  }
  return std::nullopt;
}

bool same_origin(std::string_view origin, std::string_view host) {
  return origin.size() == host.size() + 7 && origin.starts_with("http://") && origin.substr(7) == host;
}

namespace {

// Digits up to the last character: a sign, a space or a value beyond 64 bits gives nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ByteRange> byte_range(std::string_view header, std::uint64_t size, std::uint64_t most) {
  if (!header.starts_with("bytes=") || most == 0) return std::nullopt;
  const std::string_view spec = header.substr(6);
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::string_view from = spec.substr(0, dash);
  const std::string_view to = spec.substr(dash + 1);
  ByteRange range;
  if (from.empty()) {  // the last N bytes
    const auto suffix = number(to);
    if (!suffix || *suffix == 0) return std::nullopt;
    // An empty file has no last byte, and size - 1 would wrap; first == size makes the caller
    // answer 416.
    if (size == 0) return ByteRange{0, 0};
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
  } else {
    const auto first = number(from);
    const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(to);
    if (!first || !last || *last < *first) return std::nullopt;
    if (*first >= size) return ByteRange{size, size};
    range.first = *first;
    range.last = std::min(*last, size - 1);
  }
  // The cut keeps the start of the range: with size 1000 and most 100, "bytes=-300" is 700-999 and
  // becomes 700-799. A `most` of 0 was refused above because first - 1 could wrap.
  range.last = std::min(range.last, range.first + most - 1);
  return range;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded text may hold any byte, '/' and NUL included, so names are checked after decoding,
// as topic_file and store_upload do.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // Moved on before the comparison, because the `continue` below relies on it to end the loop.
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) != key) continue;
    if (equals == std::string_view::npos) return std::string();
    return percent_decoded(pair.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace zorv_voice_web::internal
