#include "zorv_voice_server/internal/memory_budget.hpp"

#include <malloc.h>

namespace zorv_voice_server {

bool MemoryBudget::try_hold(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    if (held != 0 && held + bytes > body_cap_) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void MemoryBudget::release(std::size_t bytes) {
  held_ -= bytes;
  released_ += bytes;
}

void MemoryBudget::return_memory_if_due() {
  std::size_t released = released_.load();
  if (released < trim_after_ || !released_.compare_exchange_strong(released, 0)) return;
  ::malloc_trim(0);
}

}  // namespace zorv_voice_server
