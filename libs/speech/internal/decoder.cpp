/*
 * Turns a stream of 16-bit samples into timed text with pocketsphinx. The first feed starts a
 * stream and an utterance, and samples then go to process in blocks of kChunk. When speech gives
 * way to silence, process has end_utterance store a segment and opens the next utterance. finish
 * flushes the partial block, joins the segments and resets the state for another recording. A
 * failed library call sets broken_, after which feed and finish refuse to run.
 */
#include "speech/internal/decoder.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

namespace speech::internal {

namespace {

// initial_mean_ is passed straight to cmn_live_get and cmn_live_set, which take mfcc_t pointers; a
// fixed-point build of the library would use another type.
static_assert(std::is_same_v<mfcc_t, float>, "the cepstral mean is kept as floats");

// Frames a second of pocketsphinx's front end (-frate).
constexpr double kFrameRate = 100;

// Fillers and sentence marks carry no words: <s>, </s>, <sil>, [NOISE], ++UH++.
bool is_filler(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.starts_with("++");
}

// The pointer belongs to the decoder and must not be freed or kept beyond it. When it is null,
// callers skip saving or restoring the mean.
cmn_t* cepstral_mean(ps_decoder_t* ps) {
  feat_t* feat = ps_get_feat(ps);
  return feat != nullptr ? feat->cmn_struct : nullptr;
}

}  // namespace

void silence_pocketsphinx_log() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

std::expected<DecoderPtr, SpeechError> Decoder::load(const std::filesystem::path& model_dir) {
  silence_pocketsphinx_log();
  const std::filesystem::path hmm = model_dir / "en-us";
  const std::filesystem::path lm = model_dir / "en-us.lm.bin";
  const std::filesystem::path dict = model_dir / "cmudict-en-us.dict";
  // The library ends the process on some missing files instead of failing:
  // every file it needs is looked for first.
  std::error_code error;
  for (const auto& file : {hmm / "mdef", hmm / "means", hmm / "variances", hmm / "transition_matrices",
                           hmm / "noisedict", hmm / "feat.params", lm, dict}) {
    if (!std::filesystem::is_regular_file(file, error)) {
      return std::unexpected(SpeechError::model_unavailable(model_dir.string()));
    }
  }
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(), nullptr);
  if (config == nullptr) return std::unexpected(SpeechError::model_unavailable(model_dir.string()));
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (ps == nullptr) return std::unexpected(SpeechError::model_unavailable(model_dir.string()));
  // From here on the Decoder owns ps, and its destructor calls ps_free.
  DecoderPtr decoder(new Decoder(ps));
  // chunk_ never holds more than kChunk samples, so feed can fill it without reallocating.
  decoder->chunk_.reserve(kChunk);
  // The cepstral mean as the model starts it (its -cmninit), put back at the
  // start of every recording: the library carries the mean over from one
  // stream to the next, which would make a reused decoder's text depend on
  // the recording it heard before.
  if (const cmn_t* cmn = cepstral_mean(ps); cmn != nullptr) {
    decoder->initial_mean_.resize(static_cast<std::size_t>(cmn->veclen));
    cmn_live_get(const_cast<cmn_t*>(cmn), decoder->initial_mean_.data());
  }
  return decoder;
}

void DecoderDeleter::operator()(Decoder* decoder) const { delete decoder; }

Decoder::~Decoder() {
  if (ps_ != nullptr) ps_free(ps_);
}

// Needs an open utterance. Silence before any speech leaves that utterance running, speech sets
// in_speech_, and the first silent block after speech closes it.
std::expected<void, SpeechError> Decoder::process(std::span<const std::int16_t> chunk) {
  if (ps_process_raw(ps_, chunk.data(), chunk.size(), FALSE, FALSE) < 0) {
    broken_ = true;
    return std::unexpected(SpeechError::recogniser_failed("ps_process_raw"));
  }
  samples_ += chunk.size();
  const bool speech = ps_get_in_speech(ps_) != 0;
  if (speech) {
    in_speech_ = true;
  } else if (in_speech_) {
    // The speech stopped: its utterance is complete.
    TRY(end_utterance(true));
    // Only the utterance is restarted, not the stream, so that segment times go on counting from
    // the start of the recording.
    if (ps_start_utt(ps_) < 0) {
      broken_ = true;
      return std::unexpected(SpeechError::recogniser_failed("ps_start_utt"));
    }
  }
  return {};
}

std::expected<void, SpeechError> Decoder::end_utterance(bool keep) {
  // Cleared before ps_end_utt, so the flag is down on every path, including failure.
  const bool heard = std::exchange(in_speech_, false);
  if (ps_end_utt(ps_) < 0) {
    broken_ = true;
    return std::unexpected(SpeechError::recogniser_failed("ps_end_utt"));
  }
  if (!keep || !heard) return {};
  const char* hyp = ps_get_hyp(ps_, nullptr);
  if (hyp == nullptr || *hyp == '\0') return {};
  Segment segment{.start = -1, .text = hyp};
  // The first real word sets the start and each later one moves the end. The last frame is
  // inclusive, hence the + 1: words covering frames 120 to 179 give 1.2 to 1.8 seconds. The loop
  // has to run to its end, because ps_seg_next frees the iterator there; leaving early would need
  // ps_seg_free.
  for (ps_seg_t* seg = ps_seg_iter(ps_); seg != nullptr; seg = ps_seg_next(seg)) {
    if (is_filler(ps_seg_word(seg))) continue;
    int first = 0;
    int last = 0;
    ps_seg_frames(seg, &first, &last);
    if (segment.start < 0) segment.start = first / kFrameRate;
    segment.end = (last + 1) / kFrameRate;
  }
  // Only fillers were found, so there is no time to give and the utterance is dropped.
  if (segment.start < 0) return {};
  segments_.push_back(std::move(segment));
  return {};
}

std::expected<void, SpeechError> Decoder::feed(std::span<const std::int16_t> samples) {
  if (broken_) return std::unexpected(SpeechError::recogniser_failed("decoder unusable after an earlier failure"));
  if (!streaming_) {
    if (cmn_t* cmn = cepstral_mean(ps_); cmn != nullptr && !initial_mean_.empty()) {
      cmn_live_set(cmn, initial_mean_.data());
    }
    if (ps_start_stream(ps_) < 0 || ps_start_utt(ps_) < 0) {
      broken_ = true;
      return std::unexpected(SpeechError::recogniser_failed("ps_start_utt"));
    }
    streaming_ = true;
  }
  while (!samples.empty()) {
    // Full blocks go to process without a copy, but only while nothing is pending, which keeps the
    // samples in order. With 48 pending and 5000 new samples, 2000 complete the pending block,
    // 2048 go directly and 952 stay in chunk_.
    if (chunk_.empty() && samples.size() >= kChunk) {
      TRY(process(samples.first(kChunk)));
      samples = samples.subspan(kChunk);
      continue;
    }
    const std::size_t take = std::min(kChunk - chunk_.size(), samples.size());
    chunk_.insert(chunk_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (chunk_.size() == kChunk) {
      TRY(process(chunk_));
      chunk_.clear();
    }
  }
  return {};
}

std::expected<Transcript, SpeechError> Decoder::finish() {
  if (broken_) return std::unexpected(SpeechError::recogniser_failed("decoder unusable after an earlier failure"));
  // A recording without samples still needs an open utterance for end_utterance to close; it
  // yields an empty transcript.
  if (!streaming_) TRY(feed({}));
  if (!chunk_.empty()) {
    TRY(process(chunk_));
    chunk_.clear();
  }
  TRY(end_utterance(true));
  Transcript transcript;
  transcript.model = std::string(Recogniser::kModelName);
  transcript.duration_seconds = static_cast<double>(samples_) / kSampleRate;
  for (const Segment& segment : segments_) {
    if (!transcript.text.empty()) transcript.text += ' ';
    transcript.text += segment.text;
  }
  transcript.segments = std::move(segments_);
  // Comes after samples_ and segments_ have been used, since it clears both.
  reset();
  return transcript;
}

void Decoder::abandon() {
  // The utterance has to be closed before the next feed can start one; its text is never read.
  if (streaming_ && !broken_ && ps_end_utt(ps_) < 0) broken_ = true;
  reset();
}

// broken_ is left as it is, so a failure outlasts the recording, and initial_mean_ stays for the
// next one.
void Decoder::reset() {
  streaming_ = false;
  in_speech_ = false;
  samples_ = 0;
  chunk_.clear();
  segments_.clear();
}

}  // namespace speech::internal
