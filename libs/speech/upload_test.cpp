#include "speech/upload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "tests/support/spoken_audio.hpp"
#include "tests/support/temp_dir.hpp"

namespace speech {
namespace {

namespace fs = std::filesystem;
using core::testing::open_recording;
using core::testing::rms;
using core::testing::spoken_set;

// The piece's samples, decoded back from its bytes.
std::vector<std::int16_t> decode_piece(const UploadPiece& piece, const fs::path& dir, std::size_t index) {
  const fs::path path = dir / ("piece" + std::to_string(index) + "." + piece.extension);
  core::testing::write_file(path, piece.bytes);
  auto samples = decode_pcm16k(path);
  EXPECT_TRUE(samples) << samples.error().message();
  return samples ? std::move(*samples) : std::vector<std::int16_t>{};
}

// A file in a format providers read, and small enough, goes as it is; one
// too large is re-encoded as one Ogg/Opus piece when that fits.
TEST(Upload, SendsAFileAsItIsOrReencodedWhenThatFits) {
  const fs::path wav = spoken_set().sentence(0);
  const auto fd = open_recording(wav);
  const std::string bytes = core::testing::read_file(wav);

  const auto upload = upload_pieces(fd.get(), "take1.wav", bytes.size());
  ASSERT_TRUE(upload) << upload.error().message();
  const std::vector<UploadPiece>& as_is = upload->pieces;
  ASSERT_EQ(as_is.size(), 1u);
  EXPECT_EQ(as_is[0].bytes, bytes);
  EXPECT_EQ(as_is[0].extension, "wav");
  EXPECT_EQ(as_is[0].content_type, "audio/wav");

  const auto again = upload_pieces(fd.get(), "take1.wav", bytes.size() - 1);
  ASSERT_TRUE(again) << again.error().message();
  const std::vector<UploadPiece>& reencoded = again->pieces;
  ASSERT_EQ(reencoded.size(), 1u);
  const UploadPiece& piece = reencoded[0];
  EXPECT_EQ(piece.extension, "ogg");
  EXPECT_EQ(piece.content_type, "audio/ogg");
  EXPECT_TRUE(piece.bytes.starts_with("OggS"));
  EXPECT_NE(piece.bytes.find("OpusHead"), std::string::npos);
  EXPECT_LT(piece.bytes.size(), bytes.size() / 4);
  const core::testing::TempDir dir;
  const auto samples = decode_piece(piece, dir.path(), 0);
  const auto source = decode_pcm16k(wav);
  ASSERT_TRUE(source);
  EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(source->size()), 0.05 * kSampleRate);
  EXPECT_NEAR(piece.duration_seconds, static_cast<double>(source->size()) / kSampleRate, 0.01);
  EXPECT_EQ(again->duration_seconds, piece.duration_seconds);
}

// Three sentences a second of silence apart, with room for about five
// seconds a piece: cut into pieces that each fit, follow one another
// without a gap, and begin and end in silence; the silence after the last
// sentence is left out.
TEST(Upload, SplitsAtSilencesIntoPiecesThatFit) {
  const fs::path source = spoken_set().source();
  const auto whole = decode_pcm16k(source);
  ASSERT_TRUE(whole);
  const double seconds = static_cast<double>(whole->size()) / kSampleRate;
  constexpr std::size_t kLimit = 20000;
  const auto fd = open_recording(source);
  const auto upload = upload_pieces(fd.get(), "long.wav", kLimit);
  ASSERT_TRUE(upload) << upload.error().message();
  EXPECT_NEAR(upload->duration_seconds, seconds, 0.01);
  const std::vector<UploadPiece>& pieces = upload->pieces;
  ASSERT_GE(pieces.size(), 2u);
  const core::testing::TempDir dir;
  double next = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    const UploadPiece& piece = pieces[i];
    EXPECT_LE(piece.bytes.size(), kLimit);
    EXPECT_EQ(piece.extension, "ogg");
    EXPECT_NEAR(piece.offset_seconds, next, 1e-9);
    next = piece.offset_seconds + piece.duration_seconds;
    const auto samples = decode_piece(piece, dir.path(), i);
    ASSERT_GT(samples.size(), kSampleRate);
    EXPECT_NEAR(static_cast<double>(samples.size()) / kSampleRate, piece.duration_seconds, 0.05);
    // The 100 ms on each side of a cut are silence (the encoder's own
    // ramp-up aside), while the piece itself holds speech.
    const std::size_t edge = kSampleRate / 10;
    const std::span<const std::int16_t> all(samples);
    if (i > 0) {
      EXPECT_LT(rms(all.subspan(edge / 2, edge)), 200.0);
    }
    if (i + 1 < pieces.size()) {
      EXPECT_LT(rms(all.last(edge)), 200.0);
    }
    EXPECT_GT(rms(all), 500.0);
  }
  EXPECT_LT(next, seconds - 0.3);
  EXPECT_GT(next, seconds - 1.0);
}

TEST(Upload, RefusesALimitThatCannotHoldASecondAndStopsWhenCancelled) {
  const auto fd = open_recording(spoken_set().source());
  const auto tiny = upload_pieces(fd.get(), "long.wav", 5000);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(),
            "cannot encode audio for upload: long.wav cannot be cut into pieces of at most 5000 bytes");

  std::atomic<bool> cancel{true};
  const auto cancelled = upload_pieces(fd.get(), "long.wav", 20000, {}, {.cancel = &cancel});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, SpeechError::Kind::Cancelled);
}

}  // namespace
}  // namespace speech
