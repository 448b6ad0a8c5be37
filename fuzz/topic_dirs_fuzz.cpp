// The topic and audio operations over a data directory that the input
// rearranges with symbolic links (a topic's directories, the audio and
// transforms parents, entries inside them) pointing at a directory outside
// the data directory: whatever the order of links and calls, nothing
// outside is ever created, changed or removed.
//
// Input: a sequence of steps, two bytes each (an action, an argument); a
// delete_audio step takes the next argument byte as a length and that many
// bytes as the file name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "quarn/store.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorv_voice/records.hpp"
#include "zorv_voice/voice_service.hpp"

namespace {

namespace fs = std::filesystem;

// Names and contents of everything below `dir`, links as their targets.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> seen;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::string content;
    if (it->is_symlink(error)) {
      content = "-> " + fs::read_symlink(it->path(), error).string();
    } else if (it->is_regular_file(error)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      content = text.str();
    }
    seen[fs::relative(it->path(), dir).string()] = content;
  }
  return seen;
}

struct Scene {
  core::testing::TempDir scratch;
  fs::path data = scratch.path() / "data";
  fs::path outside = scratch.path() / "outside";

  Scene() {
    fs::create_directories(outside / "sub");
    std::ofstream(outside / "take1.wav") << "a";
    std::ofstream(outside / "take1.ogg") << "b";
    std::ofstream(outside / "summary.md") << "c";
    std::ofstream(outside / "sub" / "deep.wav") << "d";
    fs::create_directories(data);
  }

  // Replaces the path (relative to the data directory) by a link to the
  // outside directory or to one of its files.
  void plant(std::uint8_t argument) {
    static constexpr std::string_view kPlaces[] = {
        "audio",        "transforms",       "audio/0001", "transforms/0001", "audio/0001/take1.wav",
        "audio/0001/x", "transforms/0001/y"};
    const fs::path relative(kPlaces[argument % std::size(kPlaces)]);
    const fs::path place = data / relative;
    std::error_code ignored;
    // The harness itself must not reach outside through a link it planted.
    fs::path parent = data;
    for (const fs::path& part : relative.parent_path()) {
      parent /= part;
      if (fs::is_symlink(parent, ignored)) return;
    }
    fs::create_directories(place.parent_path(), ignored);
    fs::remove_all(place, ignored);
    if (argument & 0x80) {
      fs::create_symlink(outside / "take1.wav", place, ignored);
    } else {
      fs::create_directory_symlink(outside, place, ignored);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scene scene;
  auto folders = quarn::Store<zorv_voice::Folder>::open(scene.data.string());
  auto topics = quarn::Store<zorv_voice::Topic>::open(scene.data.string());
  if (!folders || !topics) std::abort();
  const zorv_voice::VoiceService service(scene.data, *folders, *topics);
  (void)service.create_topic("Notes", "Home");  // sid 0001
  const auto before = snapshot(scene.outside);

  for (std::size_t at = 0; at + 1 < size; at += 2) {
    const unsigned action = data[at] % 8;
    const std::uint8_t argument = data[at + 1];
    const std::string sid = argument & 1 ? "0001" : "0002";
    switch (action) {
      case 0: scene.plant(argument); break;
      case 1: (void)service.reset_topic(sid); break;
      case 2: (void)service.delete_topic(sid); break;
      case 3: (void)service.get_audio_path(sid); break;
      case 4: (void)service.create_topic(std::string(1, static_cast<char>('a' + argument % 26)), "Home"); break;
      case 5: (void)service.delete_folder("0003"); break;
      case 6: (void)service.register_audio(sid, "take1.wav", "wav", 1); break;
      default: {
        const std::size_t length = std::min<std::size_t>(argument, size - at - 2);
        (void)service.delete_audio(sid, std::string_view(reinterpret_cast<const char*>(data + at + 2), length));
        at += length;
      }
    }
    if (snapshot(scene.outside) != before) {
      std::fprintf(stderr, "action %u at byte %zu changed the outside directory\n", action, at);
      std::abort();
    }
  }
  return 0;
}
