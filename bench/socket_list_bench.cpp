// list_all_topics over the socket, as a client sees it: the server binary
// (build/<preset>/zorv_voice_server, or ZORV_SERVER_BINARY) on a data
// directory of 10,000 and 100,000 typical topics, called over HTTP/1.1 on one
// connection, one call at a time, after a first (cold) call. Beside it, in
// the same run, the raw read floor of the same files (open, read, close each).
// Reported: p50 wall per call, the server's CPU per call (from
// /proc/<pid>/stat over all calls), its resident memory when idle, its peak
// (VmHWM) and after the calls, once it has been idle for two seconds, long
// enough to free the large buffers it keeps for reuse (VmRSS), and the size
// of the answer. Then create_topic, rename_topic and move_topic at 10,000
// topics beside the same calls at 10, the index warm.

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
#include <map>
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
using zorv_bench::Connection;
using zorv_bench::Data;
using zorv_bench::measure;
using zorv_bench::median_of;
using zorv_bench::read_all_files;
using zorv_bench::Server;

// The search index's first build reads every file on a thread of its own
// after the start: it would run beside the calls measured here.
const std::map<std::string, std::string> kSearchOff = {{"ZORV_SEARCH", "off"}};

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
  Server server(data.root(), kSearchOff);
  Connection connection(server.socket());
  const std::string body = R"({"jsonrpc":"2.0","method":"voiceservice.list_all_topics","id":1})";
  connection.call(R"({"jsonrpc":"2.0","method":"rpc.health","id":0})");
  const double idle_mb = memory_mb_of(server.pid(), "VmRSS:");
  const std::size_t answer = connection.call(body).size();  // cold: the index is filled
  std::vector<double> walls, floors;
  const double cpu_before = server.cpu_seconds() * 1000;
  for (auto _ : state) {
    walls.push_back(measure([&] { benchmark::DoNotOptimize(connection.call(body)); }).wall_ms);
  }
  const double cpu_per_call = (server.cpu_seconds() * 1000 - cpu_before) / static_cast<double>(walls.size());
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

// create_topic, rename_topic and move_topic over the socket in a store of
// `count` topics, the index warm (one listing first): p50 wall of each, and
// the server's CPU per call of each kind.
struct CallFigures {
  double create_ms = 0, rename_ms = 0, move_ms = 0;
  double create_cpu_ms = 0, rename_cpu_ms = 0, move_cpu_ms = 0;
};

CallFigures topic_calls(int count, int rounds) {
  Data data;
  data.add_topics(count, "Home", "note ");
  Server server(data.root(), kSearchOff);
  Connection connection(server.socket());
  connection.call(R"({"jsonrpc":"2.0","method":"voiceservice.list_all_topics","id":1})");
  std::vector<std::string> sids;
  std::vector<double> creates, renames, moves;
  CallFigures figures;
  auto timed = [&](std::vector<double>& walls, double& cpu, const std::string& body) {
    const double before = server.cpu_seconds() * 1000;
    std::string_view answer;
    walls.push_back(measure([&] { answer = connection.call(body); }).wall_ms);
    cpu += server.cpu_seconds() * 1000 - before;
    if (answer.find("\"result\"") == std::string_view::npos) std::abort();
    return std::string(answer);
  };
  for (int i = 0; i < rounds; ++i) {
    const std::string answer =
        timed(creates, figures.create_cpu_ms,
              R"({"jsonrpc":"2.0","method":"voiceservice.create_topic","id":1,"params":{"name":"new )" +
                  std::to_string(i) + R"(","parent_path":"Home"}})");
    const std::size_t at = answer.find("\"sid\":\"") + 7;
    sids.push_back(answer.substr(at, answer.find('"', at) - at));
  }
  for (int i = 0; i < rounds; ++i) {
    timed(renames, figures.rename_cpu_ms,
          R"({"jsonrpc":"2.0","method":"voiceservice.rename_topic","id":1,"params":{"topic_sid":")" + sids[i] +
              R"(","new_name":"renamed )" + std::to_string(i) + R"("}})");
  }
  for (int i = 0; i < rounds; ++i) {
    timed(moves, figures.move_cpu_ms,
          R"({"jsonrpc":"2.0","method":"voiceservice.move_topic","id":1,"params":{"topic_sid":")" + sids[i] +
              R"(","dest_path":"Away"}})");
  }
  figures.create_ms = median_of(creates);
  figures.rename_ms = median_of(renames);
  figures.move_ms = median_of(moves);
  for (double* cpu : {&figures.create_cpu_ms, &figures.rename_cpu_ms, &figures.move_cpu_ms}) *cpu /= rounds;
  return figures;
}

// At 10,000 topics beside 10, in the same run: each call's p50 and CPU per
// call, and their ratios.
void BM_TopicCallsOverSocket(benchmark::State& state) {
  CallFigures big, small;
  for (auto _ : state) {
    small = topic_calls(10, 200);
    big = topic_calls(10000, 200);
  }
  const std::pair<const char*, std::pair<double, double>> pairs[] = {
      {"create", {big.create_ms, small.create_ms}},
      {"rename", {big.rename_ms, small.rename_ms}},
      {"move", {big.move_ms, small.move_ms}},
      {"create_cpu", {big.create_cpu_ms, small.create_cpu_ms}},
      {"rename_cpu", {big.rename_cpu_ms, small.rename_cpu_ms}},
      {"move_cpu", {big.move_cpu_ms, small.move_cpu_ms}}};
  for (const auto& [name, values] : pairs) {
    state.counters[std::string(name) + "_ms_at10000"] = values.first;
    state.counters[std::string(name) + "_ms_at10"] = values.second;
    state.counters[std::string("x_") + name] = values.first / values.second;
  }
}
BENCHMARK(BM_TopicCallsOverSocket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
