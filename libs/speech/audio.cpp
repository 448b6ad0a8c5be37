/*
 * Turns a recording into 16 kHz mono 16-bit samples with FFmpeg, or reports what is known of it
 * without decoding it whole. Packets read through AvFile go to the codec, the frames that come out
 * pass through a Resampler into one pending buffer, and that buffer is cut into blocks for the
 * caller's sink. Malformed data is noted rather than returned at once, so the sound that still
 * decodes reaches the sink before the call fails as truncated. The vector forms are the streaming
 * form with a sink that appends; the path forms open the file and pass its descriptor on.
 */
#include "speech/audio.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"
#include "speech/internal/av_file.hpp"

namespace speech {

namespace {

using internal::AvFile;

// FFmpeg's free functions take a pointer's address so that they can null it. In these deleters
// that is the parameter's own copy, which is enough because unique_ptr forgets its pointer itself.
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwrFree {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};

// A decoded recording shorter than its container declares by more than this
// (half a second and 2 %: encoder delay and padding stay well inside) was cut short.
bool falls_short(double decoded_seconds, double declared_seconds) {
  // For a declared 100 s the allowance is 2.5 s: 97.4 s decoded gives 99.9 and falls short, 97.6 s
  // gives 100.1 and passes. A declared length of half a second or less never falls short.
  return decoded_seconds + 0.5 + 0.02 * declared_seconds < declared_seconds;
}

// Decoded frames to 16 kHz mono s16, re-made when the input's layout, rate
// or sample format changes (a chained Ogg file may change them).
class Resampler {
 public:
  // Converts one frame (nullptr drains) and appends the samples to `out`.
  bool convert(const AVFrame* frame, std::vector<std::int16_t>& out) {
    if (frame != nullptr && !matches(*frame)) {
      // The old context may still hold samples delayed by rate conversion. They have to come out
      // before setup() replaces it, or the end of the earlier stretch would be lost.
      if (swr_ && !drain(out)) return false;
      if (!setup(*frame)) return false;
    }
    // Draining before any frame has arrived succeeds with nothing added, so a recording without
    // sound reaches the check for an empty file.
    if (!swr_) return true;
    const int in_samples = frame != nullptr ? frame->nb_samples : 0;
    // This is an upper bound, not the exact count: `out` grows to fit it and is cut back below to
    // what was really written.
    const int room = swr_get_out_samples(swr_.get(), in_samples);
    if (room < 0) return false;
    if (room == 0) return true;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room));
    auto* target = reinterpret_cast<std::uint8_t*>(out.data() + at);
    // Null input makes the resampler flush what it holds. extended_data is used because planar
    // audio with many channels has more plane pointers than the frame's data array can hold.
    const int got =
        swr_convert(swr_.get(), &target, room,
                    frame != nullptr ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, in_samples);
    if (got < 0) {
      // Takes back the zeros added by the resize, so a failed conversion leaves `out` as it was.
      out.resize(at);
      return false;
    }
    out.resize(at + static_cast<std::size_t>(got));
    return true;
  }

  bool drain(std::vector<std::int16_t>& out) { return convert(nullptr, out); }

 private:
  // Some streams give only a channel count. The default layout for that count then stands in (2
  // becomes stereo), so the mix to mono knows what each channel is. The caller must uninit the
  // result.
  static AVChannelLayout layout_of(const AVFrame& frame) {
    AVChannelLayout layout{};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&frame.ch_layout) == 0) {
      av_channel_layout_default(&layout, frame.ch_layout.nb_channels);
    } else {
      av_channel_layout_copy(&layout, &frame.ch_layout);
    }
    return layout;
  }

  // Compares with the layout as the frame stated it, not with the substitute from layout_of(), so
  // a stream of unspecified order still matches itself and keeps its context.
  bool matches(const AVFrame& frame) const {
    return swr_ && frame.format == format_ && frame.sample_rate == rate_ &&
           av_channel_layout_compare(&frame.ch_layout, &layout_) == 0;
  }

  bool setup(const AVFrame& frame) {
    av_channel_layout_uninit(&layout_);
    if (av_channel_layout_copy(&layout_, &frame.ch_layout) < 0) return false;
    format_ = frame.format;
    rate_ = frame.sample_rate;
    AVChannelLayout in = layout_of(frame);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    const int made = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, kSampleRate, &in,
                                         static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    // Ownership is taken before the result is looked at, so a context that then fails to
    // initialise is still freed.
    swr_.reset(raw);
    return made >= 0 && swr_init(swr_.get()) >= 0;
  }

 public:
  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler() { av_channel_layout_uninit(&layout_); }

 private:
  std::unique_ptr<SwrContext, SwrFree> swr_;
  AVChannelLayout layout_{};
  int format_ = -1;
  int rate_ = 0;
};

// Reports the fraction done, never less than the last one reported and never
// 1 before the end; calls are spaced by at least a thousandth.
class ProgressReporter {
 public:
  explicit ProgressReporter(const Control& control) : control_(control) {}
  void report(double fraction) {
    if (!control_.progress) return;
    // The cap keeps 1 for done(), even when the recording runs longer than it declared.
    fraction = std::clamp(fraction, 0.0, 0.999);
    // Starting from -1 lets a first report of 0 through. After 0.25, a fraction of 0.2505 is
    // dropped and 0.252 is passed on.
    if (fraction < last_ + 0.001) return;
    last_ = fraction;
    control_.progress(fraction);
  }
  void done() {
    if (control_.progress) control_.progress(1.0);
  }

 private:
  const Control& control_;
  double last_ = -1;
};

}  // namespace

std::expected<AudioInfo, SpeechError> probe(int fd, std::string_view name) {
  auto file = TRY(AvFile::open(fd, name, false));
  return file->info();
}

std::expected<AudioInfo, SpeechError> probe(const std::filesystem::path& path) {
  // The descriptor stays open until the inner probe has returned. Error texts get the file name
  // alone, without its directory.
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(SpeechError::read_failed(path.filename().string(), core::last_errno_text()));
  return probe(fd.get(), path.filename().string());
}

std::expected<std::uint64_t, SpeechError> decode_pcm16k_stream(int fd, std::string_view name,
                                                               const DecodeLimits& limits, const Control& control,
                                                               const BlockSink& sink) {
  const std::string file(name);
  // A negative limit counts as 0; cast to unsigned as it stands, it would become an enormous one.
  const auto limit_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, limits.max_duration.count()));
  if (control.cancelled()) return std::unexpected(SpeechError::cancelled());
  auto opened = TRY(AvFile::open(fd, name, true));
  AvFile& av = *opened;
  const std::optional<double> declared = av.trusted_duration();
  if (declared && *declared > static_cast<double>(limit_seconds)) {
    return std::unexpected(SpeechError::too_long(file, limit_seconds));
  }
  // Four hours give 14400 * 16000 = 230,400,000 samples. hand_over() holds to this count even when
  // the declared length is absent or too small.
  const std::uint64_t max_samples = limit_seconds * kSampleRate;

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(SpeechError::read_failed(file, core::errno_text(ENOMEM)));
  Resampler resampler;
  ProgressReporter progress(control);
  std::vector<std::int16_t> pending;
  pending.reserve(2 * kBlockSamples);
  std::uint64_t total = 0;
  bool damaged = false;

  // Gives the sink full blocks and keeps the rest for later; `all` sends the rest too. With 10000
  // samples pending, two blocks of 4096 go out and 1808 stay. The limit is checked before each
  // call, so the sink never gets more than max_samples.
  auto hand_over = [&](bool all) -> std::expected<void, SpeechError> {
    std::size_t at = 0;
    while (pending.size() - at >= kBlockSamples || (all && at < pending.size())) {
      const std::size_t count = std::min(kBlockSamples, pending.size() - at);
      if (total + count > max_samples) return std::unexpected(SpeechError::too_long(file, limit_seconds));
      TRY(sink(std::span<const std::int16_t>(pending.data() + at, count)));
      total += count;
      at += count;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  };
  // Takes every frame the decoder has ready.
  auto receive = [&]() -> std::expected<void, SpeechError> {
    for (;;) {
      const int got = avcodec_receive_frame(av.codec(), frame.get());
      // Neither is a failure: the decoder wants another packet, or it has been drained to its end.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
      if (got < 0) {
        damaged = true;
        return {};
      }
      const bool converted = resampler.convert(frame.get(), pending);
      av_frame_unref(frame.get());
      if (!converted) return std::unexpected(SpeechError::unsupported(file, av.info().codec));
      TRY(hand_over(false));
    }
  };

  for (;;) {
    if (control.cancelled()) return std::unexpected(SpeechError::cancelled());
    const int read = av_read_frame(av.format(), packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) {
      // A recorded errno means that reading the descriptor itself failed, which is returned at
      // once with the system's reason. Without one the content is at fault, and what was decoded
      // so far is still handed over.
      if (av.source().read_errno != 0) {
        return std::unexpected(SpeechError::read_failed(file, core::errno_text(av.source().read_errno)));
      }
      damaged = true;
      break;
    }
    if (packet->stream_index == av.stream_index()) {
      const int sent = avcodec_send_packet(av.codec(), packet.get());
      av_packet_unref(packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) damaged = true;
      TRY(receive());
      // Samples still pending count as done: 80000 of them in a recording declared as 20 s are 5
      // s, or 0.25.
      const double done =
          declared ? static_cast<double>(total + pending.size()) / kSampleRate / *declared : av.byte_fraction();
      progress.report(done);
    } else {
      av_packet_unref(packet.get());
    }
  }
  // A null packet tells the decoder that the input is over, so it releases frames it held back.
  // The order matters: decoder, then resampler, then the last short block, since each step feeds
  // the next.
  avcodec_send_packet(av.codec(), nullptr);
  TRY(receive());
  if (!resampler.drain(pending)) return std::unexpected(SpeechError::unsupported(file, av.info().codec));
  TRY(hand_over(true));

  // Damage is tested before emptiness, so a broken file that yielded no sound is called truncated,
  // not empty. Progress reaches 1 only after all these checks.
  if (damaged) return std::unexpected(SpeechError::truncated(file));
  if (declared && falls_short(static_cast<double>(total) / kSampleRate, *declared)) {
    return std::unexpected(SpeechError::truncated(file));
  }
  if (total == 0) return std::unexpected(SpeechError::empty(file));
  progress.done();
  return total;
}

std::expected<std::vector<std::int16_t>, SpeechError> decode_pcm16k(int fd, std::string_view name,
                                                                    const DecodeLimits& limits,
                                                                    const Control& control) {
  std::vector<std::int16_t> samples;
  // The block is copied because it is valid only during the call. On an error TRY returns here,
  // and the samples gathered so far are dropped.
  TRY(decode_pcm16k_stream(fd, name, limits, control,
                           [&](std::span<const std::int16_t> block) -> std::expected<void, SpeechError> {
                             samples.insert(samples.end(), block.begin(), block.end());
                             return {};
                           }));
  return samples;
}

std::expected<std::vector<std::int16_t>, SpeechError> decode_pcm16k(const std::filesystem::path& path,
                                                                    const DecodeLimits& limits,
                                                                    const Control& control) {
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(SpeechError::read_failed(path.filename().string(), core::last_errno_text()));
  return decode_pcm16k(fd.get(), path.filename().string(), limits, control);
}

}  // namespace speech
