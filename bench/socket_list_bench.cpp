// list_all_topics over the socket, as a client sees it: the server binary
// (build/<preset>/zorv_voice_server, or ZORV_SERVER_BINARY) on a data
// directory of 10,000 and 100,000 typical topics, called over HTTP/1.1 on one
// connection, one call at a time, after a first (cold) call. Beside it, in
// the same run, the raw read floor of the same files (open, read, close each).
// Reported: p50 wall per call, the server's CPU per call (from
// /proc/<pid>/stat over all calls), its resident memory when idle, its peak
// (VmHWM) and after the calls, once it has been idle for two seconds, long
// enough to free the large buffers it keeps for reuse (VmRSS), and the size
// of the answer.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/data_fixture.hpp"
#include "bench/measure.hpp"
#include "bench/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using zorv_bench::Data;
using zorv_bench::measure;
using zorv_bench::read_all_files;
using zorv_bench::Connection;
using zorv_bench::median_of;
using zorv_bench::Server;

// The process's user + system CPU so far.
double cpu_ms_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmHWM:" or "VmRSS:" line of /proc/<pid>/status, in MB.
double memory_mb_of(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1000.0;
  }
  return 0;
}

void BM_ListAllTopicsOverSocket(benchmark::State& state) {
  Data data;
  data.add_topics(static_cast<int>(state.range(0)), "Home", "note ");
  Server server(data.root());
  Connection connection(server.socket());
  const std::string body = R"({"jsonrpc":"2.0","method":"voiceservice.list_all_topics","id":1})";
  connection.call(R"({"jsonrpc":"2.0","method":"rpc.health","id":0})");
  const double idle_mb = memory_mb_of(server.pid(), "VmRSS:");
  const std::size_t answer = connection.call(body).size();  // cold: the index is filled
  std::vector<double> walls, floors;
  const double cpu_before = cpu_ms_of(server.pid());
  for (auto _ : state) {
    walls.push_back(measure([&] { benchmark::DoNotOptimize(connection.call(body)); }).wall_ms);
  }
  const double cpu_per_call = (cpu_ms_of(server.pid()) - cpu_before) / static_cast<double>(walls.size());
  for (int i = 0; i < 5; ++i) {
    floors.push_back(measure([&] { benchmark::DoNotOptimize(read_all_files(data.root(), {"topic"})); }).wall_ms);
  }
  const double p50 = median_of(walls), floor = median_of(floors);
  state.counters["p50_ms"] = p50;
  state.counters["server_cpu_ms"] = cpu_per_call;
  state.counters["floor_ms"] = floor;
  state.counters["x_floor"] = p50 / floor;
  state.counters["answer_mb"] = static_cast<double>(answer) / 1e6;
  state.counters["idle_rss_mb"] = idle_mb;
  state.counters["peak_rss_mb"] = memory_mb_of(server.pid(), "VmHWM:");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  state.counters["rss_after_mb"] = memory_mb_of(server.pid(), "VmRSS:");
}
// Enough calls for the server's CPU, counted in clock ticks, to be exact to
// a fraction of a millisecond per call.
BENCHMARK(BM_ListAllTopicsOverSocket)->Arg(10000)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListAllTopicsOverSocket)->Arg(100000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
