// The sorted record writer against the path it replaced: a topic and a
// folder built from arbitrary bytes (split into fields at NUL bytes) must
// come out byte for byte as to_json() read again and written sorted.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_voice/record_json.hpp"

namespace {

std::vector<std::string> fields_of(std::string_view bytes) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == '\0') {
      fields.emplace_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  while (fields.size() < 8) fields.emplace_back();
  return fields;
}

template <class T>
void check(const T& value) {
  const std::string old_path =
      nlohmann::json::parse(zorv_voice::to_json(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (zorv_voice::sorted_json(value) != old_path) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fields_of(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint64_t number = size * 0x9E3779B97F4A7C15ull;
  zorv_voice::Topic topic = zorv_voice::new_topic(fields[0], fields[1]);
  topic.sid = quarn::Sid{number % 2176782336, 6};
  topic.created_at = number;
  topic.content = fields[2];
  topic.audio_files.push_back({fields[3], fields[4], number >> 3, size});
  topic.transforms.push_back({fields[5], fields[6], size, number >> 7});
  check(topic);
  zorv_voice::Folder folder = zorv_voice::new_folder(fields[7], fields[0]);
  folder.updated_at = number;
  check(folder);
  check(std::vector<zorv_voice::Topic>{topic, topic});
  return 0;
}
