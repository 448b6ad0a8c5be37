#pragma once
// The speech engine: the code that reads recordings with FFmpeg's libraries
// and recognises them with pocketsphinx, built as a module of its own that
// the service loads on the first call that needs it. Those libraries bring
// some 140 more shared libraries with them (every codec FFmpeg is built
// with), which a service that never transcribes need not map. The public
// functions of audio.hpp and upload.hpp, and the decoder's, reach the
// module through this table; the module defines them for real, hidden from
// everything outside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "speech/audio.hpp"
#include "speech/recogniser.hpp"
#include "speech/speech_error.hpp"
#include "speech/upload.hpp"

namespace speech::internal {

struct Engine {
  std::expected<AudioInfo, SpeechError> (*probe_fd)(int fd, std::string_view name);
  std::expected<AudioInfo, SpeechError> (*probe_path)(const std::filesystem::path& path);
  std::expected<std::uint64_t, SpeechError> (*decode_stream)(int fd, std::string_view name, const DecodeLimits& limits,
                                                             const Control& control, const BlockSink& sink);
  std::expected<std::vector<std::int16_t>, SpeechError> (*decode_fd)(int fd, std::string_view name,
                                                                     const DecodeLimits& limits,
                                                                     const Control& control);
  std::expected<std::vector<std::int16_t>, SpeechError> (*decode_path)(const std::filesystem::path& path,
                                                                       const DecodeLimits& limits,
                                                                       const Control& control);
  std::expected<Upload, SpeechError> (*upload)(int fd, std::string_view name, std::size_t max_bytes,
                                               const DecodeLimits& limits, const Control& control);
  std::expected<DecoderPtr, SpeechError> (*load_decoder)(const std::filesystem::path& model_dir);
  std::expected<void, SpeechError> (*feed)(Decoder& decoder, std::span<const std::int16_t> samples);
  std::expected<Transcript, SpeechError> (*finish)(Decoder& decoder);
  void (*abandon)(Decoder& decoder);
  void (*free_decoder)(Decoder* decoder);
};

// The module's one exported symbol: a function giving the table. Its name
// carries the table's version, so that a module of another build is
// refused rather than called wrongly.
inline constexpr const char* kEngineEntry = "zorv_speech_engine_1";
using EngineEntry = const Engine* (*)();

}  // namespace speech::internal
