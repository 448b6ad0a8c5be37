// The object store against the floor of the same file work done raw, on a
// temporary directory (TMPDIR decides the file system).
//
//   BM_StoreSetNew       set() of a new topic: allocation (counter rewrite
//                        and fsync), object text, temporary file, fsync,
//                        rename, directory fsync
//   BM_RawWriteRename    the same object file written raw without any fsync
//   BM_RawWriteRenameSync the raw write with the fsyncs of the file and the
//                        directory, so the rows above show what syncing costs
//   BM_StoreGet          get() of one object
//   BM_QtomlDecode       the object-text decoding that get() includes
//   BM_StoreListGetAll   list() and get() of every object, 1,000 and 10,000
//   BM_RawReadAll        open/read/close of the same files, no parsing
//
// After the table, the ratio of BM_StoreListGetAll to BM_RawReadAll is
// printed from a separate best-of-five measurement.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qtoml/qtoml.hpp"
#include "quarn/store.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorv_voice/records.hpp"

namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using zorv_voice::Topic;

// A topic of about 500 bytes of object text: a paragraph of content, two
// audio files and one transform.
Topic typical_topic() {
  Topic topic;
  topic.created_at = 1767225600;
  topic.updated_at = 1767225660;
  topic.name = "Weekly planning call";
  topic.parent_path = "Work/Meetings";
  topic.content =
      "We agreed to move the release to Thursday. Anna takes the migration notes,\n"
      "Bram checks the backup job, and the budget review moves to next week.";
  topic.audio_files = {{.filename = "take1.wav", .format = "wav", .size = 480000, .created_at = 1767225600},
                       {.filename = "take2.wav", .format = "wav", .size = 512000, .created_at = 1767225630}};
  topic.transforms = {{.style = "summary", .filename = "summary.md", .size = 412, .created_at = 1767225700}};
  return topic;
}

quarn::Store<Topic> open_store(const fs::path& root) {
  auto store = quarn::Store<Topic>::open(root.string());
  if (!store) {
    std::fprintf(stderr, "open failed: %s\n", store.error().message().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

// A root holding count topics, written raw (no fsync) to save setup time;
// one per count, kept for the whole run.
struct Population {
  TempDir root;
  std::vector<std::string> sids;
  std::vector<fs::path> paths;
};

Population& population(std::size_t count) {
  static std::map<std::size_t, Population> populations;
  auto [it, fresh] = populations.try_emplace(count);
  Population& population = it->second;
  if (!fresh) return population;
  open_store(population.root.path());
  fs::create_directories(population.root.path() / "topic");
  Topic topic = typical_topic();
  for (std::size_t i = 1; i <= count; ++i) {
    topic.sid = quarn::Sid{i, 4};
    const std::string sid = quarn::to_text(topic.sid);
    const fs::path path = population.root.path() / "topic" / (sid + ".qtoml");
    std::ofstream(path, std::ios::binary) << qtoml::to_qtoml(topic).value();
    population.sids.push_back(sid);
    population.paths.push_back(path);
  }
  return population;
}

void BM_StoreSetNew(benchmark::State& state) {
  TempDir root;
  const auto store = open_store(root.path());
  const Topic base = typical_topic();
  for (auto _ : state) {
    Topic topic = base;
    benchmark::DoNotOptimize(store.set(topic));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSetNew)->UseRealTime();

// Writes text to dir/name through a temporary name, with or without syncs.
void raw_write_rename(const fs::path& dir, const std::string& name, const std::string& text, bool sync) {
  const fs::path temp = dir / (name + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (::write(fd, text.data(), text.size()) < 0) std::abort();
  if (sync) ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), (dir / name).c_str());
  if (sync) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

void BM_RawWriteRename(benchmark::State& state) {
  TempDir root;
  Topic topic = typical_topic();
  std::uint64_t n = 0;
  for (auto _ : state) {
    topic.sid = quarn::Sid{++n, 4};
    raw_write_rename(root.path(), quarn::to_text(topic.sid) + ".qtoml", qtoml::to_qtoml(topic).value(),
                     state.range(0) != 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteRename)->Arg(0)->ArgName("sync")->UseRealTime();
BENCHMARK(BM_RawWriteRename)->Arg(1)->ArgName("sync")->UseRealTime();

void BM_StoreGet(benchmark::State& state) {
  Population& objects = population(1000);
  const auto store = open_store(objects.root.path());
  for (auto _ : state) benchmark::DoNotOptimize(store.get(objects.sids[500]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreGet);

// The object-text decoding inside every get(), for comparison.
void BM_QtomlDecode(benchmark::State& state) {
  const std::string text = qtoml::to_qtoml(typical_topic()).value();
  for (auto _ : state) benchmark::DoNotOptimize(qtoml::from_qtoml<Topic>(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_QtomlDecode);

std::size_t store_list_get_all(const quarn::Store<Topic>& store) {
  std::size_t read = 0;
  for (const std::string& sid : store.list()) read += store.get(sid).has_value() ? 1 : 0;
  return read;
}

std::size_t raw_read_all(const std::vector<fs::path>& paths) {
  std::size_t bytes = 0;
  char buffer[8192];
  for (const fs::path& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes += static_cast<std::size_t>(got);
    ::close(fd);
  }
  return bytes;
}

void BM_StoreListGetAll(benchmark::State& state) {
  Population& objects = population(static_cast<std::size_t>(state.range(0)));
  const auto store = open_store(objects.root.path());
  for (auto _ : state) {
    if (store_list_get_all(store) != objects.sids.size()) state.SkipWithError("an object did not read back");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StoreListGetAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RawReadAll(benchmark::State& state) {
  Population& objects = population(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(raw_read_all(objects.paths));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawReadAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The best of five runs of work, in milliseconds.
double best_ms(const std::function<void()>& work) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void print_ratios() {
  for (const std::size_t count : {1000u, 10000u}) {
    Population& objects = population(count);
    const auto store = open_store(objects.root.path());
    const double store_ms = best_ms([&] { benchmark::DoNotOptimize(store_list_get_all(store)); });
    const double raw_ms = best_ms([&] { benchmark::DoNotOptimize(raw_read_all(objects.paths)); });
    std::printf("list+get of %zu objects: %.2f ms, raw read floor %.2f ms, ratio %.2f\n", count, store_ms, raw_ms,
                store_ms / raw_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
