/*
 * Builds the errors of the speech code and turns them into text. Each factory sets the kind and
 * just the fields that kind needs, and message() later picks its wording by kind and reads those
 * same fields, so the two must be changed together. duration_text() words the limit of a recording
 * that is too long.
 */
#include "speech/speech_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace speech {

// Fields a factory does not name keep their defaults, so two errors made by the same factory from
// equal arguments compare equal.
SpeechError SpeechError::empty(std::string name) { return {.kind = Kind::Empty, .detail = std::move(name)}; }
SpeechError SpeechError::not_audio(std::string name) { return {.kind = Kind::NotAudio, .detail = std::move(name)}; }
SpeechError SpeechError::unsupported(std::string name, std::string codec) {
  return {.kind = Kind::Unsupported, .detail = std::move(name), .codec = std::move(codec)};
}
SpeechError SpeechError::truncated(std::string name) { return {.kind = Kind::Truncated, .detail = std::move(name)}; }
SpeechError SpeechError::too_long(std::string name, std::uint64_t limit_seconds) {
  return {.kind = Kind::TooLong, .detail = std::move(name), .limit_seconds = limit_seconds};
}
SpeechError SpeechError::read_failed(std::string name, std::string system) {
  return {.kind = Kind::ReadFailed, .detail = std::move(name), .system = std::move(system)};
}
SpeechError SpeechError::cancelled() { return {.kind = Kind::Cancelled}; }
SpeechError SpeechError::model_unavailable(std::string model_dir) {
  return {.kind = Kind::ModelUnavailable, .detail = std::move(model_dir)};
}
SpeechError SpeechError::recogniser_failed(std::string what) {
  return {.kind = Kind::RecogniserFailed, .detail = std::move(what)};
}
SpeechError SpeechError::encode_failed(std::string why) {
  return {.kind = Kind::EncodeFailed, .detail = std::move(why)};
}

SpeechError SpeechError::engine_unavailable(std::string why) {
  return {.kind = Kind::EngineUnavailable, .detail = std::move(why)};
}

// Splits into hours, minutes and seconds and leaves out the parts that are zero: 5400 gives 1, 30
// and 0, so "1 h 30 min".
std::string duration_text(std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds % 3600 / 60;
  const std::uint64_t rest = seconds % 60;
  std::string out;
  auto part = [&](std::uint64_t value, const char* unit) {
    if (value == 0) return;
    // The space goes in only once something is written, so 3605 gives "1 h 5 s" and 45 gives "45
    // s" with no leading space.
    if (!out.empty()) out += ' ';
    out += fmt::format("{} {}", value, unit);
  };
  part(hours, "h");
  part(minutes, "min");
  part(rest, "s");
  // Zero seconds skips all three parts, and the text would otherwise be empty.
  return out.empty() ? "0 s" : out;
}

std::string SpeechError::message() const {
  switch (kind) {
    case Kind::Empty: return fmt::format("empty audio file: {}", detail);
    case Kind::NotAudio: return fmt::format("not an audio file: {}", detail);
    case Kind::Unsupported: return fmt::format("unsupported audio format: {} ({})", detail, codec);
    case Kind::Truncated: return fmt::format("truncated or damaged audio file: {}", detail);
    case Kind::TooLong:
      return fmt::format("audio file too long: {} lasts more than {}", detail, duration_text(limit_seconds));
    case Kind::ReadFailed: return fmt::format("cannot read audio file {}: {}", detail, system);
    case Kind::Cancelled: return "transcription cancelled";
    case Kind::ModelUnavailable: return fmt::format("speech model unavailable: {}", detail);
    case Kind::RecogniserFailed: return fmt::format("speech recogniser failed: {}", detail);
    case Kind::EncodeFailed: return fmt::format("cannot encode audio for upload: {}", detail);
    case Kind::EngineUnavailable: return fmt::format("speech engine unavailable: {}", detail);
  }
  // Reached only when kind holds a value outside the enumerators, since each of them returns
  // above. Without a default case, compilers can warn when a new kind has no text.
  return "speech error";
}

}  // namespace speech
