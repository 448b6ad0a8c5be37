// The public functions that need FFmpeg or pocketsphinx, passed to the
// speech engine's module, which is loaded on the first of them.

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/result.hpp"
#include "speech/audio.hpp"
#include "speech/internal/decoder.hpp"
#include "speech/internal/engine.hpp"
#include "speech/upload.hpp"

namespace speech {
namespace {

using internal::Engine;

// A program run from the build tree loads the module built beside it; an
// installed one, the module installed with it, found from the program's own
// place (<prefix>/bin/x → <prefix>/<libdir>/zorv-voice/), never from a
// path the environment names.
std::filesystem::path module_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string built_in = ZORV_BUILD_DIR "/";
  if (!error && self.string().starts_with(built_in)) return ZORV_SPEECH_ENGINE_BUILT;
  const std::filesystem::path bin = error ? std::filesystem::path("/usr/bin") : self.parent_path();
  return bin.parent_path() / ZORV_INSTALL_LIBDIR / "zorv-voice" / ZORV_SPEECH_ENGINE_FILE;
}

const std::expected<const Engine*, SpeechError>& engine() {
  static const std::expected<const Engine*, SpeechError> loaded = []() -> std::expected<const Engine*, SpeechError> {
    const std::string path = module_path().string();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = ::dlerror();
      return std::unexpected(SpeechError::engine_unavailable(path + ": " + (why != nullptr ? why : "cannot load it")));
    }
    auto entry = reinterpret_cast<internal::EngineEntry>(::dlsym(module, internal::kEngineEntry));
    if (entry == nullptr) {
      return std::unexpected(SpeechError::engine_unavailable(path + ": not the engine of this build"));
    }
    return entry();
  }();
  return loaded;
}

}  // namespace

std::expected<AudioInfo, SpeechError> probe(int fd, std::string_view name) {
  const Engine* api = TRY(engine());
  return api->probe_fd(fd, name);
}

std::expected<AudioInfo, SpeechError> probe(const std::filesystem::path& path) {
  const Engine* api = TRY(engine());
  return api->probe_path(path);
}

std::expected<std::uint64_t, SpeechError> decode_pcm16k_stream(int fd, std::string_view name,
                                                               const DecodeLimits& limits, const Control& control,
                                                               const BlockSink& sink) {
  const Engine* api = TRY(engine());
  return api->decode_stream(fd, name, limits, control, sink);
}

std::expected<std::vector<std::int16_t>, SpeechError> decode_pcm16k(int fd, std::string_view name,
                                                                    const DecodeLimits& limits,
                                                                    const Control& control) {
  const Engine* api = TRY(engine());
  return api->decode_fd(fd, name, limits, control);
}

std::expected<std::vector<std::int16_t>, SpeechError> decode_pcm16k(const std::filesystem::path& path,
                                                                    const DecodeLimits& limits,
                                                                    const Control& control) {
  const Engine* api = TRY(engine());
  return api->decode_path(path, limits, control);
}

std::expected<Upload, SpeechError> upload_pieces(int fd, std::string_view name, std::size_t max_bytes,
                                                 const DecodeLimits& limits, const Control& control) {
  const Engine* api = TRY(engine());
  return api->upload(fd, name, max_bytes, limits, control);
}

namespace internal {

// A decoder exists only once the module gave it, so the module is loaded
// whenever these run.
std::expected<DecoderPtr, SpeechError> Decoder::load(const std::filesystem::path& model_dir) {
  const Engine* api = TRY(engine());
  return api->load_decoder(model_dir);
}

std::expected<void, SpeechError> Decoder::feed(std::span<const std::int16_t> samples) {
  return (*engine())->feed(*this, samples);
}

std::expected<Transcript, SpeechError> Decoder::finish() { return (*engine())->finish(*this); }

void Decoder::abandon() { (*engine())->abandon(*this); }

void DecoderDeleter::operator()(Decoder* decoder) const {
  if (decoder != nullptr) (*engine())->free_decoder(decoder);
}

}  // namespace internal
}  // namespace speech
