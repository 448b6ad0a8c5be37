#pragma once
// The offline recogniser: pocketsphinx with Debian's en-us model, in process.
// It is a small recogniser (a word error rate of several percent on clear
// synthetic speech, far more on real recordings); a provider or a local
// whisper server gives much better text.
//
// Each decoder holds its own copy of the model (the library shares nothing
// between decoders), so decoders are pooled: at most max_decoders exist, each
// loaded on first need and reused by later calls, and a caller holds one
// through a DecoderLease for the length of one recording.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.hpp"
#include "speech/audio.hpp"
#include "speech/control.hpp"
#include "speech/speech_error.hpp"

namespace speech {

namespace internal {
class Decoder;
// Frees a decoder where its library lives (the speech engine's module).
struct DecoderDeleter {
  void operator()(Decoder* decoder) const;
};
using DecoderPtr = std::unique_ptr<Decoder, DecoderDeleter>;
}  // namespace internal

struct Segment {
  double start = 0;  // seconds from the start of the recording
  double end = 0;
  std::string text;

  bool operator==(const Segment&) const = default;
};

struct Transcript {
  std::string text;  // the segments' texts joined by spaces
  std::string language = "en";
  std::string engine = "pocketsphinx";
  std::string model;
  double duration_seconds = 0;  // of the audio given
  std::vector<Segment> segments;
};

struct RecogniserConfig {
  // Holds en-us/ (the acoustic model), en-us.lm.bin and cmudict-en-us.dict.
  std::filesystem::path model_dir = "/usr/share/pocketsphinx/model/en-us";
  // Decoders that may exist at once; about 91 MB resident each (the language
  // model, dictionary and search structures are built in every decoder).
  std::size_t max_decoders = 2;
};

class Recogniser;

// One decoder, checked out of the pool; it goes back when the lease goes. A
// lease recognises one recording at a time: feed() its samples in order (any
// block size), then finish() for the transcript, after which it is ready for
// the next recording.
class DecoderLease {
 public:
  DecoderLease(DecoderLease&& other) noexcept;
  DecoderLease& operator=(DecoderLease&& other) noexcept;
  DecoderLease(const DecoderLease&) = delete;
  DecoderLease& operator=(const DecoderLease&) = delete;
  ~DecoderLease();

  std::expected<void, SpeechError> feed(std::span<const std::int16_t> samples);
  std::expected<Transcript, SpeechError> finish();

 private:
  friend class Recogniser;
  DecoderLease(Recogniser* owner, internal::DecoderPtr decoder);
  void give_back();

  Recogniser* owner_ = nullptr;
  internal::DecoderPtr decoder_;
};

// Thread-safe. Must outlive every lease it gave.
class Recogniser {
 public:
  explicit Recogniser(RecogniserConfig config = {});
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;
  ~Recogniser();

  // Checks out a decoder: an idle one, else a new one while fewer than
  // max_decoders exist (loading the model takes about a second), else waits
  // for one to come back. Fails with Cancelled when the cancel flag is set
  // while waiting, ModelUnavailable when the model cannot be loaded.
  std::expected<DecoderLease, SpeechError> acquire(const std::atomic<bool>* cancel = nullptr) ZORV_EXCLUDES(mutex_);

  // Recognises samples held in memory (16 kHz mono).
  std::expected<Transcript, SpeechError> recognise(std::span<const std::int16_t> samples, const Control& control = {});
  // Decodes the recording behind `fd` and recognises it block by block, never
  // holding it whole; progress is the fraction of the recording done.
  std::expected<Transcript, SpeechError> transcribe(int fd, std::string_view name, const DecodeLimits& limits = {},
                                                    const Control& control = {});

  // Decoders loaded now (idle or leased).
  std::size_t loaded() const;
  // Frees the idle decoders (their model copies); leased ones stay.
  void release_idle();

  // The model's name as transcripts carry it.
  static constexpr std::string_view kModelName = "pocketsphinx-en-us";

 private:
  friend class DecoderLease;
  void give_back(internal::DecoderPtr decoder) ZORV_EXCLUDES(mutex_);
  void forget_one() ZORV_EXCLUDES(mutex_);

  RecogniserConfig config_;
  mutable core::Mutex mutex_;
  core::CondVar returned_;
  std::vector<internal::DecoderPtr> idle_ ZORV_GUARDED_BY(mutex_);
  std::size_t loaded_ ZORV_GUARDED_BY(mutex_) = 0;  // idle, leased, and being loaded
};

}  // namespace speech
