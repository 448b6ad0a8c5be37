// Events through the log layer and its writer thread, beside spdlog's own
// async logger doing the same work: a console line per event (standard
// output and error point at /dev/null while the benchmarks run) and a record
// line per event appended to a file in a temporary directory.
//
//   *_Throughput  events per second from 1 and 2 emitting threads, each batch
//                 waiting until the writer has it in the file
//   *_EmitCost    the emitting thread's CPU time per event (the CPU column)

#include "core/log/log.hpp"
#include "core/log/setup.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <stdlib.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int kBatch = 10000;
constexpr size_t kQueueCapacity = 100000;

std::shared_ptr<spdlog::logger> g_layer_logger;
std::shared_ptr<spdlog::details::thread_pool> g_pool;
std::shared_ptr<spdlog::async_logger> g_async_logger;

// spdlog's async flush only queues a request; wait until its queue is empty.
void wait_for_async_logger() {
  g_async_logger->flush();
  while (g_pool->queue_size() != 0) std::this_thread::yield();
}

template <class Logger>
void emit(const Logger& logger, int i) {
  SPDLOG_LOGGER_WARN(logger, "request {} finished in {} us", i, 42);
}

void BM_LogLayer_Throughput(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) emit(g_layer_logger, i);
    g_layer_logger->flush();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_SpdlogAsync_Throughput(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) emit(g_async_logger, i);
    wait_for_async_logger();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_LogLayer_EmitCost(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) emit(g_layer_logger, ++i);
  state.SetItemsProcessed(state.iterations());
  g_layer_logger->flush();
}

void BM_SpdlogAsync_EmitCost(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) emit(g_async_logger, ++i);
  state.SetItemsProcessed(state.iterations());
  wait_for_async_logger();
}

BENCHMARK(BM_LogLayer_Throughput)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_SpdlogAsync_Throughput)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_LogLayer_EmitCost)->Threads(1)->Threads(2);
BENCHMARK(BM_SpdlogAsync_EmitCost)->Threads(1)->Threads(2);

void make_async_logger(const std::filesystem::path& dir) {
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console->set_pattern("[%l] %v");
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "spdlog.log").string());
  file->set_pattern("%E\t0\t%l\t-\t%v");
  g_pool = std::make_shared<spdlog::details::thread_pool>(kQueueCapacity, 1);
  g_async_logger = std::make_shared<spdlog::async_logger>("spdlog_async", spdlog::sinks_init_list{console, file},
                                                          g_pool, spdlog::async_overflow_policy::block);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const core::testing::TempDir scratch;
  const std::filesystem::path& dir = scratch.path();
  // The report goes to the original standard output; console lines go nowhere.
  const bool colour = ::isatty(STDOUT_FILENO) != 0;
  __gnu_cxx::stdio_filebuf<char> report_buffer(::dup(STDOUT_FILENO), std::ios::out);
  std::ostream report(&report_buffer);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  ::close(null_fd);

  auto guard = core::log::init("zorv.voice.server", dir, nullptr);
  if (!guard) {
    report << guard.error().message() << '\n';
    return 1;
  }
  g_layer_logger = core::log::get("zorv_voice_server");
  make_async_logger(dir);

  benchmark::ConsoleReporter reporter(colour ? benchmark::ConsoleReporter::OO_Defaults
                                             : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  guard->shutdown();
  g_async_logger.reset();
  g_pool.reset();
  return 0;
}
