#pragma once
// The checks every request passes before anything else: the Host header
// against the names the companion listens on (a DNS-rebinding page comes
// with its own host name), the token cookie, and on a request that changes
// something the Origin (a cross-site page's request carries its own).

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zorv_voice_web/internal/options.hpp"

namespace zorv_voice_web::internal {

// The Host values a browser sends for `endpoint`: its authority, and
// "localhost:<port>" for a loopback address.
std::set<std::string> host_names(const Endpoint& endpoint);

// True for an address of this machine only (127.0.0.0/8, ::1).
bool is_loopback(const Endpoint& endpoint);

// The cookie that holds the token; the port is part of its name because a
// cookie is shared by every port of a host.
std::string cookie_name(std::uint16_t port);

// The value of the cookie `name` in a Cookie header; nothing when absent.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// True when a state-changing request's Origin is this page's own: exactly
// "http://" followed by the (already accepted) Host. A request without an
// Origin is refused: browsers send one with every POST.
bool same_origin(std::string_view origin, std::string_view host);

// The value of `key` in a request target's query, percent-decoded; nothing
// when absent or badly encoded.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

// The bytes a Range header asks of a file of `size` bytes: first and last
// (inclusive), at most `most` of them (an open or long range is cut; the
// client asks again for the rest). Nothing when the header is absent,
// asks for several ranges or is not understood (the whole file is then
// sent); first == size when it starts beyond the end (416).
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};
std::optional<ByteRange> byte_range(std::string_view header, std::uint64_t size, std::uint64_t most);

// The target's path, without the query.
std::string_view target_path(std::string_view target);

}  // namespace zorv_voice_web::internal
