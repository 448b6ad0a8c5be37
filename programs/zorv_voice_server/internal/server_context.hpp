#pragma once
// What every connection of the service shares.

#include "zorv_voice_server/internal/blocking_pool.hpp"
#include "zorv_voice_server/internal/memory_budget.hpp"
#include "zorv_voice_server/internal/router.hpp"
#include "zorv_voice_server/limits.hpp"

namespace zorv_voice_server::internal {

// Everything referred to outlives every connection (the serving loop stops
// the workers before any of it goes).
struct ServerContext {
  const Router& router;
  BlockingPool& pool;
  MemoryBudget& memory;
  const ServerLimits& limits;
};

}  // namespace zorv_voice_server::internal
