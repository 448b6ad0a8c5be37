#pragma once
// One recording opened with FFmpeg over the caller's descriptor: a custom
// AVIOContext that reads with pread (no path is ever handed to FFmpeg), the
// demuxer, and a decoder for its best audio stream.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "speech/audio.hpp"
#include "speech/speech_error.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVIOContext;

namespace speech::internal {

// Sets FFmpeg's log to silent, once per process: its messages never reach
// stderr (every failure is reported as a SpeechError instead).
void silence_ffmpeg_log();

// The descriptor as FFmpeg's reader sees it: a position of its own (the
// descriptor's offset is not used), the size taken once, and the errno of a
// failed read.
struct FdSource {
  int fd = -1;
  std::int64_t position = 0;
  std::int64_t size = 0;
  int read_errno = 0;
};

class AvFile {
 public:
  // Opens the file and its best audio stream's decoder (`with_decoder`), or
  // only probes it.
  static std::expected<std::unique_ptr<AvFile>, SpeechError> open(int fd, std::string_view name, bool with_decoder);
  AvFile(const AvFile&) = delete;
  AvFile& operator=(const AvFile&) = delete;
  ~AvFile();

  const AudioInfo& info() const { return info_; }
  // The declared length in seconds when the container states it exactly
  // (not an estimate from the bit rate).
  std::optional<double> trusted_duration() const { return trusted_duration_; }
  AVFormatContext* format() const { return format_; }
  AVCodecContext* codec() const { return codec_; }
  int stream_index() const { return stream_index_; }
  const FdSource& source() const { return *source_; }
  // The fraction of the file's bytes the demuxer has read.
  double byte_fraction() const;

 private:
  AvFile() = default;

  std::unique_ptr<FdSource> source_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  int stream_index_ = -1;
  AudioInfo info_;
  std::optional<double> trusted_duration_;
};

}  // namespace speech::internal
