#include "speech/recogniser.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "tests/support/spoken_audio.hpp"

namespace speech {
namespace {

namespace fs = std::filesystem;
using core::testing::open_recording;
using core::testing::spoken_sentences;
using core::testing::spoken_set;
using core::testing::word_error_rate;

// The highest word error rate accepted for flite's kal16 voice through any of
// the encodings. 6.7 % was measured for every encoding on this machine: of
// the two sentences' 15 words, "jumps" is heard as "jumped" (4 % of the three
// sentences' 25 words). Two words wrong in fifteen pass, three do not.
constexpr double kMaxWordErrorRate = 0.15;

// The first `count` sentences as one text.
std::string sentences(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += spoken_sentences()[i] + " ";
  return text;
}

// One recogniser for the tests that do not look at the pool, so that the
// model is loaded once.
Recogniser& shared_recogniser() {
  static Recogniser recogniser({.max_decoders = 2});
  return recogniser;
}

TEST(Recogniser, WordErrorRateOfEveryFormat) {
  const auto files = spoken_set().all_encoded();
  // Two recordings at a time, one on each of the shared recogniser's decoders.
  std::vector<std::future<std::expected<Transcript, SpeechError>>> running;
  for (const auto& file : files) {
    running.push_back(std::async(std::launch::async, [path = file.second] {
      const auto fd = open_recording(path);
      return shared_recogniser().transcribe(fd.get(), path.filename().string());
    }));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& format = files[i].first;
    SCOPED_TRACE(format);
    const auto transcript = running[i].get();
    ASSERT_TRUE(transcript) << transcript.error().message();
    const double wer = word_error_rate(sentences(2), transcript->text);
    std::printf("  %-18s WER %5.1f %%  \"%s\"\n", format.c_str(), 100 * wer, transcript->text.c_str());
    EXPECT_LE(wer, kMaxWordErrorRate) << transcript->text;
    EXPECT_EQ(transcript->engine, "pocketsphinx");
    EXPECT_EQ(transcript->language, "en");
    EXPECT_EQ(transcript->model, "pocketsphinx-en-us");
  }
}

// Each sentence, spoken between silences, is one segment: in order, apart,
// inside the recording, and placed where the sentence was spoken.
TEST(Recogniser, SegmentsFollowTheSentences) {
  const auto& set = spoken_set();
  const auto samples = decode_pcm16k(set.source());
  ASSERT_TRUE(samples) << samples.error().message();
  const auto transcript = shared_recogniser().recognise(*samples);
  ASSERT_TRUE(transcript) << transcript.error().message();
  const double length = static_cast<double>(samples->size()) / kSampleRate;
  EXPECT_DOUBLE_EQ(transcript->duration_seconds, length);
  ASSERT_EQ(transcript->segments.size(), spoken_sentences().size()) << transcript->text;

  double sentence_start = 0;
  for (std::size_t i = 0; i < transcript->segments.size(); ++i) {
    const Segment& segment = transcript->segments[i];
    SCOPED_TRACE(segment.text);
    const auto sentence = decode_pcm16k(set.sentence(i));
    ASSERT_TRUE(sentence);
    const double sentence_end = sentence_start + static_cast<double>(sentence->size()) / kSampleRate;
    EXPECT_LT(segment.start, segment.end);
    EXPECT_GE(segment.start, sentence_start - 0.1);
    EXPECT_LE(segment.end, sentence_end + 0.1);
    EXPECT_GT(segment.end - segment.start, 0.6 * (sentence_end - sentence_start));
    EXPECT_LE(word_error_rate(spoken_sentences()[i], segment.text), 0.25);
    sentence_start = sentence_end + 1.0;
  }
  std::string joined;
  for (const Segment& segment : transcript->segments) joined += (joined.empty() ? "" : " ") + segment.text;
  EXPECT_EQ(transcript->text, joined);
}

TEST(Recogniser, ProgressRisesToOneAndCancelStopsAndFreesTheDecoder) {
  Recogniser recogniser({.max_decoders = 1});
  const fs::path path = spoken_set().sentence(1);
  {
    const auto fd = open_recording(path);
    std::vector<double> reported;
    const auto transcript =
        recogniser.transcribe(fd.get(), "speech.wav", {}, {.progress = [&](double f) { reported.push_back(f); }});
    ASSERT_TRUE(transcript) << transcript.error().message();
    ASSERT_GT(reported.size(), 5u);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(std::count(reported.begin(), reported.end(), 1.0), 1);
    EXPECT_EQ(reported.back(), 1.0);
  }
  {
    // Cancelled a third of the way in: no more work, and the decoder goes
    // back to the pool ready for the next recording.
    const auto fd = open_recording(path);
    std::atomic<bool> cancel{false};
    double last = 0;
    const auto transcript = recogniser.transcribe(fd.get(), "speech.wav", {},
                                                  {.progress =
                                                       [&](double f) {
                                                         last = f;
                                                         if (f >= 0.3) cancel = true;
                                                       },
                                                   .cancel = &cancel});
    ASSERT_FALSE(transcript);
    EXPECT_EQ(transcript.error().kind, SpeechError::Kind::Cancelled);
    EXPECT_LT(last, 0.5);
  }
  {
    std::atomic<bool> cancel{false};
    const auto fd = open_recording(path);
    const auto samples = decode_pcm16k(fd.get(), "speech.wav");
    ASSERT_TRUE(samples);
    const auto cancelled =
        recogniser.recognise(*samples, {.progress = [&](double) { cancel = true; }, .cancel = &cancel});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, SpeechError::Kind::Cancelled);
    const auto transcript = recogniser.recognise(*samples);
    ASSERT_TRUE(transcript) << transcript.error().message();
    EXPECT_LE(word_error_rate(spoken_sentences()[1], transcript->text), kMaxWordErrorRate) << transcript->text;
  }
  EXPECT_EQ(recogniser.loaded(), 1u);
}

// A pool of one decoder: a second caller waits for it (and gives up when
// cancelled), two recordings at once both finish on the one model, and a
// lease returned is reused, not loaded again.
TEST(Recogniser, PoolBoundsAndReusesDecoders) {
  Recogniser recogniser({.max_decoders = 1});
  {
    auto lease = recogniser.acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    std::atomic<bool> cancel{false};
    auto waiter = std::async(std::launch::async, [&] { return recogniser.acquire(&cancel); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    cancel = true;
    const auto waited = waiter.get();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, SpeechError::Kind::Cancelled);
  }
  const fs::path sentence = spoken_set().sentence(0);
  auto run = [&] {
    const auto fd = open_recording(sentence);
    return recogniser.transcribe(fd.get(), "sentence0.wav");
  };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // The second ran on the decoder the first gave back: its text does not
  // depend on what that decoder heard before.
  EXPECT_EQ(a->text, b->text);
  EXPECT_EQ(recogniser.loaded(), 1u);
  recogniser.release_idle();
  EXPECT_EQ(recogniser.loaded(), 0u);
}

TEST(Recogniser, MissingModelIsAnError) {
  Recogniser recogniser({.model_dir = "/nonexistent/model"});
  const auto lease = recogniser.acquire();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), "speech model unavailable: /nonexistent/model");
  EXPECT_EQ(recogniser.loaded(), 0u);
}

}  // namespace
}  // namespace speech
