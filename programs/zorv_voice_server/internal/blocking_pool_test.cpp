#include "zorv_voice_server/internal/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace zorv_voice_server::internal {
namespace {

using namespace std::chrono_literals;

// Jobs that block until opened, and a record of which jobs ran.
class Gate {
 public:
  void open() { opened_.set_value(); }
  BlockingPool::Job blocking(std::string name) {
    return [this, name = std::move(name)] {
      started(name);
      shared_.wait();
    };
  }
  BlockingPool::Job quick(std::string name) {
    return [this, name = std::move(name)] { started(name); };
  }
  // Waits (at most 5 s) until `count` jobs have started.
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return order_.size() >= count; });
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  void started(const std::string& name) {
    std::lock_guard lock(mutex_);
    order_.push_back(name);
    changed_.notify_all();
  }

  std::promise<void> opened_;
  std::shared_future<void> shared_ = opened_.get_future().share();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
};

TEST(BlockingPool, ServesClientsInTurn) {
  Gate gate;
  BlockingPool pool(PoolLimits{1, 1, 8});
  auto busy = pool.client();
  auto other = pool.client();
  busy->post(Lane::Quick, gate.blocking("busy0"), nullptr);
  ASSERT_TRUE(gate.wait_started(1));
  for (int i = 1; i <= 20; ++i) busy->post(Lane::Quick, gate.quick("busy" + std::to_string(i)), nullptr);
  other->post(Lane::Quick, gate.quick("other"), nullptr);
  gate.open();
  ASSERT_TRUE(gate.wait_started(22));
  auto order = gate.order();
  // The other client waits for the running job and at most one more.
  auto position = std::find(order.begin(), order.end(), "other") - order.begin();
  EXPECT_LE(position, 2) << testing::PrintToString(order);
}

TEST(BlockingPool, DropsJobsCancelledOrClosedBeforeTheyStart) {
  Gate gate;
  BlockingPool pool(PoolLimits{1, 1, 8});
  auto first = pool.client();
  auto second = pool.client();
  first->post(Lane::Quick, gate.blocking("running"), nullptr);
  ASSERT_TRUE(gate.wait_started(1));
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto captured = std::make_shared<int>(0);
  first->post(
      Lane::Quick, [&gate, captured] { gate.quick("cancelled")(); }, cancelled);
  second->post(
      Lane::Quick, [&gate, captured] { gate.quick("closed")(); }, nullptr);
  first->post(Lane::Quick, gate.quick("kept"), nullptr);
  cancelled->store(true);
  second->close();
  second->post(Lane::Quick, gate.quick("after close"), nullptr);
  gate.open();
  ASSERT_TRUE(gate.wait_started(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.order(), (std::vector<std::string>{"running", "kept"}));
  EXPECT_EQ(captured.use_count(), 1);  // the dropped jobs are gone, with what they held
}

TEST(BlockingPool, BoundsTheJobsOfOneClientAndTheSlowLane) {
  Gate gate;
  BlockingPool pool(PoolLimits{6, 2, 3});
  auto greedy = pool.client();
  auto slow = pool.client();
  auto quick = pool.client();
  for (int i = 0; i < 5; ++i) greedy->post(Lane::Quick, gate.blocking("greedy"), nullptr);
  for (int i = 0; i < 4; ++i) slow->post(Lane::Slow, gate.blocking("slow"), nullptr);
  ASSERT_TRUE(gate.wait_started(5));
  quick->post(Lane::Quick, gate.quick("quick"), nullptr);
  ASSERT_TRUE(gate.wait_started(6));
  std::this_thread::sleep_for(50ms);
  auto order = gate.order();
  EXPECT_EQ(std::count(order.begin(), order.end(), "greedy"), 3);  // the client's own cap
  EXPECT_EQ(std::count(order.begin(), order.end(), "slow"), 2);    // the slow lane's cap
  EXPECT_EQ(std::count(order.begin(), order.end(), "quick"), 1);   // a thread was left for it
  gate.open();
  EXPECT_TRUE(gate.wait_started(10));
}

// Results held past the client's limit stop it starting jobs until they
// are released; the count is taken from the jobs' own threads, so however
// many jobs wait, at most those already running go past the limit.
TEST(BlockingPool, StartsNothingForAClientHoldingTooMuch) {
  Gate gate;
  BlockingPool pool(PoolLimits{2, 1, 8});
  auto client = pool.client(10);
  client->hold(11);
  client->post(Lane::Quick, gate.quick("job"), nullptr);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gate.order().empty());
  client->release(1);
  EXPECT_TRUE(gate.wait_started(1));
  gate.open();
}

TEST(BlockingPool, JobsThatHoldTheirResultsStopTheirClientAtOnce) {
  BlockingPool pool(PoolLimits{8, 1, 4});
  auto client = pool.client(3);  // a fourth held result passes the limit
  std::atomic<int> ran = 0;
  for (int i = 0; i < 100; ++i) {
    client->post(
        Lane::Quick,
        [&] {
          ++ran;
          client->hold(1);
        },
        nullptr);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_GE(ran.load(), 4);
  EXPECT_LE(ran.load(), 4 + 4);  // the limit, plus those running when it was passed
  client->release(ran.load());
  std::this_thread::sleep_for(50ms);
  EXPECT_GT(ran.load(), 4);
}

}  // namespace
}  // namespace zorv_voice_server::internal
