#pragma once
// Transcription of recordings by providers over HTTP(S): the OpenAI-compatible
// multipart form (Groq, DeepInfra, a local whisper server) and OpenRouter's
// JSON form, asked in order until one answers.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"

namespace ai {

struct TranscriptSegment {
  double start = 0;  // seconds from the start of the audio sent
  double end = 0;
  std::string text;

  bool operator==(const TranscriptSegment&) const = default;
};

// What a provider answered: the text, and what else it said (a local server
// may send the text alone).
struct TranscriptionResult {
  std::string text;
  std::optional<std::string> language;
  std::optional<double> duration_seconds;
  std::vector<TranscriptSegment> segments;
  Provider provider = Provider::Groq;  // who answered
  std::string model;                   // the model asked for there

  bool operator==(const TranscriptionResult&) const = default;
};

// One recording (or a piece of one) to send.
struct AudioUpload {
  std::string_view data;                // the bytes, owned by the caller
  std::string filename;                 // with the extension of its format, e.g. "take1.ogg"
  std::string content_type;             // e.g. "audio/ogg"
  std::string format;                   // for OpenRouter's input_audio: "wav", "mp3", "flac", "m4a", "ogg", "webm"
  std::optional<std::string> language;  // ISO-639-1; absent: the provider detects it
};

// One place to ask: a configured provider and the model's name there.
struct TranscriptionRoute {
  ProviderConfig config;
  std::string model;
};

// One exchange with one provider: POSTs the upload to
// <base URL without trailing slashes>/audio/transcriptions (as a
// multipart form, or OpenRouter's JSON with the audio in base64) and reads
// the answer (verbose_json: text, language, duration, segments). Blocks for
// up to config.timeout_secs; a set cancel flag stops it (AiError::cancelled).
std::expected<TranscriptionResult, AiError> send_transcription(const TranscriptionRoute& route,
                                                               const AudioUpload& upload,
                                                               const std::atomic<bool>* cancel = nullptr);

// Owned by its caller; the routes in the order they are asked.
struct TranscriptionClient {
  // A request's overall limit, upload included: a 25 MB piece on a slow
  // line and the provider's work on hours of audio take minutes.
  static constexpr std::uint64_t kTimeoutSecs = 600;

  std::vector<TranscriptionRoute> routes;

  // Reads the environment now: Groq (whisper-large-v3-turbo, then
  // whisper-large-v3), DeepInfra (openai/whisper-large-v3-turbo), OpenRouter
  // (openai/whisper-large-v3), each when its key is usable and its base-URL
  // variable is unset or an http(s) URL, as for chat; then the local whisper
  // server when ZORV_WHISPER_BASE_URL is an http(s) URL (no key;
  // ZORV_WHISPER_MODEL names its model, "whisper-1" when unset or empty).
  static TranscriptionClient from_env();

  // The routes of one provider only.
  TranscriptionClient only(Provider provider) const;

  // Asks the routes in order until one answers; every failure is kept for
  // the final error (AllProvidersFailed). ModelNotAvailable ("Whisper")
  // without routes; Cancelled as soon as the flag stops an exchange.
  std::expected<TranscriptionResult, AiError> transcribe(const AudioUpload& upload,
                                                         const std::atomic<bool>* cancel = nullptr) const;
};

}  // namespace ai
