/*
 * Runs probing and decoding on spoken recordings in many encodings, whole, cut in half or over the
 * length limit, and checks the samples, the errors and the progress. The streaming tests pass a
 * sink that counts what it is given, which shows how much was delivered before an error as well as
 * on success. Expected lengths and loudness come from decoding the source recording with the same
 * functions, so those checks are relative to it. The last test needs no recording and pins the
 * wording of error messages.
 */
#include "speech/audio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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

double seconds_of(std::size_t samples) { return static_cast<double>(samples) / kSampleRate; }

// Every encoding is recognised for what it is, declares the source's length
// (except the live WebM, which declares none) and decodes to that length at
// 16 kHz mono, with the sound in it.
TEST(Audio, ProbesAndDecodesEveryFormat) {
  const auto& set = spoken_set();
  const auto source = decode_pcm16k(set.pair());
  ASSERT_TRUE(source) << source.error().message();
  const double length = seconds_of(source->size());
  // The too-long cases below use a limit of 5 s, which a shorter recording could stay within.
  ASSERT_GT(length, 6.0);

  for (const auto& [name, path] : set.all_encoded()) {
    SCOPED_TRACE(name);
    const bool live = name == core::testing::kLiveWebm;
    // The names in the set double as the format text probe() should give, except for the live
    // WebM, whose name is only a label.
    const std::string format = live ? "webm/opus" : name;
    const auto fd = open_recording(path);
    const auto info = probe(fd.get(), path.filename().string());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->format, format);
    EXPECT_GT(info->sample_rate, 0);
    if (live) {
      EXPECT_FALSE(info->duration_seconds);
    } else {
      ASSERT_TRUE(info->duration_seconds);
      EXPECT_NEAR(*info->duration_seconds, length, 0.1);
    }
    // Uses the descriptor that probe() has just read from, so this also shows that probing does
    // not spoil a later decode.
    const auto samples = decode_pcm16k(fd.get(), path.filename().string());
    ASSERT_TRUE(samples) << samples.error().message();
    // The tolerance is 1600 samples, room for the padding that codecs add or trim.
    EXPECT_NEAR(seconds_of(samples->size()), length, 0.1);
    // Silence of the right length would pass the check above but has an rms of 0. Half the
    // source's level leaves room for what lossy encoding changes.
    EXPECT_GT(rms(*samples), rms(*source) / 2);
    // The reads are positioned: the caller's offset is left where it was.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  }
}

// The bytes cut off a file in the table below.
std::string first_half(const fs::path& path) {
  // Keeps the front of the file, so a header stored there still declares the full length while the
  // sound stops midway.
  const std::string bytes = core::testing::read_file(path);
  return bytes.substr(0, bytes.size() / 2);
}

fs::path encoded(std::string_view name) { return spoken_set().encoded(name); }

TEST(Audio, RefusesBadInputNamingTheFile) {
  const core::testing::TempDir dir;
  std::string text;
  // Plain text of 6600 bytes, given an .ogg name below: the content has to decide, not the
  // extension.
  for (int i = 0; i < 200; ++i) text += "This is a note, not a recording.\n";
  // Each case carries its own limit, so one table covers damaged files and files that are merely
  // too long. The whole message is compared, which also checks that it names the file.
  struct Case {
    std::string name;
    std::string bytes;
    std::chrono::seconds limit;
    SpeechError::Kind kind;
    std::string message;
  };
  // Far longer than the recordings here, so in the cases that use it the limit is never the reason
  // for the refusal.
  const auto hours4 = std::chrono::seconds(std::chrono::hours(4));
  const std::vector<Case> cases = {
      {"note.ogg", text, hours4, SpeechError::Kind::NotAudio, "not an audio file: note.ogg"},
      {"empty.wav", "", hours4, SpeechError::Kind::Empty, "empty audio file: empty.wav"},
      {"cut.m4a", first_half(encoded("m4a/aac")), hours4, SpeechError::Kind::Truncated,
       "truncated or damaged audio file: cut.m4a"},
      {"cut.wav", first_half(encoded("wav")), hours4, SpeechError::Kind::Truncated,
       "truncated or damaged audio file: cut.wav"},
      {"cut.flac", first_half(encoded("flac")), hours4, SpeechError::Kind::Truncated,
       "truncated or damaged audio file: cut.flac"},
      {"cut.webm", first_half(encoded("webm/opus")), hours4, SpeechError::Kind::Truncated,
       "truncated or damaged audio file: cut.webm"},
      {"cut.mp3", first_half(encoded("mp3")), hours4, SpeechError::Kind::Truncated,
       "truncated or damaged audio file: cut.mp3"},
      // Refused from the length the container declares, before decoding.
      {"long.ogg", core::testing::read_file(encoded("ogg/opus")), std::chrono::seconds(5), SpeechError::Kind::TooLong,
       "audio file too long: long.ogg lasts more than 5 s"},
      // Declares no length: refused when the decoded sound passes the limit.
      {"long.webm", core::testing::read_file(encoded(core::testing::kLiveWebm)), std::chrono::seconds(5),
       SpeechError::Kind::TooLong, "audio file too long: long.webm lasts more than 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::write_file(dir.path() / c.name, c.bytes);
    const auto fd = open_recording(dir.path() / c.name);
    // Counted because blocks may rightly reach the sink before a fault is found; a refused file
    // does not mean that nothing was handed over.
    std::size_t handed = 0;
    const auto decoded =
        decode_pcm16k_stream(fd.get(), c.name, {.max_duration = c.limit}, {},
                             [&](std::span<const std::int16_t> block) -> std::expected<void, SpeechError> {
                               handed += block.size();
                               return {};
                             });
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.kind);
    EXPECT_EQ(decoded.error().message(), c.message);
    // At 5 s the bound is 80000 samples. Nineteen full blocks make 77824; a twentieth would make
    // 81920, so it is refused before the sink sees it.
    EXPECT_LE(handed, static_cast<std::size_t>(c.limit.count()) * kSampleRate);
  }
}

TEST(Audio, HandsBlocksAndReportsProgressUpToOne) {
  const fs::path path = encoded("ogg/opus");
  const auto fd = open_recording(path);
  std::vector<double> reported;
  std::size_t handed = 0;
  std::size_t largest = 0;
  const auto total =
      decode_pcm16k_stream(fd.get(), "speech.ogg", {}, {.progress = [&](double f) { reported.push_back(f); }},
                           [&](std::span<const std::int16_t> block) -> std::expected<void, SpeechError> {
                             handed += block.size();
                             largest = std::max(largest, block.size());
                             return {};
                           });
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_EQ(*total, handed);
  EXPECT_LE(largest, kBlockSamples);
  // Enough reports to make the order check meaningful, and an assertion because the last line
  // reads the second to last element.
  ASSERT_GT(reported.size(), 5u);
  // Strictly rising, not just never falling, because reports closer than a thousandth to the last
  // one are dropped.
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GT(reported[i], reported[i - 1]);
  EXPECT_GE(reported.front(), 0.0);
  EXPECT_EQ(reported.back(), 1.0);
  // With the check before it, this shows that 1 is reported once, at the end: earlier fractions
  // are capped at 0.999.
  EXPECT_LT(reported[reported.size() - 2], 1.0);
}

// Cancel is looked at between packets: set from the first progress report,
// the decoding stops with Cancelled and hands over nothing more than a block.
TEST(Audio, CancelStopsTheDecoding) {
  const auto fd = open_recording(encoded("flac"));
  std::atomic<bool> cancel{false};
  // Counts only what arrives after the first progress report has set the flag; blocks handed over
  // before it do not matter here.
  std::size_t handed_after = 0;
  bool stopped = false;
  const auto total = decode_pcm16k_stream(fd.get(), "speech.flac", {},
                                          {.progress =
                                               [&](double) {
                                                 stopped = true;
                                                 cancel = true;
                                               },
                                           .cancel = &cancel},
                                          [&](std::span<const std::int16_t> block) -> std::expected<void, SpeechError> {
                                            if (stopped) handed_after += block.size();
                                            return {};
                                          });
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, SpeechError::Kind::Cancelled);
  EXPECT_EQ(total.error().message(), "transcription cancelled");
  // The decoder looks at the flag before it reads the next packet, so little or nothing should
  // follow. The bound of 8192 samples, about half a second, leaves some slack.
  EXPECT_LE(handed_after, 2 * kBlockSamples);
}

// The consumer's error ends the decoding and comes back as it is.
TEST(Audio, SinkErrorIsReturned) {
  const auto fd = open_recording(encoded("mp3"));
  int calls = 0;
  const auto total = decode_pcm16k_stream(fd.get(), "speech.mp3", {}, {},
                                          [&](std::span<const std::int16_t>) -> std::expected<void, SpeechError> {
                                            // Two blocks are accepted first, so the error comes in
                                            // the middle of the decoding and not at its start.
                                            if (++calls == 3)
                                              return std::unexpected(SpeechError::recogniser_failed("x"));
                                            return {};
                                          });
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error(), SpeechError::recogniser_failed("x"));
  // Still 3 at the end: the sink is not called again after it has failed, not even for samples
  // left pending.
  EXPECT_EQ(calls, 3);
}

// Lengths are split into units, and those that are zero are left out: 14400 s reads "4 h", while
// 5430 s is 3600 + 1800 + 30 and shows all three.
TEST(Audio, ErrorTexts) {
  EXPECT_EQ(SpeechError::too_long("a.ogg", 4 * 3600).message(), "audio file too long: a.ogg lasts more than 4 h");
  EXPECT_EQ(SpeechError::too_long("a.ogg", 5430).message(),
            "audio file too long: a.ogg lasts more than 1 h 30 min 30 s");
  EXPECT_EQ(SpeechError::unsupported("a.mka", "dts").message(), "unsupported audio format: a.mka (dts)");
  EXPECT_EQ(SpeechError::read_failed("a.ogg", "Is a directory (os error 21)").message(),
            "cannot read audio file a.ogg: Is a directory (os error 21)");
}

}  // namespace
}  // namespace speech
