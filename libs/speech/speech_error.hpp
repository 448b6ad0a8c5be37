#pragma once
// The failure of reading or recognising one recording.

#include <cstdint>
#include <string>

namespace speech {

struct SpeechError {
  enum class Kind {
    Empty,              // a file of no bytes, or one that holds no sound: the file's name
    NotAudio,           // no audio format recognised, or no audio stream in it: the file's name
    Unsupported,        // an audio stream no decoder here reads: the file's name; codec
    Truncated,          // cut short or damaged (a recognised format that cannot be read to its end): the file's name
    TooLong,            // lasts more than the limit: the file's name; limit_seconds
    ReadFailed,         // a read of the file failed: the file's name; system (the system's text)
    Cancelled,          // the caller's cancel flag was set: no detail
    ModelUnavailable,   // the recogniser's model could not be loaded: the model's directory
    RecogniserFailed,   // the recogniser refused the audio: which call failed
    EncodeFailed,       // the audio could not be re-encoded for an upload: why
    EngineUnavailable,  // the speech engine's module could not be loaded: its path and why
  };
  Kind kind = Kind::NotAudio;
  std::string detail;
  std::string codec;                // Unsupported
  std::string system;               // ReadFailed
  std::uint64_t limit_seconds = 0;  // TooLong

  static SpeechError empty(std::string name);
  static SpeechError not_audio(std::string name);
  static SpeechError unsupported(std::string name, std::string codec);
  static SpeechError truncated(std::string name);
  static SpeechError too_long(std::string name, std::uint64_t limit_seconds);
  static SpeechError read_failed(std::string name, std::string system);
  static SpeechError cancelled();
  static SpeechError model_unavailable(std::string model_dir);
  static SpeechError recogniser_failed(std::string what);
  static SpeechError encode_failed(std::string why);
  static SpeechError engine_unavailable(std::string why);

  // The text, e.g. "not an audio file: take1.ogg" or
  // "audio file too long: talk.opus lasts more than 4 h".
  std::string message() const;

  bool operator==(const SpeechError&) const = default;
};

// A duration as the texts show it: "4 h", "90 min", "45 s", "1 h 30 min".
std::string duration_text(std::uint64_t seconds);

}  // namespace speech
