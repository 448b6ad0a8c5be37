/*
 * Encodes 16-bit mono samples as Opus and collects the Ogg stream in memory. write gathers samples
 * into frames of the encoder's size, encode moves the resulting packets to the muxer, and the
 * muxer's bytes come back to append through write_packet. samples_ numbers the frames, so
 * timestamps follow the sample count. finish has to be the last call, as it sends the partial
 * frame, drains the encoder and writes the trailer.
 */
#include "speech/internal/opus_writer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>

#include "core/result.hpp"
#include "speech/audio.hpp"
#include "speech/internal/av_file.hpp"

namespace speech::internal {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

// Reports the full size even when append keeps none of it, so the muxer carries on and size_ still
// counts the whole stream.
int write_packet(void* opaque, std::uint8_t* data, int size) {
  static_cast<OggOpusWriter*>(opaque)->append(data, static_cast<std::size_t>(size));
  return size;
}

SpeechError failed(const char* what) { return SpeechError::encode_failed(what); }

}  // namespace

void OggOpusWriter::append(const std::uint8_t* data, std::size_t count) {
  // bytes_ is always an unbroken beginning of the stream. With a limit of 100, a block of 60 is
  // kept, a following 50 is not, and size_ becomes 110, so later blocks are refused too. A size_
  // above bytes_.size() therefore means that output was left out.
  if (bytes_.size() == size_ && size_ + count <= keep_at_most_) {
    bytes_.append(reinterpret_cast<const char*>(data), count);
  }
  size_ += count;
}

std::expected<std::unique_ptr<OggOpusWriter>, SpeechError> OggOpusWriter::open(std::size_t keep_at_most) {
  silence_ffmpeg_log();
  const AVCodec* encoder = avcodec_find_encoder_by_name("libopus");
  if (encoder == nullptr) return std::unexpected(failed("no Opus encoder (libopus) in this FFmpeg"));
  std::unique_ptr<OggOpusWriter> self(new OggOpusWriter());
  self->keep_at_most_ = keep_at_most;
  self->codec_ = avcodec_alloc_context3(encoder);
  if (self->codec_ == nullptr) return std::unexpected(failed("out of memory"));
  AVCodecContext& codec = *self->codec_;
  codec.sample_rate = kSampleRate;
  codec.sample_fmt = AV_SAMPLE_FMT_S16;
  codec.bit_rate = kBitRate;
  // One tick is one sample, so a frame's timestamp is simply the index of its first sample.
  codec.time_base = AVRational{1, kSampleRate};
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (av_channel_layout_copy(&codec.ch_layout, &mono) < 0) return std::unexpected(failed("out of memory"));

  if (avformat_alloc_output_context2(&self->format_, nullptr, "ogg", nullptr) < 0 || self->format_ == nullptr) {
    return std::unexpected(failed("no Ogg muxer in this FFmpeg"));
  }
  // Has to be set before avcodec_open2, because the encoder then puts its header in extradata,
  // where the muxer looks for it.
  if (self->format_->oformat->flags & AVFMT_GLOBALHEADER) codec.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(self->codec_, encoder, nullptr) < 0)
    return std::unexpected(failed("the Opus encoder refused 16 kHz mono"));

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return std::unexpected(failed("out of memory"));
  // The context keeps a raw pointer to the writer, which stays valid when the unique_ptr is moved,
  // since the object itself does not move.
  self->io_ = avio_alloc_context(buffer, kIoBufferSize, 1, self.get(), nullptr, write_packet, nullptr);
  if (self->io_ == nullptr) {
    av_free(buffer);
    return std::unexpected(failed("out of memory"));
  }
  // append can only add at the end, so the muxer must not try to go back and patch earlier bytes.
  self->io_->seekable = 0;
  self->format_->pb = self->io_;
  self->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* stream = avformat_new_stream(self->format_, nullptr);
  if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, self->codec_) < 0) {
    return std::unexpected(failed("out of memory"));
  }
  stream->time_base = codec.time_base;
  if (avformat_write_header(self->format_, nullptr) < 0) return std::unexpected(failed("the Ogg header"));
  self->header_written_ = true;

  self->frame_ = av_frame_alloc();
  self->packet_ = av_packet_alloc();
  if (self->frame_ == nullptr || self->packet_ == nullptr) return std::unexpected(failed("out of memory"));
  self->frame_->format = AV_SAMPLE_FMT_S16;
  self->frame_->sample_rate = kSampleRate;
  if (av_channel_layout_copy(&self->frame_->ch_layout, &mono) < 0) return std::unexpected(failed("out of memory"));
  // The encoder sets frame_size in avcodec_open2, so the frame cannot be sized earlier. Its buffer
  // holds a full frame, which also leaves room for a shorter last one.
  self->frame_->nb_samples = codec.frame_size;
  if (av_frame_get_buffer(self->frame_, 0) < 0) return std::unexpected(failed("out of memory"));
  return self;
}

// Writes no trailer, so a writer dropped before finish leaves an incomplete stream.
// avformat_free_context does not release the I/O context, which is freed separately with its
// current buffer.
OggOpusWriter::~OggOpusWriter() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&codec_);
  if (format_ != nullptr) avformat_free_context(format_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

// One frame may give no packet or several, so packets are taken until the encoder wants more input
// (EAGAIN). A null frame starts the drain, which ends with AVERROR_EOF.
std::expected<void, SpeechError> OggOpusWriter::encode(const AVFrame* frame) {
  if (avcodec_send_frame(codec_, frame) < 0) return std::unexpected(failed("the Opus encoder refused a frame"));
  AVStream* stream = format_->streams[0];
  for (;;) {
    const int got = avcodec_receive_packet(codec_, packet_);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
    if (got < 0) return std::unexpected(failed("the Opus encoder failed"));
    // avformat_write_header may have replaced the stream's time base. If it is 1/48000, a
    // timestamp of 320 samples at 16 kHz becomes 960.
    av_packet_rescale_ts(packet_, codec_->time_base, stream->time_base);
    packet_->stream_index = 0;
    const int written = av_write_frame(format_, packet_);
    // av_write_frame does not take over the packet, so it is released here, before the result is
    // tested, on failure as well.
    av_packet_unref(packet_);
    if (written < 0) return std::unexpected(failed("the Ogg muxer failed"));
  }
}

// Between successful calls pending_ holds less than one frame. With a frame size of 320, writing
// 500 samples encodes one frame and keeps 180 for the next call or for finish.
std::expected<void, SpeechError> OggOpusWriter::write(std::span<const std::int16_t> samples) {
  const auto frame_size = static_cast<std::size_t>(codec_->frame_size);
  while (!samples.empty()) {
    const std::size_t take = std::min(frame_size - pending_.size(), samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (pending_.size() < frame_size) break;
    // The encoder may still hold a reference to the previous frame's data; this gives the frame a
    // buffer of its own before it is overwritten.
    if (av_frame_make_writable(frame_) < 0) return std::unexpected(failed("out of memory"));
    std::memcpy(frame_->data[0], pending_.data(), frame_size * sizeof(std::int16_t));
    frame_->nb_samples = static_cast<int>(frame_size);
    frame_->pts = static_cast<std::int64_t>(samples_);
    samples_ += frame_size;
    pending_.clear();
    TRY(encode(frame_));
  }
  return {};
}

std::expected<void, SpeechError> OggOpusWriter::finish() {
  if (!pending_.empty()) {
    // The last frame, padded with silence when the encoder takes whole frames only.
    const auto frame_size = static_cast<std::size_t>(codec_->frame_size);
    const std::size_t count = pending_.size();
    const bool small_last = (codec_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    // With 180 samples left and a frame size of 320, an encoder that accepts a short last frame
    // gets 180; otherwise 140 zeros are added.
    pending_.resize(small_last ? count : frame_size, 0);
    if (av_frame_make_writable(frame_) < 0) return std::unexpected(failed("out of memory"));
    std::memcpy(frame_->data[0], pending_.data(), pending_.size() * sizeof(std::int16_t));
    frame_->nb_samples = static_cast<int>(pending_.size());
    frame_->pts = static_cast<std::int64_t>(samples_);
    // Counts the real samples only, without the padding.
    samples_ += count;
    pending_.clear();
    TRY(encode(frame_));
  }
  // Draining must come before the trailer, because the encoder may still hold packets that belong
  // in the stream.
  TRY(encode(nullptr));
  if (av_write_trailer(format_) < 0) return std::unexpected(failed("the Ogg muxer failed"));
  // Pushes what is left in the I/O buffer into append, so that bytes_ and size_ cover the stream's
  // end when finish returns.
  avio_flush(io_);
  return {};
}

}  // namespace speech::internal
