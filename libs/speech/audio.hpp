#pragma once
// Reading recordings: what format a file is in and how long it lasts, and its
// sound as 16 kHz mono 16-bit samples (FFmpeg's libraries). The file is read
// through a descriptor the caller opened; nothing here opens a path except the
// path overloads, which follow the path as given.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/control.hpp"
#include "speech/speech_error.hpp"

namespace speech {

// The sample rate every decoded sample is given at.
inline constexpr int kSampleRate = 16000;

struct DecodeLimits {
  // A recording that lasts longer (declared by its container, or found while
  // decoding one that declares nothing) is refused as too long.
  std::chrono::seconds max_duration{std::chrono::hours(4)};
};

struct AudioInfo {
  // The format as a person names it: "wav", "ogg/opus", "ogg/vorbis",
  // "webm/opus", "m4a/aac", "mp3", "flac", otherwise "<container>/<codec>".
  std::string format;
  std::string container;  // FFmpeg's demuxer name, e.g. "ogg", "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2"
  std::string codec;      // FFmpeg's codec name, e.g. "opus", "aac", "pcm_s16le"
  int sample_rate = 0;    // of the stream as stored
  int channels = 0;
  // As the container declares it; empty when it declares none (a WebM or Ogg
  // file written as a live stream by a browser).
  std::optional<double> duration_seconds;
};

// The format and declared length of the recording behind `fd` (read with
// pread: the descriptor's offset is left alone). `name` is the file's name as
// error texts show it.
std::expected<AudioInfo, SpeechError> probe(int fd, std::string_view name);
std::expected<AudioInfo, SpeechError> probe(const std::filesystem::path& path);

// The samples handed to a block consumer; each block holds at most
// kBlockSamples samples (a quarter of a second), and is valid for the call only.
inline constexpr std::size_t kBlockSamples = 4096;
using BlockSink = std::function<std::expected<void, SpeechError>(std::span<const std::int16_t> block)>;

// Decodes the whole recording to 16 kHz mono, handing it to `sink` block by
// block, so that a long recording is never held whole. A file is refused as
// truncated when a read or decode fails before its end, when its recognised
// format cannot be opened (an M4A cut before its index), or when it decodes
// to less than its container declares (by more than 0.5 s + 2 %); a file cut
// where its format declares no total (an Ogg file cut between pages, a live
// WebM) cannot be told from a shorter recording and gives what it holds. The
// samples handed over before an error are the caller's to discard. Progress is the
// fraction of the recording read (by time where the container declares its
// length, else by bytes); cancel is looked at between packets. An error from
// the sink ends the decoding and is returned as it is. Returns the number of
// samples handed over.
std::expected<std::uint64_t, SpeechError> decode_pcm16k_stream(int fd, std::string_view name,
                                                               const DecodeLimits& limits, const Control& control,
                                                               const BlockSink& sink);

// The whole recording at 16 kHz mono in memory (32 KB a second: 115 MB an hour).
std::expected<std::vector<std::int16_t>, SpeechError> decode_pcm16k(int fd, std::string_view name,
                                                                    const DecodeLimits& limits = {},
                                                                    const Control& control = {});
std::expected<std::vector<std::int16_t>, SpeechError> decode_pcm16k(const std::filesystem::path& path,
                                                                    const DecodeLimits& limits = {},
                                                                    const Control& control = {});

}  // namespace speech
