#include "zorv_voice_server/internal/memory_budget.hpp"

#include <malloc.h>

namespace zorv_voice_server {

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
