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

}  // namespace
}  // namespace zorv_voice_server
