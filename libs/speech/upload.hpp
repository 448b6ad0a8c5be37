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

struct Upload {
  std::vector<UploadPiece> pieces;  // in order
  double duration_seconds = 0;      // of the whole recording; 0 when not known
};

// The recording behind `fd` (read with pread) in pieces of at most
// max_bytes. A file sent as it is is read whole into memory; one re-encoded
// is decoded block by block and encoded in memory (an hour takes about
// 10 MB), twice when it is cut. Refuses what decode_pcm16k_stream refuses,
// and fails with EncodeFailed when no Opus encoder is at hand or max_bytes
// cannot hold a second of audio. Cancel is looked at between blocks.
std::expected<Upload, SpeechError> upload_pieces(int fd, std::string_view name, std::size_t max_bytes,
                                                 const DecodeLimits& limits = {}, const Control& control = {});

}  // namespace speech
