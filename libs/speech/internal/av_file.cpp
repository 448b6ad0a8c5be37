/*
 * Opens a recording from a descriptor with FFmpeg and works out its container, codec, rate,
 * channels and length. The steps of open build on one another: file checks, I/O context, format
 * probe, demuxer, stream choice, then the optional decoder. What they allocate is stored in the
 * object as they go, so an early return leaves the cleanup to the destructor. The read and seek
 * callbacks share one FdSource with open, and the errno left there lets it tell a failed read from
 * content that is not audio.
 */
#include "speech/internal/av_file.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/sys_error.hpp"

namespace speech::internal {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

void no_log(void*, int, const char*, va_list) {}

// Returns what one successful pread gives, which may be less than size; FFmpeg calls again from
// the advanced position when it needs more.
int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto* source = static_cast<FdSource*>(opaque);
  for (;;) {
    const ssize_t got = ::pread(source->fd, buffer, static_cast<std::size_t>(size), source->position);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Kept because open tests FFmpeg's results mostly for their sign; a nonzero read_errno is
      // what makes it report a read failure instead of a bad file.
      source->read_errno = errno;
      return AVERROR(errno);
    }
    // FFmpeg expects the end of the input as AVERROR_EOF, not as a count of zero.
    if (got == 0) return AVERROR_EOF;
    source->position += got;
    return static_cast<int>(got);
  }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<FdSource*>(opaque);
  // This request asks for the size and must not move the position, so it is answered before the
  // switch.
  if (whence & AVSEEK_SIZE) return source->size;
  std::int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = source->position + offset; break;
    case SEEK_END: target = source->size + offset; break;
    default: return AVERROR(EINVAL);
  }
  // With a size of 1000, SEEK_END and -200 give 800, while -1200 gives -200 and is refused with
  // the position unchanged. A target past the end is accepted; the next read there finds no bytes
  // and reports the end of the file.
  if (target < 0) return AVERROR(EINVAL);
  source->position = target;
  return target;
}

// The first part of a comma-separated demuxer name ("matroska,webm" → "matroska").
std::string first_name(std::string_view names) { return std::string(names.substr(0, names.find(','))); }

// Whether the file's EBML header names the "webm" document type: the
// matroska demuxer reads both and does not tell which it found.
bool ebml_says_webm(const FdSource& source) {
  // Reading at offset 0 with pread leaves source.position alone, so the demuxer's place is not
  // disturbed. A failed read counts as not webm.
  char head[256];
  const ssize_t got = ::pread(source.fd, head, sizeof head, 0);
  return got > 0 && std::string_view(head, static_cast<std::size_t>(got)).find("webm") != std::string_view::npos;
}

// Builds the label from the demuxer's full name list, so the comparisons need the exact FFmpeg
// spelling. For example, "ogg" with "opus" gives "ogg/opus", and a "mov," list gives "m4a/aac" for
// aac but "mp4/mp3" for mp3. Names not listed here fall through to their first part plus the
// codec.
std::string format_name(std::string_view container, const std::string& codec, const FdSource& source) {
  if (container == "wav") return "wav";
  if (container == "mp3") return "mp3";
  if (container == "flac") return "flac";
  if (container == "ogg") return "ogg/" + codec;
  if (container == "matroska,webm") return (ebml_says_webm(source) ? "webm/" : "matroska/") + codec;
  if (container.starts_with("mov,")) return (codec == "aac" || codec == "alac" ? "m4a/" : "mp4/") + codec;
  return first_name(container) + "/" + codec;
}

}  // namespace

void silence_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(no_log);
  });
}

std::expected<std::unique_ptr<AvFile>, SpeechError> AvFile::open(int fd, std::string_view name, bool with_decoder) {
  silence_ffmpeg_log();
  const std::string file(name);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SpeechError::read_failed(file, core::last_errno_text()));
  if (S_ISDIR(st.st_mode)) return std::unexpected(SpeechError::read_failed(file, core::errno_text(EISDIR)));
  // Tested before the probe, which would otherwise report a file without bytes as not audio.
  if (st.st_size == 0) return std::unexpected(SpeechError::empty(file));

  std::unique_ptr<AvFile> self(new AvFile());
  self->source_ = std::make_unique<FdSource>(FdSource{.fd = fd, .size = st.st_size});
  // The buffer must come from av_malloc because FFmpeg may free or replace it. Until the context
  // exists nothing else owns it, hence the av_free on the failure path below.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return std::unexpected(SpeechError::read_failed(file, core::errno_text(ENOMEM)));
  self->io_ = avio_alloc_context(buffer, kIoBufferSize, 0, self->source_.get(), read_packet, nullptr, seek);
  if (self->io_ == nullptr) {
    av_free(buffer);
    return std::unexpected(SpeechError::read_failed(file, core::errno_text(ENOMEM)));
  }
  auto read_error = [&]() -> SpeechError {
    return SpeechError::read_failed(file, core::errno_text(self->source_->read_errno));
  };

  // The format is found from the bytes alone: the name's extension is not
  // offered as a hint, so that a text file called x.mp3 is not audio.
  const AVInputFormat* input = nullptr;
  // The bytes read while probing are given back to the I/O context, so avformat_open_input still
  // starts at the beginning of the file.
  if (av_probe_input_buffer2(self->io_, &input, "", nullptr, 0, 0) < 0 || input == nullptr) {
    if (self->source_->read_errno != 0) return std::unexpected(read_error());
    return std::unexpected(SpeechError::not_audio(file));
  }
  self->format_ = avformat_alloc_context();
  if (self->format_ == nullptr) return std::unexpected(SpeechError::read_failed(file, core::errno_text(ENOMEM)));
  self->format_->pb = self->io_;
  self->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  // A recognised format that cannot be opened is cut short or damaged (an
  // M4A cut before its index, a WAV cut inside its header).
  if (avformat_open_input(&self->format_, "", input, nullptr) < 0) {
    // avformat_open_input frees the context on failure.
    self->format_ = nullptr;
    // Checked first, so that a disk error in the middle of the header is not reported as a
    // truncated file.
    if (self->source_->read_errno != 0) return std::unexpected(read_error());
    return std::unexpected(SpeechError::truncated(file));
  }
  // Reads some packets to fill in parameters that the header may not state, so it has to run
  // before a stream is chosen and its rate and channels are read.
  if (avformat_find_stream_info(self->format_, nullptr) < 0) {
    if (self->source_->read_errno != 0) return std::unexpected(read_error());
    return std::unexpected(SpeechError::truncated(file));
  }
  const AVCodec* decoder = nullptr;
  // Because a decoder is asked for, a stream FFmpeg cannot decode is passed over, and
  // AVERROR_DECODER_NOT_FOUND comes back when audio exists but none of it has a decoder.
  const int index = av_find_best_stream(self->format_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (index == AVERROR_STREAM_NOT_FOUND || (index < 0 && index != AVERROR_DECODER_NOT_FOUND)) {
    return std::unexpected(SpeechError::not_audio(file));
  }
  if (index == AVERROR_DECODER_NOT_FOUND) {
    // The stream exists, its codec is not readable here: name it.
    for (unsigned i = 0; i < self->format_->nb_streams; ++i) {
      const AVCodecParameters* par = self->format_->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        return std::unexpected(SpeechError::unsupported(file, avcodec_get_name(par->codec_id)));
      }
    }
    return std::unexpected(SpeechError::not_audio(file));
  }
  self->stream_index_ = index;
  const AVStream* stream = self->format_->streams[index];
  const AVCodecParameters* par = stream->codecpar;

  AudioInfo& info = self->info_;
  info.container = self->format_->iformat->name;
  info.codec = avcodec_get_name(par->codec_id);
  info.sample_rate = par->sample_rate;
  info.channels = par->ch_layout.nb_channels;
  info.format = format_name(info.container, info.codec, *self->source_);
  // A stream counts in its own time base: 480000 units of 1/48000 make 10 seconds. The container's
  // length, used only when the stream has none, counts in AV_TIME_BASE units, so 10000000 is also
  // 10 seconds.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    info.duration_seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (self->format_->duration != AV_NOPTS_VALUE && self->format_->duration > 0) {
    info.duration_seconds = static_cast<double>(self->format_->duration) / AV_TIME_BASE;
  }
  // A length guessed from the bit rate still appears in info_, but trusted_duration_ stays empty.
  if (info.duration_seconds && self->format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    self->trusted_duration_ = info.duration_seconds;
  }
  if (info.sample_rate <= 0 || info.channels <= 0) return std::unexpected(SpeechError::not_audio(file));

  if (with_decoder) {
    self->codec_ = avcodec_alloc_context3(decoder);
    if (self->codec_ == nullptr) return std::unexpected(SpeechError::read_failed(file, core::errno_text(ENOMEM)));
    if (avcodec_parameters_to_context(self->codec_, par) < 0) {
      return std::unexpected(SpeechError::unsupported(file, info.codec));
    }
    // Gives the decoder the unit of the packets' timestamps, which the codec parameters copied
    // above do not carry.
    self->codec_->pkt_timebase = stream->time_base;
    if (avcodec_open2(self->codec_, decoder, nullptr) < 0) {
      return std::unexpected(SpeechError::unsupported(file, info.codec));
    }
  }
  return self;
}

// Also runs for a half-opened object, where members not reached are still null. With
// AVFMT_FLAG_CUSTOM_IO, avformat_close_input leaves the I/O context alone, so it is freed here,
// after the demuxer that used it. The buffer is taken from io_->buffer because FFmpeg may have
// replaced the one open allocated.
AvFile::~AvFile() {
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

// Uses the demuxer's logical place rather than source_->position, which runs ahead by whatever is
// still buffered. At byte 250 of 1000 the result is 0.25; it is capped at 1 in case the file grew
// after its size was taken.
double AvFile::byte_fraction() const {
  if (source_->size <= 0 || io_ == nullptr) return 0;
  const std::int64_t at = avio_tell(io_);
  if (at <= 0) return 0;
  return std::min(1.0, static_cast<double>(at) / static_cast<double>(source_->size));
}

}  // namespace speech::internal
