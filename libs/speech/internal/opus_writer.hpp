#pragma once
// 16 kHz mono samples encoded as Opus (libopus through libavcodec) and
// muxed into Ogg in memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech/speech_error.hpp"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;

namespace speech::internal {

class OggOpusWriter {
 public:
  // The encoder's bit rate.
  static constexpr int kBitRate = 24000;

  // Bytes past `keep_at_most` are counted but not kept (the caller then
  // only wants the size).
  static std::expected<std::unique_ptr<OggOpusWriter>, SpeechError> open(std::size_t keep_at_most);
  OggOpusWriter(const OggOpusWriter&) = delete;
  OggOpusWriter& operator=(const OggOpusWriter&) = delete;
  ~OggOpusWriter();

  std::expected<void, SpeechError> write(std::span<const std::int16_t> samples);
  // Drains the encoder and writes the last page.
  std::expected<void, SpeechError> finish();

  // Bytes written so far, kept or not.
  std::size_t size() const { return size_; }
  // Whether every byte was kept.
  bool whole() const { return size_ == bytes_.size(); }
  std::string take() { return std::move(bytes_); }
  std::uint64_t samples() const { return samples_; }

  // Called by FFmpeg's writer.
  void append(const std::uint8_t* data, std::size_t count);

 private:
  OggOpusWriter() = default;
  std::expected<void, SpeechError> encode(const AVFrame* frame);

  std::size_t keep_at_most_ = 0;
  std::string bytes_;
  std::size_t size_ = 0;
  AVCodecContext* codec_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool header_written_ = false;
  std::vector<std::int16_t> pending_;  // less than one frame
  std::uint64_t samples_ = 0;          // handed to the encoder
};

}  // namespace speech::internal
