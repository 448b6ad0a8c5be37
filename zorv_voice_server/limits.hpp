#pragma once
// The bounds the service keeps against careless or hostile clients.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zorv_voice_server {

// Bodies of /rpc are read up to this size; one byte more is refused (413).
inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

// An HTTP/1.1 request's header may be this long at most; a longer one is refused.
inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

struct ServerLimits {
  // A request's header (HTTP/1.1), or a header block (HTTP/2), must be
  // complete this long after its first byte arrived.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // A request body that sends nothing for this long is given up: HTTP/1.1
  // closes the connection, HTTP/2 resets the stream (for a body the client
  // may go on sending: admitted, or within its first window).
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // A connection with no request under way and nothing received for this
  // long is closed (HTTP/2 with GOAWAY); also the longest a written answer
  // may wait for the client to take it. A call that runs is never cut off.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};

  // HTTP/2: streams open at once on one connection.
  std::uint32_t max_concurrent_streams = 100;
  // HTTP/2: the window a stream's body opens with. A body that fits is
  // taken in at once; a larger one waits, its window shut, until it is
  // admitted (its whole length reserved), and then has admitted_window.
  // Bytes of bodies waiting for admission are bounded by this window times
  // the streams, per connection, and by process_body_bytes for the
  // process; the connection's own window is always given back.
  std::uint32_t stream_window = 16 * 1024;
  std::uint32_t admitted_window = 256 * 1024;
  std::uint32_t connection_window = 1024 * 1024;
  // HTTP/2: request-body bytes one connection may hold (admitted, or
  // received whole, and not yet answered); further bodies wait for
  // admission.
  std::size_t connection_body_bytes = 8 * 1024 * 1024;
  // HTTP/2: answer bytes of one connection not yet handed to the socket
  // before its next calls wait.
  std::size_t connection_unsent_bytes = 4 * 1024 * 1024;
  // HTTP/2: RST_STREAM frames taken from a client in a burst, then per
  // second; beyond that the connection is closed.
  std::uint64_t reset_burst = 200;
  std::uint64_t resets_per_second = 33;

  // Request-body bytes of all connections together: a body (HTTP/1.1, or
  // HTTP/2 larger than its first window) is read only once its whole
  // announced length (2 MiB when it announces none) fits under it. A body
  // admitted that way must keep arriving: one that sends nothing for the
  // body time-out is given up. HTTP/2 bytes taken in before admission are
  // bounded by the same amount on their own (beyond it a stream is
  // refused).
  std::size_t process_body_bytes = 64 * 1024 * 1024;
  // Large buffers released before free heap memory goes back to the system.
  std::size_t trim_after_bytes = 16 * 1024 * 1024;
};

}  // namespace zorv_voice_server
