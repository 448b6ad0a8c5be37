#include "speech/upload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "speech/internal/opus_writer.hpp"

namespace speech {

namespace {

using internal::OggOpusWriter;

// Energies are kept per window of 20 ms.
constexpr std::size_t kWindow = kSampleRate / 50;
// A cut is placed where the 300 ms around it are quietest.
constexpr std::size_t kQuietHalfRun = 7;
// Room kept in each piece for Ogg's and Opus's headers.
constexpr std::size_t kHeaderRoom = 4096;

struct Sendable {
  std::string_view extension;
  std::string_view content_type;
};

// The formats providers read as they are.
std::optional<Sendable> sendable(const AudioInfo& info) {
  if (info.format == "wav") return Sendable{"wav", "audio/wav"};
  if (info.format == "mp3") return Sendable{"mp3", "audio/mpeg"};
  if (info.format == "flac") return Sendable{"flac", "audio/flac"};
  if (info.format == "m4a/aac") return Sendable{"m4a", "audio/mp4"};
  if (info.format == "ogg/opus" || info.format == "ogg/vorbis") return Sendable{"ogg", "audio/ogg"};
  if (info.format == "webm/opus" || info.format == "webm/vorbis") return Sendable{"webm", "audio/webm"};
  return std::nullopt;
}

UploadPiece ogg_piece(std::string bytes, std::uint64_t first_sample, std::uint64_t samples) {
  return {.bytes = std::move(bytes),
          .extension = "ogg",
          .content_type = "audio/ogg",
          .offset_seconds = static_cast<double>(first_sample) / kSampleRate,
          .duration_seconds = static_cast<double>(samples) / kSampleRate};
}

std::expected<std::string, SpeechError> read_whole(int fd, const std::string& name) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(SpeechError::read_failed(name, core::last_errno_text()));
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SpeechError::read_failed(name, core::last_errno_text()));
    if (n == 0) return std::unexpected(SpeechError::truncated(name));
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The windows where pieces after the first start, and the window where the
// last piece ends. Each piece holds at most `budget` windows, and ends where
// the 300 ms around its end are quietest in the second half of what it could
// hold (the latest such place on a tie). Silence after the last sound (a
// window louder than a hundredth of the mean, 20 dB below it) is not sent
// beyond half a second: a piece of silence alone costs a request and may be
// heard as words.
struct Plan {
  std::vector<std::size_t> cuts;
  std::size_t end = 0;
};

Plan plan_cuts(const std::vector<double>& energies, std::size_t budget) {
  double sum = 0;
  for (const double energy : energies) sum += energy;
  const double floor = sum / static_cast<double>(std::max<std::size_t>(1, energies.size())) / 100;
  std::size_t loud_end = 0;  // after the last loud window
  for (std::size_t i = 0; i < energies.size(); ++i) {
    if (energies[i] > floor) loud_end = i + 1;
  }
  Plan plan{.end = std::min(energies.size(), loud_end + 25)};
  std::vector<double> prefix(energies.size() + 1, 0);
  for (std::size_t i = 0; i < energies.size(); ++i) prefix[i + 1] = prefix[i] + energies[i];
  auto around = [&](std::size_t at) {
    const std::size_t from = at > kQuietHalfRun ? at - kQuietHalfRun : 0;
    const std::size_t to = std::min(energies.size(), at + kQuietHalfRun + 1);
    return prefix[to] - prefix[from];
  };
  for (std::size_t start = 0; plan.end - start > budget;) {
    const std::size_t from = start + std::max<std::size_t>(1, budget / 2);
    const std::size_t to = start + budget;
    std::size_t best = to;
    double quietest = std::numeric_limits<double>::infinity();
    for (std::size_t at = from; at <= to; ++at) {
      if (const double value = around(at); value <= quietest) {
        quietest = value;
        best = at;
      }
    }
    if (best >= loud_end) {
      // Only silence would follow: the piece ends here, the last one.
      plan.end = best;
      break;
    }
    plan.cuts.push_back(best);
    start = best;
  }
  return plan;
}

// Decodes the recording again and encodes each stretch between cuts (in
// samples) as a piece of its own, up to `end`; nothing when a piece came out
// larger than max_bytes.
std::expected<std::optional<std::vector<UploadPiece>>, SpeechError> encode_pieces(
    int fd, std::string_view name, const std::vector<std::uint64_t>& cuts, std::uint64_t end, std::size_t max_bytes,
    const DecodeLimits& limits, const Control& control) {
  std::vector<UploadPiece> pieces;
  std::unique_ptr<OggOpusWriter> writer = TRY(OggOpusWriter::open(max_bytes));
  std::uint64_t at = 0;           // samples seen
  std::uint64_t piece_start = 0;  // where the current piece starts
  bool too_large = false;
  auto close_piece = [&]() -> std::expected<void, SpeechError> {
    TRY(writer->finish());
    too_large = too_large || !writer->whole();
    pieces.push_back(ogg_piece(writer->take(), piece_start, at - piece_start));
    return {};
  };
  const Control quiet{.cancel = control.cancel};
  TRY(decode_pcm16k_stream(
      fd, name, limits, quiet, [&](std::span<const std::int16_t> block) -> std::expected<void, SpeechError> {
        if (at >= end) return {};
        block = block.first(static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - at)));
        while (!block.empty()) {
          const std::size_t next = pieces.size();
          const std::uint64_t bound = next < cuts.size() ? cuts[next] : std::numeric_limits<std::uint64_t>::max();
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bound - at));
          TRY(writer->write(block.first(take)));
          at += take;
          block = block.subspan(take);
          if (at == bound) {
            TRY(close_piece());
            writer = TRY(OggOpusWriter::open(max_bytes));
            piece_start = at;
          }
        }
        return {};
      }));
  TRY(close_piece());
  if (too_large) return std::nullopt;
  return pieces;
}

}  // namespace

std::expected<Upload, SpeechError> upload_pieces(int fd, std::string_view name, std::size_t max_bytes,
                                                 const DecodeLimits& limits, const Control& control) {
  const std::string file(name);
  if (control.cancelled()) return std::unexpected(SpeechError::cancelled());
  const AudioInfo info = TRY(probe(fd, name));
  const auto limit_seconds = static_cast<double>(limits.max_duration.count());
  if (info.duration_seconds && *info.duration_seconds > limit_seconds) {
    return std::unexpected(SpeechError::too_long(file, static_cast<std::uint64_t>(limits.max_duration.count())));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SpeechError::read_failed(file, core::last_errno_text()));
  if (auto as_is = sendable(info); as_is && static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
    std::string bytes = TRY(read_whole(fd, file));
    const double seconds = info.duration_seconds.value_or(0);
    return Upload{.pieces = {{.bytes = std::move(bytes),
                              .extension = std::string(as_is->extension),
                              .content_type = std::string(as_is->content_type),
                              .duration_seconds = seconds}},
                  .duration_seconds = seconds};
  }

  // The whole recording re-encoded once, its loudness taken on the way.
  std::unique_ptr<OggOpusWriter> whole = TRY(OggOpusWriter::open(max_bytes));
  std::vector<double> energies;
  double window_sum = 0;
  std::size_t window_fill = 0;
  const Control quiet{.cancel = control.cancel};
  TRY(decode_pcm16k_stream(fd, name, limits, quiet,
                           [&](std::span<const std::int16_t> block) -> std::expected<void, SpeechError> {
                             for (const std::int16_t sample : block) {
                               window_sum += static_cast<double>(sample) * sample;
                               if (++window_fill == kWindow) {
                                 energies.push_back(window_sum);
                                 window_sum = 0;
                                 window_fill = 0;
                               }
                             }
                             return whole->write(block);
                           }));
  if (window_fill > 0) energies.push_back(window_sum);
  TRY(whole->finish());
  const std::uint64_t total = whole->samples();
  const double seconds = static_cast<double>(total) / kSampleRate;
  if (whole->whole()) return Upload{.pieces = {ogg_piece(whole->take(), 0, total)}, .duration_seconds = seconds};

  const double bytes_per_second = static_cast<double>(whole->size()) / seconds;
  whole.reset();
  const std::string too_small = file + " cannot be cut into pieces of at most " + std::to_string(max_bytes) + " bytes";
  // Opus varies its rate with the sound: a piece that came out too large is
  // planned again with less room.
  for (const double margin : {0.9, 0.75, 0.6, 0.45}) {
    if (max_bytes <= kHeaderRoom) break;
    const double budget_seconds = static_cast<double>(max_bytes - kHeaderRoom) / bytes_per_second * margin;
    if (budget_seconds < 1.0) break;
    const auto budget = static_cast<std::size_t>(budget_seconds * kSampleRate / kWindow);
    const Plan plan = plan_cuts(energies, budget);
    std::vector<std::uint64_t> cuts;
    for (const std::size_t window : plan.cuts) cuts.push_back(window * kWindow);
    auto pieces = TRY(
        encode_pieces(fd, name, cuts, std::min<std::uint64_t>(total, plan.end * kWindow), max_bytes, limits, control));
    if (pieces) return Upload{.pieces = std::move(*pieces), .duration_seconds = seconds};
  }
  return std::unexpected(SpeechError::encode_failed(too_small));
}

}  // namespace speech
