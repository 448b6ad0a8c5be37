#pragma once
// What the store and voice benchmarks share: a data directory with both
// stores and a service on it, filled with typical topics, and the raw read
// floor they are measured against (open, read and close every object file).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "qtoml/qtoml.hpp"
#include "quarn/store.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorv_voice/records.hpp"
#include "zorv_voice/voice_service.hpp"

namespace zorv_bench {

namespace fs = std::filesystem;

// A topic of the size clients typically keep (~410 bytes of object text).
inline zorv_voice::Topic typical_topic(const std::string& name, const std::string& parent, int serial) {
  zorv_voice::Topic topic = zorv_voice::new_topic(name, parent);
  topic.content = "A short voice note about the errands of the day, number " + std::to_string(serial) + ".";
  topic.audio_files.push_back({"take1.wav", "wav", 48000, 1767225600});
  return topic;
}

// A data directory under /tmp with both stores and a service; removed at
// destruction.
class Data {
 public:
  Data() {
    folders_ = std::make_unique<quarn::Store<zorv_voice::Folder>>(
        quarn::Store<zorv_voice::Folder>::open(root_.string()).value());
    topics_ = std::make_unique<quarn::Store<zorv_voice::Topic>>(
        quarn::Store<zorv_voice::Topic>::open(root_.string()).value());
    fs::create_directories(root_ / "topic");
    fs::create_directories(root_ / "folder");
    fresh_service();
  }

  // A new service on the same stores: its index starts empty.
  void fresh_service() { voice_ = std::make_unique<zorv_voice::VoiceService>(root_, *folders_, *topics_); }

  // Writes typical topics as files directly (no syncs, sids from 1,000,000
  // up, above what the store allocates), so that 100,000 are made in
  // seconds.
  void add_topics(int count, const std::string& parent, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      zorv_voice::Topic topic = typical_topic(prefix + std::to_string(i), parent, i);
      topic.sid = quarn::Sid{next_sid_++, 6};
      core::testing::write_file(root_ / "topic" / (quarn::to_text(topic.sid) + ".qtoml"),
                                qtoml::to_qtoml(topic).value());
    }
  }
  void add_folders(int count, const std::string& parent, const std::string& prefix) {
    for (int i = 0; i < count; ++i) add_folder(prefix + std::to_string(i), parent);
  }
  zorv_voice::Folder add_folder(const std::string& name, const std::string& parent) {
    zorv_voice::Folder folder = zorv_voice::new_folder(name, parent);
    if (!folders_->set(folder)) std::abort();
    return folder;
  }

  const zorv_voice::VoiceService& voice() const { return *voice_; }
  const quarn::Store<zorv_voice::Topic>& topics() const { return *topics_; }
  const fs::path& root() const { return root_; }

 private:
  core::testing::TempDir dir_{"/tmp"};
  const fs::path root_ = dir_.path();
  std::uint64_t next_sid_ = 1'000'000;
  std::unique_ptr<quarn::Store<zorv_voice::Folder>> folders_;
  std::unique_ptr<quarn::Store<zorv_voice::Topic>> topics_;
  std::unique_ptr<zorv_voice::VoiceService> voice_;
};

// Lists the store directories of `kinds` under root and opens, reads and
// closes every file in them: what any scan of those stores must at least do.
inline std::size_t read_all_files(const fs::path& root,
                                  std::initializer_list<const char*> kinds = {"folder", "topic"}) {
  std::size_t bytes = 0;
  char buffer[65536];
  for (const char* kind : kinds) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / kind, error)) {
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes += static_cast<std::size_t>(got);
      ::close(fd);
    }
  }
  return bytes;
}

}  // namespace zorv_bench
