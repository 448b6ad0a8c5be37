#include "zorv_voice_server/internal/memory_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace zorv_voice_server::internal {
namespace {

// Runs the handlers posted to `io` so far; gives their count.
std::size_t run_posted(boost::asio::io_context& io) {
  io.restart();
  return io.poll();
}

// A connection of the tests: its budget, woken on `io`, counts its wakes;
// a body it keeps waiting asks again when woken.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(MemoryBudget& process, boost::asio::io_context& io, std::size_t share)
      : budget(process, io.get_executor(), share) {}

  static std::shared_ptr<Connection> make(MemoryBudget& process, boost::asio::io_context& io,
                                          std::size_t share = std::numeric_limits<std::size_t>::max()) {
    auto made = std::make_shared<Connection>(process, io, share);
    made->budget.on_room(made, &Connection::on_room);
    return made;
  }
  void on_room() {
    ++woken;
    if (waiting != nullptr && waiting->admit(waiting_for)) waiting = nullptr;
  }
  void wait(BodyBytes& body, std::size_t whole) {
    waiting = &body;
    waiting_for = whole;
  }

  ConnectionBudget budget;
  int woken = 0;
  BodyBytes* waiting = nullptr;
  std::size_t waiting_for = 0;
};

// Bodies get room in the order they first asked: a small body does not
// pass a large one that waits, a body that goes away gives up its place,
// and with nothing held one body gets through however large.
TEST(MemoryBudget, BodiesWaitingForRoomAreAdmittedInTurn) {
  boost::asio::io_context io;
  MemoryBudget process(10, 1000);
  auto c = Connection::make(process, io);
  BodyBytes first(c->budget), large(c->budget), small(c->budget);
  EXPECT_TRUE(first.admit(8));
  std::optional<BodyBytes> gone(std::in_place, c->budget);
  EXPECT_FALSE(gone->admit(3));  // no room: in line
  EXPECT_FALSE(large.admit(5));
  EXPECT_FALSE(small.admit(1));  // room, but others asked first
  gone.reset();
  first.reset();
  EXPECT_FALSE(small.admit(1));  // still the large body's turn
  EXPECT_TRUE(large.admit(5));
  EXPECT_TRUE(small.admit(1));
  large.reset();
  small.reset();
  EXPECT_TRUE(first.admit(50));
  EXPECT_FALSE(small.admit(1));
  EXPECT_EQ(c->budget.held(), 50u);
}

// A body's reservation that settles at what the body took gives the rest
// back at once: bodies of unknown length (reserved at the largest size,
// then settled at their end) never fill the cap by themselves. The
// connection and the process count the same bytes.
TEST(MemoryBudget, SettledReservationsGiveTheRestBack) {
  boost::asio::io_context io;
  MemoryBudget process(10, 1000);
  auto c = Connection::make(process, io);
  for (int round = 0; round < 5; ++round) {
    BodyBytes body(c->budget);
    ASSERT_TRUE(body.admit(8)) << round;
    body.settle(1);
    EXPECT_EQ(body.bytes(), 1u);
    BodyBytes other(c->budget);
    EXPECT_TRUE(other.admit(9)) << round;  // 1 + 9 fit
    EXPECT_EQ(c->budget.held(), 10u);
    EXPECT_EQ(process.held(), 10u);
  }
  EXPECT_EQ(c->budget.held(), 0u);
  EXPECT_EQ(process.held(), 0u);
}

// Bytes taken in before admission are bounded on their own and leave the
// room for admitted bodies untouched; on admission (or at the body's end)
// they become part of what the body holds.
TEST(MemoryBudget, UnadmittedBytesAreBoundedApart) {
  boost::asio::io_context io;
  MemoryBudget process(10, 1000);
  auto c = Connection::make(process, io);
  BodyBytes early(c->budget), late(c->budget);
  EXPECT_TRUE(early.take_unadmitted(7));
  EXPECT_FALSE(late.take_unadmitted(4));
  EXPECT_TRUE(late.take_unadmitted(3));
  BodyBytes admitted(c->budget);
  EXPECT_TRUE(admitted.admit(10));
  early.reset();
  EXPECT_TRUE(late.take_unadmitted(7));
  EXPECT_EQ(late.bytes(), 7u);
  admitted.reset();
  late.settle(7);  // received whole within its first window
  EXPECT_EQ(process.held(), 7u);
  EXPECT_EQ(c->budget.held(), 7u);
  EXPECT_TRUE(early.take_unadmitted(10));  // the bound on such bytes is free again
}

// A body that waits is woken by the release that makes room for it: one
// handler posted to its connection's executor (no timer runs anywhere),
// in which it is admitted; the same holds for a body that waits for its
// own connection's share. Releases before the wake runs post it once.
TEST(MemoryBudget, WaitingBodiesAreWokenWhenRoomFrees) {
  boost::asio::io_context io;
  MemoryBudget process(10, 1000);
  auto holder = Connection::make(process, io);
  auto waiter = Connection::make(process, io, 6);
  BodyBytes held(holder->budget), other(holder->budget);
  ASSERT_TRUE(held.admit(6));
  ASSERT_TRUE(other.admit(3));
  BodyBytes large(waiter->budget);
  ASSERT_FALSE(large.admit(5));
  waiter->wait(large, 5);
  EXPECT_EQ(run_posted(io), 0u);  // nothing to do while no room frees
  held.settle(2);
  other.reset();
  EXPECT_EQ(run_posted(io), 1u);
  EXPECT_EQ(waiter->woken, 1);
  EXPECT_TRUE(large.admitted());
  EXPECT_EQ(holder->woken, 0);

  BodyBytes second(waiter->budget);
  ASSERT_FALSE(second.admit(4));  // 5 + 4 pass the connection's share of 6
  waiter->wait(second, 4);
  EXPECT_EQ(run_posted(io), 0u);
  large.reset();
  EXPECT_EQ(run_posted(io), 1u);
  EXPECT_TRUE(second.admitted());
  EXPECT_EQ(waiter->woken, 2);
  EXPECT_EQ(process.wakes(), 2u);
}

// A wake posted to a connection that is gone before it runs does nothing.
TEST(MemoryBudget, WakesOfConnectionsThatWentDoNothing) {
  boost::asio::io_context io;
  MemoryBudget process(10, 1000);
  auto holder = Connection::make(process, io);
  auto waiter = Connection::make(process, io);
  BodyBytes held(holder->budget);
  ASSERT_TRUE(held.admit(10));
  std::weak_ptr<Connection> gone = waiter;
  {
    BodyBytes body(waiter->budget);
    ASSERT_FALSE(body.admit(5));
    held.reset();  // wakes the waiter
  }
  waiter.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(run_posted(io), 1u);
  EXPECT_EQ(process.wakes(), 1u);
}

// Answers are charged to their connection, whose pool client starts no
// call while they pass its limit, and to the process with every other
// connection's; a connection that ends gives back what it still held.
TEST(MemoryBudget, AnswersAreChargedToTheirConnectionAndTheProcess) {
  MemoryBudget process(10, 1000);
  BlockingPool pool(PoolLimits{2, 1, 8});
  auto first_client = pool.client(100);
  auto second_client = pool.client(100);
  AnswerBytes second(process, *second_client);
  std::atomic<int> ran = 0;
  {
    AnswerBytes first(process, *first_client);
    first.hold(150);
    second.hold(20);
    EXPECT_EQ(process.answers_held(), 170u);
    first_client->post(
        Lane::Quick, [&] { ++ran; }, nullptr);
    second_client->post(
        Lane::Quick, [&] { ++ran; }, nullptr);
    for (int i = 0; i < 500 && ran.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), 1);  // the second connection's call only
    first.release(50);         // back at its limit
    for (int i = 0; i < 500 && ran.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(first.held(), 100u);
    EXPECT_EQ(process.answers_held(), 120u);
  }
  EXPECT_EQ(process.answers_held(), 20u);
  second.release(20);
  EXPECT_EQ(process.answers_held(), 0u);
}

}  // namespace
}  // namespace zorv_voice_server::internal
