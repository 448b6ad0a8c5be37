#include "zorv_voice/path_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/utf8.hpp"

namespace zorv_voice {
namespace {

bool is_kept_char(UChar32 c) {
  if (c == ' ' || c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Step one of the name rule: every character that is not kept becomes '_'.
std::string replace_unkept(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  int32_t offset = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c >= 0 && is_kept_char(c)) {
      out.append(name.substr(start, offset - start));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

// Trims white space at both ends; the text holds only kept characters, so
// any white space in it is ASCII. Bytes from 0x80 up are parts of multi-byte
// characters (0x85 and 0xA0 end many of them), never white space.
std::string_view trim_white_space(std::string_view text) {
  auto is_space = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && u_isUWhiteSpace(byte) != 0;
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// One left-to-right pass replacing each non-overlapping pair of spaces.
std::string halve_space_pairs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

}  // namespace

std::filesystem::path audio_dir(const std::filesystem::path& data_dir, std::string_view sid_text) {
  return data_dir / "audio" / sid_text;
}

std::filesystem::path transforms_dir(const std::filesystem::path& data_dir, std::string_view sid_text) {
  return data_dir / "transforms" / sid_text;
}

std::string clean_name(std::string_view name) {
  const std::string replaced = replace_unkept(name);
  std::string halved = halve_space_pairs(trim_white_space(replaced));
  if (halved.empty()) return "untitled";
  return std::string(core::utf8_prefix(halved, 100));
}

std::string full_path(std::string_view parent_path, std::string_view name) {
  if (parent_path.empty()) return std::string(name);
  std::string path;
  path.reserve(parent_path.size() + 1 + name.size());
  path.append(parent_path).append("/").append(name);
  return path;
}

bool is_within(std::string_view path, std::string_view folder_path) {
  if (!path.starts_with(folder_path)) return false;
  return path.size() == folder_path.size() || path[folder_path.size()] == '/';
}

std::optional<std::string> rebase(std::string_view path, std::string_view old_prefix, std::string_view new_prefix) {
  if (!is_within(path, old_prefix)) return std::nullopt;
  std::string rebased(new_prefix);
  rebased.append(path.substr(old_prefix.size()));
  return rebased;
}

}  // namespace zorv_voice
