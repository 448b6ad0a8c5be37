#include "zorvctl/internal/data_dir.hpp"

#include "core/result.hpp"
#include "zorvctl/internal/local_files.hpp"

namespace zorvctl::internal {
namespace {

using nlohmann::json;

// A transform read for display or search; far more than any reply.
constexpr std::size_t kMaxTransformRead = 64 * 1024 * 1024;

}  // namespace

Result<std::filesystem::path> data_dir(const Context& ctx, const std::string& sid) {
  json audio = TRY(ctx.client.call({voice("get_audio_path"), {{"topic_sid", sid}}}));
  if (!audio.is_string()) return fail(Exit::Service, "the audio path is not a text");
  return std::filesystem::path(audio.get<std::string>()).parent_path().parent_path();
}

Result<std::string> transform_text(const std::filesystem::path& data, const std::string& sid,
                                   const TransformEntry& entry) {
  const std::string& filename = entry.filename;
  if (!is_plain_name(filename)) return fail(Exit::Service, "the transform entry names no file");
  // Reached without following a link planted in the data directory.
  const LocalDir dir = TRY(open_local_dir(data, false));
  return read_below(dir, "transforms/" + sid + "/" + filename, kMaxTransformRead);
}

}  // namespace zorvctl::internal
