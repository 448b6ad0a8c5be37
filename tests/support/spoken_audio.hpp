#pragma once
// Known sentences spoken by Debian's flite and encoded by ffmpeg into the
// formats phones and browsers write, made in a scratch directory at run time
// for the speech tests and benchmark. Header-only; throws on a failed tool.

#include <fcntl.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/edit_distance.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace core::testing {

// A recording opened for reading (its descriptor empty when it cannot be:
// the probe or decode given it then fails).
inline core::UniqueFd open_recording(const std::filesystem::path& path) {
  return core::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// How loud 16-bit samples are: their root mean square.
inline double rms(std::span<const std::int16_t> samples) {
  double sum = 0;
  for (const std::int16_t s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Runs a shell command, throwing when it fails.
inline void run_tool(const std::string& command) {
  if (std::system((command + " 2>/dev/null").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

// The voice flite speaks with: 16 kHz, the clearest of Debian's voices for
// the en-us recogniser.
inline constexpr std::string_view kFliteVoice = "kal16";

// Speaks `text` into `out` (a 16 kHz mono WAV file).
inline void speak(const std::string& text, const std::filesystem::path& out) {
  run_tool("flite -voice " + std::string(kFliteVoice) + " -t '" + text + "' -o '" + out.string() + "'");
}

// Joins WAV files into one at 16 kHz mono, with `gap` seconds of silence
// after each.
inline void join_with_silence(const std::vector<std::filesystem::path>& parts, double gap,
                              const std::filesystem::path& out) {
  std::string inputs;
  std::string graph;
  std::string labels;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    inputs += fmt::format(" -i '{}'", parts[i].string());
    graph += fmt::format("[{}]aresample=16000,apad=pad_dur={}[p{}];", i, gap, i);
    labels += fmt::format("[p{}]", i);
  }
  graph += fmt::format("{}concat=n={}:v=0:a=1", labels, parts.size());
  run_tool("ffmpeg -nostdin -v error -y" + inputs + " -filter_complex '" + graph + "' -ac 1 -ar 16000 '" +
           out.string() + "'");
}

struct Encoding {
  std::string name;       // the format as speech::AudioInfo names it, or a variant ("webm/opus (live)")
  std::string file;       // the file name written
  std::string arguments;  // ffmpeg's output options
};

// The encodings tried: what phones (M4A/AAC, 3GPP aside), browsers (WebM/Opus
// and Ogg/Opus from MediaRecorder, written as a live stream without a length)
// and recorders (WAV at 44.1 kHz stereo, MP3, FLAC, Ogg/Vorbis) produce.
inline const std::vector<Encoding>& encodings() {
  static const std::vector<Encoding> all = {
      {"wav", "speech.wav", "-ar 44100 -ac 2 -c:a pcm_s16le"},
      {"ogg/opus", "speech.opus.ogg", "-ar 48000 -c:a libopus -b:a 24k -f ogg"},
      {"ogg/vorbis", "speech.ogg", "-ar 44100 -c:a libvorbis -q:a 3"},
      {"webm/opus", "speech.webm", "-ar 48000 -c:a libopus -b:a 32k -f webm"},
      {"m4a/aac", "speech.m4a", "-ar 44100 -c:a aac -b:a 64k"},
      {"mp3", "speech.mp3", "-ar 44100 -c:a libmp3lame -b:a 64k"},
      {"flac", "speech.flac", "-ar 44100 -c:a flac"},
  };
  return all;
}

// Encodes `source` as `encoding` into `dir`; returns the file.
inline std::filesystem::path encode(const std::filesystem::path& source, const Encoding& encoding,
                                    const std::filesystem::path& dir) {
  const std::filesystem::path out = dir / encoding.file;
  run_tool("ffmpeg -nostdin -v error -y -i '" + source.string() + "' " + encoding.arguments + " '" + out.string() +
           "'");
  return out;
}

// Encodes as a browser's recorder does: WebM/Opus written to a pipe, so the
// file declares no length and has no index.
inline std::filesystem::path encode_live_webm(const std::filesystem::path& source, const std::filesystem::path& out) {
  run_tool("ffmpeg -nostdin -v error -y -i '" + source.string() + "' -ar 48000 -c:a libopus -b:a 32k -f webm - > '" +
           out.string() + "'");
  return out;
}

// The sentences spoken, in order, with a second of silence after each.
inline const std::vector<std::string>& spoken_sentences() {
  static const std::vector<std::string> sentences = {
      "the quick brown fox jumps over the lazy dog",
      "please call me back tomorrow morning",
      "remember to buy milk and bread on the way home",
  };
  return sentences;
}

// The name encoded() takes for a WebM/Opus file written as a live stream.
inline constexpr std::string_view kLiveWebm = "webm/opus (live)";

// The sentences spoken once per process, in a directory removed at exit:
// sentence<i>.wav each, all of them joined (source.wav), and the first two
// joined (pair.wav, shorter, since each encoding is recognised) and encoded
// in each format on first use.
class SpokenSet {
 public:
  SpokenSet() {
    std::vector<std::filesystem::path> parts;
    for (std::size_t i = 0; i < spoken_sentences().size(); ++i) {
      parts.push_back(sentence(i));
      speak(spoken_sentences()[i], parts.back());
    }
    join_with_silence(parts, 1.0, source());
    join_with_silence({parts[0], parts[1]}, 1.0, pair());
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path sentence(std::size_t i) const { return dir() / fmt::format("sentence{}.wav", i); }
  std::filesystem::path source() const { return dir() / "source.wav"; }
  std::filesystem::path pair() const { return dir() / "pair.wav"; }

  // pair.wav encoded as `name` (an Encoding's name, or kLiveWebm).
  std::filesystem::path encoded(std::string_view name) const {
    const std::lock_guard lock(mutex_);
    if (name == kLiveWebm) {
      const std::filesystem::path out = dir() / "live.webm";
      if (!std::filesystem::exists(out)) encode_live_webm(pair(), out);
      return out;
    }
    for (const Encoding& encoding : encodings()) {
      if (encoding.name != name) continue;
      const std::filesystem::path out = dir() / encoding.file;
      if (!std::filesystem::exists(out)) encode(pair(), encoding, dir());
      return out;
    }
    throw std::runtime_error("no encoding " + std::string(name));
  }

  // Every encoding, the live WebM last: its name and file.
  std::vector<std::pair<std::string, std::filesystem::path>> all_encoded() const {
    std::vector<std::pair<std::string, std::filesystem::path>> all;
    for (const Encoding& encoding : encodings()) all.emplace_back(encoding.name, encoded(encoding.name));
    all.emplace_back(std::string(kLiveWebm), encoded(kLiveWebm));
    return all;
  }

 private:
  TempDir dir_;
  mutable std::mutex mutex_;
};

inline const SpokenSet& spoken_set() {
  static const SpokenSet set;
  return set;
}

// The words of a text, lower case, without punctuation.
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    std::string kept;
    for (const char c : word) {
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
        kept += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (!kept.empty()) words.push_back(kept);
  }
  return words;
}

// The word-level edit distance from `reference` to `hypothesis` over the
// reference's word count.
inline double word_error_rate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = words_of(reference);
  const auto hyp = words_of(hypothesis);
  return ref.empty() ? 0 : static_cast<double>(core::edit_distance(ref, hyp)) / static_cast<double>(ref.size());
}

}  // namespace core::testing
