#include "zorv_voice_server/internal/memory_budget.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zorv_voice_server {
namespace {

// Bodies get room in the order they first asked: a small body does not
// pass a large one that waits, a body that goes away gives up its place,
// and with nothing held one body gets through however large.
TEST(MemoryBudget, BodiesWaitingForRoomAreAdmittedInTurn) {
  MemoryBudget budget(10, 1000);
  BudgetTurn first(budget), large(budget), small(budget);
  EXPECT_TRUE(budget.try_hold(8, first));
  std::optional<BudgetTurn> gone(budget);
  EXPECT_FALSE(budget.try_hold(3, *gone));  // no room: in line
  EXPECT_FALSE(budget.try_hold(5, large));
  EXPECT_FALSE(budget.try_hold(1, small));  // room, but others asked first
  gone.reset();
  budget.release(8);
  EXPECT_FALSE(budget.try_hold(1, small));  // still the large body's turn
  EXPECT_TRUE(budget.try_hold(5, large));
  EXPECT_TRUE(budget.try_hold(1, small));
  budget.release(6);
  EXPECT_TRUE(budget.try_hold(50, first));
  EXPECT_FALSE(budget.try_hold(1, small));
}

// A body's reservation that shrinks to what the body took gives the rest
// back at once: bodies of unknown length (reserved at the largest size,
// then shrunk at their end) never fill the cap by themselves.
TEST(MemoryBudget, ShrunkReservationsGiveTheRestBack) {
  MemoryBudget budget(10, 1000);
  BudgetTurn turn(budget);
  for (int body = 0; body < 5; ++body) {
    HeldBytes held(budget);
    ASSERT_TRUE(held.try_add(8, turn)) << body;
    held.keep(1);
    EXPECT_EQ(held.bytes(), 1u);
    HeldBytes other(budget);
    EXPECT_TRUE(other.try_add(9, turn)) << body;  // 1 + 9 fit
  }
}

// Bytes taken in before admission are bounded on their own and leave the
// room for admitted bodies untouched.
TEST(MemoryBudget, UnadmittedBytesAreBoundedApart) {
  MemoryBudget budget(10, 1000);
  BudgetTurn turn(budget);
  UnadmittedBytes early(budget), late(budget);
  EXPECT_TRUE(early.try_add(7));
  EXPECT_FALSE(late.try_add(4));
  EXPECT_TRUE(late.try_add(3));
  HeldBytes admitted(budget);
  EXPECT_TRUE(admitted.try_add(10, turn));
  early.reset();
  EXPECT_TRUE(late.try_add(4));
  EXPECT_EQ(late.bytes(), 7u);
}

}  // namespace
}  // namespace zorv_voice_server
