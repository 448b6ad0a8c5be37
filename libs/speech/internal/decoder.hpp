#pragma once
// One pocketsphinx decoder with its own copy of the model, fed 16 kHz mono
// samples in order and cut into utterances by the library's voice activity
// detection: each stretch of speech between silences becomes a segment whose
// times are counted from the start of the recording.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "speech/recogniser.hpp"
#include "speech/speech_error.hpp"

struct ps_decoder_s;

namespace speech::internal {

// Silences pocketsphinx's log (it writes to stderr otherwise), once per process.
void silence_pocketsphinx_log();

class Decoder {
 public:
  // Loads the model below `model_dir` (about a second).
  static std::expected<DecoderPtr, SpeechError> load(const std::filesystem::path& model_dir);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  std::expected<void, SpeechError> feed(std::span<const std::int16_t> samples);
  std::expected<Transcript, SpeechError> finish();
  // Ends a recording under way without a transcript, so the decoder can be reused.
  void abandon();
  // A decoder that failed is not reused.
  bool broken() const { return broken_; }

  // Samples handed to pocketsphinx at a time: the voice activity detection
  // decides speech or silence once per call, as Debian's
  // pocketsphinx_continuous does with the same count.
  static constexpr std::size_t kChunk = 2048;

 private:
  explicit Decoder(ps_decoder_s* ps) : ps_(ps) {}
  std::expected<void, SpeechError> process(std::span<const std::int16_t> chunk);
  std::expected<void, SpeechError> end_utterance(bool keep);
  void reset();

  ps_decoder_s* ps_ = nullptr;
  bool streaming_ = false;  // a recording is under way
  bool in_speech_ = false;  // the current utterance has heard speech
  bool broken_ = false;
  std::uint64_t samples_ = 0;
  std::vector<std::int16_t> chunk_;
  std::vector<Segment> segments_;
  std::vector<float> initial_mean_;  // the cepstral mean a recording starts from
};

}  // namespace speech::internal
