#pragma once
// Wall and process CPU time of one run of a piece of code, for the
// benchmarks that report both (the machine may be shared, so the CPU figure
// is the steadier one).

#include <time.h>

#include <chrono>

namespace zorv_bench {

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
};

inline double cpu_now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

template <class Fn>
Sample measure(Fn&& fn) {
  const auto wall = std::chrono::steady_clock::now();
  const double cpu = cpu_now_ms();
  fn();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
          cpu_now_ms() - cpu};
}

}  // namespace zorv_bench
