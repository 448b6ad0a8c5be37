/*
 * Builds one write's output as an ordered list of pieces, each a range of the copied bytes or a
 * pointer into an answer body, and holds such bodies until the write ends.
 */
#include "zorv_voice_server/internal/http2_output.hpp"

namespace zorv_voice_server::internal {
namespace {

// A DATA frame's body part shorter than this is copied with the frames
// around it rather than referred to in place.
constexpr std::size_t kCopyBelow = 1024;
// Room for copied output kept between writes.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;
constexpr std::size_t kFrameHeader = 9;

}  // namespace

void Http2Output::copied(const char* data, std::size_t length) {
  // Adjacent copies share one piece: 9 bytes, then 40, make one of 49. It keeps an offset because
  // appending may move the buffer.
  if (pieces_.empty() || pieces_.back().data != nullptr) pieces_.push_back({nullptr, bytes_.size(), 0});
  bytes_.append(data, length);
  pieces_.back().length += length;
  size_ += length;
}

void Http2Output::copy(const std::uint8_t* data, std::size_t length) {
  copied(reinterpret_cast<const char*>(data), length);
}

bool Http2Output::data_frame(const std::uint8_t* frame_header, const char* part, std::size_t length) {
  copied(reinterpret_cast<const char*>(frame_header), kFrameHeader);
  if (length < kCopyBelow) {
    copied(part, length);
    return false;
  }
  pieces_.push_back({part, 0, length});
  size_ += length;
  return true;
}

void Http2Output::give_back(std::string&& body, bool referenced) {
  // Moving a body this long hands over its heap buffer, so pointers into it stay valid.
  if (referenced && pending()) return kept_.push_back(std::move(body));
  memory_.give_back(std::move(body));
}

void Http2Output::gather() {
  gather_.clear();
  for (const Piece& piece : pieces_) {
    // Offsets become pointers only now, when the batch's appends are done.
    const char* data = piece.data != nullptr ? piece.data : bytes_.data() + piece.offset;
    gather_.emplace_back(data, piece.length);
  }
}

void Http2Output::written() {
  writing_ = false;
  bytes_.clear();
  // clear() keeps the capacity, so swapping frees an oversized buffer.
  if (bytes_.capacity() > kKeptOutputBytes) std::string().swap(bytes_);
  pieces_.clear();
  size_ = 0;
  for (std::string& body : kept_) memory_.give_back(std::move(body));
  kept_.clear();
}

}  // namespace zorv_voice_server::internal
