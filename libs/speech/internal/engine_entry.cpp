// The table of the speech engine's module; everything else in the module is
// hidden (it is built with -fvisibility=hidden), so these pointers reach
// the module's own definitions.

#include "speech/internal/decoder.hpp"
#include "speech/internal/engine.hpp"

namespace speech::internal {
namespace {

// Lambdas without captures convert to the plain function pointers of Engine. They also pick the
// overload: probe and decode_pcm16k are each called with a descriptor and with a path. A decoder
// is freed through this table too, so its destructor runs in the module that created it.
const Engine kEngine{
    .probe_fd = [](int fd, std::string_view name) { return probe(fd, name); },
    .probe_path = [](const std::filesystem::path& path) { return probe(path); },
    .decode_stream = [](int fd, std::string_view name, const DecodeLimits& limits, const Control& control,
                        const BlockSink& sink) { return decode_pcm16k_stream(fd, name, limits, control, sink); },
    .decode_fd = [](int fd, std::string_view name, const DecodeLimits& limits,
                    const Control& control) { return decode_pcm16k(fd, name, limits, control); },
    .decode_path = [](const std::filesystem::path& path, const DecodeLimits& limits,
                      const Control& control) { return decode_pcm16k(path, limits, control); },
    .upload = [](int fd, std::string_view name, std::size_t max_bytes, const DecodeLimits& limits,
                 const Control& control) { return upload_pieces(fd, name, max_bytes, limits, control); },
    .load_decoder = [](const std::filesystem::path& model_dir) { return Decoder::load(model_dir); },
    .feed = [](Decoder& decoder, std::span<const std::int16_t> samples) { return decoder.feed(samples); },
    .finish = [](Decoder& decoder) { return decoder.finish(); },
    .abandon = [](Decoder& decoder) { decoder.abandon(); },
    .free_decoder = [](Decoder* decoder) { DecoderDeleter()(decoder); },
};

}  // namespace
}  // namespace speech::internal

// The name must stay equal to the string in kEngineEntry, and extern "C" keeps it unmangled so
// that it can be looked up. The table has static storage: callers do not free it, and must not use
// it once the module is unloaded.
extern "C" __attribute__((visibility("default"))) const speech::internal::Engine* zorv_speech_engine_1() {
  return &speech::internal::kEngine;
}
