#pragma once
// A recording made ready for a transcription provider that takes at most so
// many bytes a request: the file as it is when it fits and is in a format
// providers read; else re-encoded (mono, 16 kHz, Opus in Ogg, 24 kbit/s:
// about 10 MB an hour); and when that is still too large, cut into pieces at
// the quietest moments near each piece's size bound (silence after the last
// sound is then left out).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "speech/audio.hpp"
#include "speech/control.hpp"
#include "speech/speech_error.hpp"

namespace speech {

struct UploadPiece {
  std::string bytes;
  std::string extension;        // what the bytes are: "wav", "mp3", "flac", "m4a", "ogg", "webm"
  std::string content_type;     // e.g. "audio/ogg"
  double offset_seconds = 0;    // where the piece starts in the recording
  double duration_seconds = 0;  // 0 when not known (a file sent as it is that declares none)
};

// The recording behind `fd` (read with pread) in pieces of at most max_bytes,
// in order. The file is read whole, decoded and encoded in memory (a
// re-encoded hour takes about 10 MB). Refuses what decode_pcm16k_stream
// refuses, and fails with EncodeFailed when no Opus encoder is at hand or
// max_bytes cannot hold a second of audio. Cancel is looked at between
// blocks.
std::expected<std::vector<UploadPiece>, SpeechError> upload_pieces(int fd, std::string_view name, std::size_t max_bytes,
                                                                   const DecodeLimits& limits = {},
                                                                   const Control& control = {});

}  // namespace speech
