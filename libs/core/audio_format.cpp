/*
 * Names an audio format from a recording's leading bytes or, separately, from a file name's
 * extension. The signatures are tried in turn and the loosest, the MPEG frame sync, comes last.
 * Both ways yield names from the one list in audio_formats, which the extension lookup also uses
 * as its filter.
 */
#include "core/audio_format.hpp"

#include <algorithm>
#include <cctype>

namespace core {

namespace {

// The length check comes first, so a head that is too short simply does not match.
bool at(std::string_view head, std::size_t offset, std::string_view magic) {
  return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
}

// Without the cast, a byte such as 0xff would be negative where char is signed and fail the
// comparisons below.
unsigned byte(std::string_view head, std::size_t i) { return static_cast<unsigned char>(head[i]); }

}  // namespace

std::optional<std::string> sniff_audio_format(std::string_view head) {
  if (at(head, 0, "RIFF") && at(head, 8, "WAVE")) return "wav";
  if (at(head, 0, "OggS")) return "ogg";
  if (at(head, 0, "\x1a\x45\xdf\xa3")) return "webm";
  if (at(head, 4, "ftyp")) return "m4a";
  if (at(head, 0, "fLaC")) return "flac";
  if (at(head, 0, "ID3")) return "mp3";
  if (head.size() >= 2 && byte(head, 0) == 0xff && (byte(head, 1) & 0xe0) == 0xe0) {
    // A frame sync: 11 bits set. The two layer bits are 00 in an ADTS
    // (AAC) header and name layer III, II or I otherwise; version bits 01
    // are reserved.
    const unsigned layer = (byte(head, 1) >> 1) & 0x3;
    const unsigned version = (byte(head, 1) >> 3) & 0x3;
    // 0xf1 has layer 00 and a high nibble of f, so it is "aac"; 0xe9 also has layer 00 but a high
    // nibble of e, so it is nothing. 0xfb has layer 01 and version 11 and goes on to "mp3".
    if (layer == 0) return (byte(head, 1) & 0xf0) == 0xf0 ? std::optional<std::string>("aac") : std::nullopt;
    if (version != 1) return "mp3";
  }
  return std::nullopt;
}

const std::vector<std::string>& audio_formats() {
  static const std::vector<std::string> all = {"wav", "ogg", "webm", "m4a", "mp3", "aac", "flac"};
  return all;
}

std::optional<std::string> audio_format_of_name(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // A name that ends in a dot gives an empty extension, which matches no format.
  std::string ext(filename.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "opus" || ext == "oga") return "ogg";
  if (ext == "mp4") return "m4a";
  if (std::ranges::find(audio_formats(), ext) != audio_formats().end()) return ext;
  return std::nullopt;
}

}  // namespace core
