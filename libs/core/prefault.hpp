#pragma once
// Large buffers come from fresh mappings, whose pages the kernel supplies
// one fault at a time as they are first written; on a virtual machine each
// fault is dear. prefault_for_write asks for all of them in one call before
// a large buffer is filled (MADV_POPULATE_WRITE). It changes no content;
// where the kernel does not have it, nothing happens.

#include <cstddef>

namespace core {

// Below this, a buffer is left alone: it comes from the heap, whose pages
// are mostly there already.
inline constexpr std::size_t kPrefaultBytes = 256 * 1024;

void prefault_for_write(char* data, std::size_t size);

}  // namespace core
