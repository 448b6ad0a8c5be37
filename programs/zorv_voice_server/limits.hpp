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

// Threads for /rpc calls, of which slow calls (a transform waiting on its
// provider, a transcription waited for) hold at most half, so that quick
// calls always find one; one connection runs at most 8 calls at once, its
// others wait in its own queue, and connections are served in turn.
struct PoolLimits {
  std::size_t threads = 32;       // threads started on demand, at most this many
  std::size_t slow_threads = 16;  // of them, at most this many run slow jobs at once
  std::size_t per_client = 8;     // jobs of one client running at once; its others wait in its queue
};

// Bodies up to this size have their envelope read on the connection's
// thread, which answers rpc.health, rpc.discover and malformed requests
// without a hop to the pool and back; a larger body is read on the pool,
// where parsing it holds up no other connection.
inline constexpr std::size_t kInlineEnvelopeBytes = 64 * 1024;

// Blocks of this size or more (request bodies, answers) are mapped on their
// own and go back to the system when freed; free memory at the top of a
// heap beyond the trim size is handed back as well. Both are fixed at
// start-up: left to the allocator, they grow with the largest block ever
// freed (up to 32 and 64 MiB), and the heaps of the threads then keep that
// much after every burst of large requests, which malloc_trim does not
// reach.
inline constexpr int kMmapThreshold = 256 * 1024;
inline constexpr int kTrimThreshold = 1024 * 1024;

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

  PoolLimits pool;
};

}  // namespace zorv_voice_server
