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

#include "bench/data_fixture.hpp"
#include "bench/measure.hpp"
#include "quarn/store.hpp"
#include "zorv_voice/records.hpp"
#include "zorv_voice/voice_service.hpp"

namespace {

namespace fs = std::filesystem;
using zorv_voice::Folder;
using zorv_voice::Topic;

using zorv_bench::Data;
using zorv_bench::measure;
using zorv_bench::read_all_files;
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
