#include "core/mutex.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace core {
namespace {

// Two threads hand a counter back and forth: each waits, holding the
// mutex, until the counter is its turn. Neither could ever move it if a
// wait kept the mutex, and neither could read it safely if a wait returned
// without it.
struct Turns {
  Mutex mutex;
  CondVar changed;
  int turn ZORV_GUARDED_BY(mutex) = 0;
  std::vector<int> seen ZORV_GUARDED_BY(mutex);

  void play(int parity, int last) ZORV_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    for (;;) {
      while (turn % 2 != parity && turn <= last) changed.wait(lock);
      if (turn > last) return;
      seen.push_back(turn);
      ++turn;
      changed.notify_all();
    }
  }
};

TEST(CondVar, WaitGivesTheMutexUpUntilWokenAndHoldsItAgain) {
  Turns turns;
  std::thread other([&] { turns.play(1, 99); });
  turns.play(0, 99);
  other.join();
  MutexLock lock(turns.mutex);
  ASSERT_EQ(turns.seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(turns.seen[i], i);
}

}  // namespace
}  // namespace core
