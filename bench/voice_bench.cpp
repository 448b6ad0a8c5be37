// The voice operations that scan whole stores, each measured beside the raw
// read floor of the same object files (open, read, close each one) taken in
// the same run: list_all_topics at 1,000 and 10,000 topics, create_topic as
// the 10,001st topic, and rename_folder of a folder with 1,000 descendants
// among 10,000 records.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "tests/support/temp_dir.hpp"
#include "quarn/store.hpp"
#include "zorv_voice/records.hpp"
#include "zorv_voice/voice_service.hpp"

namespace {

namespace fs = std::filesystem;
using zorv_voice::Folder;
using zorv_voice::Topic;

// A data directory under /tmp with both stores and a service; removed at
// destruction.
class Data {
 public:
  Data() {
    folders_ = std::make_unique<quarn::Store<Folder>>(quarn::Store<Folder>::open(root_.string()).value());
    topics_ = std::make_unique<quarn::Store<Topic>>(quarn::Store<Topic>::open(root_.string()).value());
    voice_ = std::make_unique<zorv_voice::VoiceService>(root_, *folders_, *topics_);
  }

  // Stores records directly, without the per-call duplicate scan.
  void add_topics(int count, const std::string& parent, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      Topic topic = zorv_voice::new_topic(prefix + std::to_string(i), parent);
      topic.content = "A short voice note about the errands of the day, number " + std::to_string(i) + ".";
      topic.audio_files.push_back({"take1.wav", "wav", 48000, 1767225600});
      if (!topics_->set(topic)) std::abort();
    }
  }
  void add_folders(int count, const std::string& parent, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      Folder folder = zorv_voice::new_folder(prefix + std::to_string(i), parent);
      if (!folders_->set(folder)) std::abort();
    }
  }
  Folder add_folder(const std::string& name, const std::string& parent) {
    Folder folder = zorv_voice::new_folder(name, parent);
    if (!folders_->set(folder)) std::abort();
    return folder;
  }

  const zorv_voice::VoiceService& voice() const { return *voice_; }
  const quarn::Store<Topic>& topics() const { return *topics_; }
  const fs::path& root() const { return root_; }

 private:
  core::testing::TempDir dir_{"/tmp"};
  const fs::path root_ = dir_.path();
  std::unique_ptr<quarn::Store<Folder>> folders_;
  std::unique_ptr<quarn::Store<Topic>> topics_;
  std::unique_ptr<zorv_voice::VoiceService> voice_;
};

// Lists the directories and opens, reads and closes every object file: what
// any scan of the stores must at least do.
std::size_t read_all_files(const fs::path& root) {
  std::size_t bytes = 0;
  char buffer[65536];
  for (const char* kind : {"folder", "topic"}) {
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

using zorv_bench::measure;
using zorv_bench::Sample;

// The fastest of `runs` calls of fn, wall and CPU taken separately.
template <class Fn>
Sample best_of(int runs, Fn&& fn) {
  Sample best{1e300, 1e300};
  for (int i = 0; i < runs; ++i) {
    const Sample one = measure(fn);
    best.wall_ms = std::min(best.wall_ms, one.wall_ms);
    best.cpu_ms = std::min(best.cpu_ms, one.cpu_ms);
  }
  return best;
}

// Time of the measured calls, summed over the iterations.
class OpClock {
 public:
  template <class Fn>
  auto time(Fn&& fn) {
    decltype(fn()) result;
    const Sample one = measure([&] { result = fn(); });
    total_.wall_ms += one.wall_ms;
    total_.cpu_ms += one.cpu_ms;
    ++calls_;
    return result;
  }
  Sample mean() const { return calls_ ? Sample{total_.wall_ms / calls_, total_.cpu_ms / calls_} : Sample{}; }

 private:
  Sample total_;
  int calls_ = 0;
};

// Sets the operation's mean, the floor and their ratios on the state.
void report_floor(benchmark::State& state, const Data& data, const OpClock& clock) {
  const Sample floor = best_of(5, [&] { benchmark::DoNotOptimize(read_all_files(data.root())); });
  const Sample op = clock.mean();
  state.counters["op_ms"] = op.wall_ms;
  state.counters["floor_ms"] = floor.wall_ms;
  state.counters["x_floor"] = op.wall_ms / floor.wall_ms;
  state.counters["op_cpu_ms"] = op.cpu_ms;
  state.counters["floor_cpu_ms"] = floor.cpu_ms;
  state.counters["x_floor_cpu"] = op.cpu_ms / floor.cpu_ms;
}

void BM_ListAllTopics(benchmark::State& state) {
  Data data;
  data.add_topics(static_cast<int>(state.range(0)), "Home", "note ");
  OpClock clock;
  for (auto _ : state) {
    auto topics = clock.time([&] { return data.voice().list_all_topics(); });
    if (!topics || topics->size() != static_cast<std::size_t>(state.range(0))) std::abort();
    benchmark::DoNotOptimize(topics);
  }
  report_floor(state, data, clock);
}
BENCHMARK(BM_ListAllTopics)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateTopicAt10000(benchmark::State& state) {
  Data data;
  data.add_topics(10000, "Home", "note ");
  const Sample list = best_of(3, [&] { benchmark::DoNotOptimize(data.voice().list_all_topics()); });
  int serial = 0;
  OpClock clock;
  for (auto _ : state) {
    const std::string name = "new note " + std::to_string(serial++);
    auto topic = clock.time([&] { return data.voice().create_topic(name, "Home"); });
    if (!topic) std::abort();
    state.PauseTiming();
    if (!data.voice().delete_topic(quarn::to_text(topic->sid))) std::abort();
    state.ResumeTiming();
  }
  report_floor(state, data, clock);
  state.counters["list_all_ms"] = list.wall_ms;
  state.counters["x_list_all"] = clock.mean().wall_ms / list.wall_ms;
  state.counters["x_list_all_cpu"] = clock.mean().cpu_ms / list.cpu_ms;
}
BENCHMARK(BM_CreateTopicAt10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// 10,000 records: folder "Home" with 100 subfolders holding 899 topics
// (1,000 descendants in all, 999 of which are rewritten per rename), and
// 9,000 unrelated topics elsewhere.
void BM_RenameFolder1000Of10000(benchmark::State& state) {
  Data data;
  const Folder home = data.add_folder("Home", "");
  data.add_folders(100, "Home", "sub ");
  data.add_topics(899, "Home/sub 7", "child ");
  data.add_topics(9000, "Elsewhere", "other ");
  const std::string sid = quarn::to_text(home.sid);
  bool flip = false;
  OpClock clock;
  for (auto _ : state) {
    flip = !flip;
    if (!clock.time([&] { return data.voice().rename_folder(sid, flip ? "Work" : "Home"); })) std::abort();
  }
  report_floor(state, data, clock);
}
BENCHMARK(BM_RenameFolder1000Of10000)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
