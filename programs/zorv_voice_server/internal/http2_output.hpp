#pragma once
// What one HTTP/2 connection writes: frames from nghttp2 copied into one
// buffer, the answer bodies of DATA frames referred to in place, gathered
// into one write at a time.

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zorv_voice_server/internal/memory_budget.hpp"
#include "zorv_voice_server/internal/socket.hpp"

namespace zorv_voice_server::internal {

// Touched by the connection's thread only.
class Http2Output {
 public:
  // Output gathered for one write; frames copied count, and so do the
  // answer bytes referred to in place.
  static constexpr std::size_t kWriteBatch = 256 * 1024;

  // Answer bodies given back go to `memory` (MemoryBudget::give_back).
  explicit Http2Output(MemoryBudget& memory) : memory_(memory) {}

  // Adds bytes that are copied (frames from nghttp2).
  void copy(const std::uint8_t* data, std::size_t length);
  // Adds a DATA frame: its 9-byte header copied, its body part `part`
  // referred to in place, or copied when short (such a body may sit inside
  // its string object, which moves). Says whether the output refers to
  // `part`.
  bool data_frame(const std::uint8_t* frame_header, const char* part, std::size_t length);

  std::size_t size() const { return size_; }
  bool full() const { return size_ >= kWriteBatch; }
  bool writing() const { return writing_; }
  // A write runs, or output waits for one: bodies it refers to must stay.
  bool pending() const { return writing_ || size_ != 0; }

  // An answer's body once sent or dropped: given back at once, or kept
  // until the write is done when the output refers to it.
  void give_back(std::string&& body, bool referenced);

  // Writes the output gathered (size() != 0): in one buffer when it is all
  // copied bytes (every small answer), else as a gather list. Once the
  // write ends the output is emptied, the bodies kept for it given back,
  // and `done(error)` called.
  template <class Done>
  void write(UnixSocket& socket, Done done) {
    writing_ = true;
    auto finish = [this, done = std::move(done)](boost::system::error_code error, std::size_t) mutable {
      written();
      done(error);
    };
    if (pieces_.size() == 1 && pieces_.front().data == nullptr) {
      return boost::asio::async_write(socket, boost::asio::buffer(bytes_), std::move(finish));
    }
    gather();
    boost::asio::async_write(socket, gather_, std::move(finish));
  }

 private:
  // A part of the next write: bytes of bytes_ (from `offset`), or a part
  // of an answer's body (`data`).
  struct Piece {
    const char* data;
    std::size_t offset;
    std::size_t length;
  };

  void copied(const char* data, std::size_t length);
  void gather();
  void written();

  MemoryBudget& memory_;
  std::string bytes_;
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
  std::vector<std::string> kept_;  // bodies the write in flight refers to
  std::vector<boost::asio::const_buffer> gather_;
  bool writing_ = false;
};

}  // namespace zorv_voice_server::internal
