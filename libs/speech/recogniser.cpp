/*
 * Keeps a pool of decoders and runs recordings through them. acquire() hands out an idle decoder
 * or loads a new one, the lease carries it through feed() and finish(), and its destructor puts it
 * back through give_back(). recognise() and transcribe() follow that same path, for samples in
 * memory and for a file. The idle list and the count share one mutex, and giving a decoder back
 * wakes one waiter.
 */
#include "speech/recogniser.hpp"

#include <chrono>
#include <utility>

#include "core/result.hpp"
#include "speech/internal/decoder.hpp"

namespace speech {

using internal::Decoder;

DecoderLease::DecoderLease(Recogniser* owner, internal::DecoderPtr decoder)
    : owner_(owner), decoder_(std::move(decoder)) {}

// The source loses its owner, so its destructor returns early and the decoder goes back once.
DecoderLease::DecoderLease(DecoderLease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), decoder_(std::move(other.decoder_)) {}

DecoderLease& DecoderLease::operator=(DecoderLease&& other) noexcept {
  if (this != &other) {
    // The decoder held so far goes back first: overwriting it would free it while loaded_ still
    // counted it, and its slot would be lost.
    give_back();
    owner_ = std::exchange(other.owner_, nullptr);
    decoder_ = std::move(other.decoder_);
  }
  return *this;
}

DecoderLease::~DecoderLease() { give_back(); }

void DecoderLease::give_back() {
  if (owner_ == nullptr || !decoder_) return;
  // Called after finish() as well as after an error or a cancel, so the pool never receives a
  // decoder still in the middle of a recording.
  decoder_->abandon();
  std::exchange(owner_, nullptr)->give_back(std::move(decoder_));
}

std::expected<void, SpeechError> DecoderLease::feed(std::span<const std::int16_t> samples) {
  return decoder_->feed(samples);
}

std::expected<Transcript, SpeechError> DecoderLease::finish() { return decoder_->finish(); }

Recogniser::Recogniser(RecogniserConfig config) : config_(std::move(config)) {
  // With zero, acquire() would neither find nor load a decoder and would wait until cancelled.
  if (config_.max_decoders == 0) config_.max_decoders = 1;
}

Recogniser::~Recogniser() = default;

std::expected<DecoderLease, SpeechError> Recogniser::acquire(const std::atomic<bool>* cancel) {
  auto cancelled = [&] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
  core::MutexLock lock(mutex_);
  for (;;) {
    if (cancelled()) return std::unexpected(SpeechError::cancelled());
    if (!idle_.empty()) {
      internal::DecoderPtr decoder = std::move(idle_.back());
      idle_.pop_back();
      return DecoderLease(this, std::move(decoder));
    }
    if (loaded_ < config_.max_decoders) break;
    // A cancel flag cannot wake the wait: it is looked at every 100 ms.
    returned_.wait_for(lock, std::chrono::milliseconds(100));
  }
  ++loaded_;  // the slot is held while the model loads, outside the lock
  lock.unlock();
  auto decoder = Decoder::load(config_.model_dir);
  if (!decoder) {
    // Hands back the slot taken above, or each failed load would shrink the pool for good.
    forget_one();
    return std::unexpected(std::move(decoder).error());
  }
  return DecoderLease(this, std::move(*decoder));
}

void Recogniser::give_back(internal::DecoderPtr decoder) {
  if (decoder->broken()) {
    // Freed before the count drops, so a waiter woken by forget_one() does not load its model
    // while this one still takes memory.
    decoder.reset();
    forget_one();
    return;
  }
  {
    const core::MutexLock lock(mutex_);
    idle_.push_back(std::move(decoder));
  }
  returned_.notify_one();
}

void Recogniser::forget_one() {
  {
    const core::MutexLock lock(mutex_);
    --loaded_;
  }
  returned_.notify_one();
}

std::size_t Recogniser::loaded() const {
  const core::MutexLock lock(mutex_);
  return loaded_;
}

void Recogniser::release_idle() {
  std::vector<internal::DecoderPtr> freed;
  {
    const core::MutexLock lock(mutex_);
    freed.swap(idle_);
    loaded_ -= freed.size();
  }
  // The models are freed outside the lock.
}

std::expected<Transcript, SpeechError> Recogniser::recognise(std::span<const std::int16_t> samples,
                                                             const Control& control) {
  DecoderLease lease = TRY(acquire(control.cancel));
  // Blocks of a second: cancel is looked at, and progress reported, between them.
  constexpr std::size_t kStep = kSampleRate;
  double last = -1;
  for (std::size_t at = 0; at < samples.size(); at += kStep) {
    if (control.cancelled()) return std::unexpected(SpeechError::cancelled());
    TRY(lease.feed(samples.subspan(at, std::min(kStep, samples.size() - at))));
    // The last block may reach past the end, and 1.0 is kept for after finish(): 40000 samples
    // give 0.4, 0.8, then 0.999 instead of 1.2.
    const double done = std::min(0.999, static_cast<double>(at + kStep) / static_cast<double>(samples.size()));
    if (control.progress && done >= last + 0.001) {
      last = done;
      control.progress(done);
    }
  }
  if (control.cancelled()) return std::unexpected(SpeechError::cancelled());
  Transcript transcript = TRY(lease.finish());
  if (control.progress) control.progress(1.0);
  return transcript;
}

std::expected<Transcript, SpeechError> Recogniser::transcribe(int fd, std::string_view name, const DecodeLimits& limits,
                                                              const Control& control) {
  DecoderLease lease = TRY(acquire(control.cancel));
  // The decoder reports progress (the fraction of the file read) and looks at
  // cancel between packets; each block is recognised as it comes.
  Control decoding{.cancel = control.cancel};
  if (control.progress) {
    decoding.progress = [&](double fraction) {
      // A fraction of 1 only means the file is read; finish() has yet to run, and 1.0 is reported
      // after it.
      if (fraction < 1.0) control.progress(fraction);
    };
  }
  TRY(decode_pcm16k_stream(fd, name, limits, decoding,
                           [&](std::span<const std::int16_t> block) { return lease.feed(block); }));
  if (control.cancelled()) return std::unexpected(SpeechError::cancelled());
  Transcript transcript = TRY(lease.finish());
  if (control.progress) control.progress(1.0);
  return transcript;
}

}  // namespace speech
