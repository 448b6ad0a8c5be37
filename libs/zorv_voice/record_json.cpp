#include "zorv_voice/record_json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>

#include "core/buffer_cache.hpp"
#include "core/utf8.hpp"

namespace zorv_voice {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, sizeof code);
    }
  }
}

void append_u64(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_sid(std::string& out, const quarn::Sid& sid) { append_json_string(out, quarn::to_text(sid)); }

void append_entry(std::string& out, const AudioFileInfo& entry) {
  out += R"({"created_at":)";
  append_u64(out, entry.created_at);
  out += R"(,"filename":)";
  append_json_string(out, entry.filename);
  out += R"(,"format":)";
  append_json_string(out, entry.format);
  out += R"(,"size":)";
  append_u64(out, entry.size);
  out += '}';
}

void append_entry(std::string& out, const TransformInfo& entry) {
  out += R"({"created_at":)";
  append_u64(out, entry.created_at);
  out += R"(,"filename":)";
  append_json_string(out, entry.filename);
  out += R"(,"size":)";
  append_u64(out, entry.size);
  out += R"(,"style":)";
  append_json_string(out, entry.style);
  out += '}';
}

template <class E>
void append_entries(std::string& out, const std::vector<E>& entries) {
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    append_entry(out, entries[i]);
  }
  out += ']';
}

template <class R>
std::string array_of(const std::vector<R>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    append_sorted_json(out, records[i]);
  }
  out += ']';
  return out;
}

}  // namespace

void append_sorted_json(std::string& out, const Topic& topic) {
  out += R"({"audio_files":)";
  append_entries(out, topic.audio_files);
  out += R"(,"content":)";
  append_json_string(out, topic.content);
  out += R"(,"created_at":)";
  append_u64(out, topic.created_at);
  out += R"(,"name":)";
  append_json_string(out, topic.name);
  out += R"(,"parent_path":)";
  append_json_string(out, topic.parent_path);
  out += R"(,"sid":)";
  append_sid(out, topic.sid);
  out += R"(,"transforms":)";
  append_entries(out, topic.transforms);
  out += R"(,"updated_at":)";
  append_u64(out, topic.updated_at);
  out += '}';
}

void append_sorted_json(std::string& out, const Folder& folder) {
  out += R"({"created_at":)";
  append_u64(out, folder.created_at);
  out += R"(,"name":)";
  append_json_string(out, folder.name);
  out += R"(,"parent_path":)";
  append_json_string(out, folder.parent_path);
  out += R"(,"sid":)";
  append_sid(out, folder.sid);
  out += R"(,"updated_at":)";
  append_u64(out, folder.updated_at);
  out += '}';
}

std::string sorted_json(const Topic& topic) {
  std::string out;
  append_sorted_json(out, topic);
  return out;
}

std::string sorted_json(const Folder& folder) {
  std::string out;
  append_sorted_json(out, folder);
  return out;
}

std::string sorted_json(const std::vector<Topic>& topics) { return array_of(topics); }
std::string sorted_json(const std::vector<Folder>& folders) { return array_of(folders); }

void append_json_string(std::string& out, std::string_view text) {
  if (!core::is_valid_utf8(text)) {
    // Rare enough to leave to the general writer, which replaces bad bytes.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.substr(run, i - run));
    append_escape(out, c);
    run = i + 1;
  }
  out.append(text.substr(run));
  out += '"';
}

std::string json_array(const std::vector<std::string_view>& items) {
  std::size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
  for (std::string_view item : items) size += item.size();
  std::string out = core::take_buffer(size + kWrapRoom);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace zorv_voice
