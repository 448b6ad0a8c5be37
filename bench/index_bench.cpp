// The record index and the batched subtree saves, each beside its yardstick
// taken in the same run:
// - list_all_topics as the JSON clients receive, warm, at 10,000 and
//   100,000 topics: p50 and CPU per call beside the raw read floor (open,
//   read, close every object file); the resident memory the index holds;
// - the same first call after start (cold index) beside the path without an
//   index (read and decode every record, write JSON, read it and write it
//   again sorted, as the envelope did);
// - create_topic, rename_topic and move_topic at 10,000 topics beside the
//   same calls at 10 topics;
// - rename_folder of a folder holding 1,000 of 10,000 topics beside one
//   thousand separate synced saves.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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

// Median wall and CPU of the samples.
Sample median(std::vector<Sample> samples) {
  if (samples.empty()) return {};
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end(), [](auto& a, auto& b) { return a.wall_ms < b.wall_ms; });
  const double wall = middle->wall_ms;
  std::nth_element(samples.begin(), middle, samples.end(), [](auto& a, auto& b) { return a.cpu_ms < b.cpu_ms; });
  return {wall, middle->cpu_ms};
}

double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// What list_all_topics cost without the index: every record read and
// decoded, written as JSON, read again and written sorted.
std::string list_without_index(const zorv_voice::VoiceService& voice) {
  auto topics = voice.list_all_topics();
  return nlohmann::json::parse(zorv_voice::to_json(*topics)).dump();
}

void set_pair(benchmark::State& state, const std::string& name, Sample op, Sample yardstick) {
  state.counters[name + "_ms"] = op.wall_ms;
  state.counters[name + "_cpu_ms"] = op.cpu_ms;
  state.counters["yard_ms"] = yardstick.wall_ms;
  state.counters["yard_cpu_ms"] = yardstick.cpu_ms;
  state.counters["x_yard"] = op.wall_ms / yardstick.wall_ms;
}

void BM_ListAllTopicsWarm(benchmark::State& state) {
  Data data;
  const double rss_before = rss_mb();
  data.add_topics(static_cast<int>(state.range(0)), "Home", "note ");
  // Files settle before the index trusts them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  benchmark::DoNotOptimize(data.voice().list_all_topics_json());
  const double rss_index = rss_mb() - rss_before;
  std::vector<Sample> calls, floors;
  for (auto _ : state) {
    calls.push_back(measure([&] { benchmark::DoNotOptimize(data.voice().list_all_topics_json()); }));
    state.PauseTiming();
    floors.push_back(measure([&] { benchmark::DoNotOptimize(read_all_files(data.root(), {"topic"})); }));
    state.ResumeTiming();
  }
  set_pair(state, "p50", median(calls), median(floors));
  state.counters["index_rss_mb"] = rss_index;
  state.counters["peak_rss_mb"] = rss_mb();
}
BENCHMARK(BM_ListAllTopicsWarm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAllTopicsCold(benchmark::State& state) {
  Data data;
  data.add_topics(static_cast<int>(state.range(0)), "Home", "note ");
  std::vector<Sample> calls, without;
  for (auto _ : state) {
    state.PauseTiming();
    data.fresh_service();
    state.ResumeTiming();
    calls.push_back(measure([&] { benchmark::DoNotOptimize(data.voice().list_all_topics_json()); }));
    state.PauseTiming();
    without.push_back(measure([&] { benchmark::DoNotOptimize(list_without_index(data.voice())); }));
    state.ResumeTiming();
  }
  set_pair(state, "cold", median(calls), median(without));
}
BENCHMARK(BM_ListAllTopicsCold)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Median of create_topic, rename_topic and move_topic in a store of `count`.
Sample topic_calls(int count, int rounds) {
  Data data;
  data.add_topics(count, "Home", "note ");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  benchmark::DoNotOptimize(data.voice().list_all_topics_json());
  std::vector<Sample> samples;
  for (int i = 0; i < rounds; ++i) {
    const std::string name = "new " + std::to_string(i);
    Topic topic;
    samples.push_back(measure([&] { topic = data.voice().create_topic(name, "Home").value(); }));
    const std::string sid = quarn::to_text(topic.sid);
    samples.push_back(measure([&] { benchmark::DoNotOptimize(data.voice().rename_topic(sid, name + "x")); }));
    samples.push_back(measure([&] { benchmark::DoNotOptimize(data.voice().move_topic(sid, "Away")); }));
  }
  return median(samples);
}

void BM_TopicCallsAt10000(benchmark::State& state) {
  Sample big, small;
  for (auto _ : state) {
    big = topic_calls(10000, 10);
    small = topic_calls(10, 10);
  }
  set_pair(state, "at10000", big, small);
}
BENCHMARK(BM_TopicCallsAt10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_RenameFolder1000Of10000(benchmark::State& state) {
  Data data;
  const Folder home = data.add_folder("Home", "");
  data.add_topics(1000, "Home/sub", "child ");
  data.add_topics(9000, "Elsewhere", "other ");
  const std::string sid = quarn::to_text(home.sid);
  bool flip = false;
  std::vector<Sample> renames, saves;
  for (auto _ : state) {
    flip = !flip;
    renames.push_back(
        measure([&] { benchmark::DoNotOptimize(data.voice().rename_folder(sid, flip ? "Work" : "Home")); }));
    state.PauseTiming();
    std::vector<Topic> few;
    for (int i = 0; i < 1000; ++i) few.push_back(zorv_voice::new_topic("saved " + std::to_string(i), "Yard"));
    saves.push_back(measure([&] {
      for (Topic& topic : few) {
        if (!data.topics().set(topic)) std::abort();
      }
    }));
    for (Topic& topic : few) benchmark::DoNotOptimize(data.topics().remove(quarn::to_text(topic.sid)));
    state.ResumeTiming();
  }
  set_pair(state, "rename", median(renames), median(saves));
}
BENCHMARK(BM_RenameFolder1000Of10000)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
