#pragma once
// The container of a recording, told from its first bytes: what the clients
// (zorvctl's `audio add`, the web page's uploads) register as the file's
// format. The extension alone says nothing about the bytes (a phone's ".m4a"
// may be named ".wav" by hand), so it is only the fallback of zorvctl's
// import, whose files were written by export.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Bytes enough for every signature looked at.
inline constexpr std::size_t kAudioSniffBytes = 16;

// "wav" (RIFF/WAVE), "ogg" (OggS: Opus, Vorbis or FLAC inside), "webm"
// (EBML), "m4a" (an ISO media file: ftyp at offset 4), "mp3" (an ID3 tag or
// an MPEG audio frame), "aac" (an ADTS frame), "flac" (fLaC); nothing for
// anything else, or for too few bytes.
std::optional<std::string> sniff_audio_format(std::string_view head);

// Every format sniff_audio_format names, for --format.
const std::vector<std::string>& audio_formats();

// The format a file name's extension suggests (".opus" is "ogg", ".mp4" is
// "m4a"); nothing for an unknown extension.
std::optional<std::string> audio_format_of_name(std::string_view filename);

}  // namespace core
