#pragma once
// Large string buffers kept a little while for reuse. A buffer of a few
// megabytes is a mapping of its own: making it costs a page fault per page
// and freeing it a TLB shoot-down on every CPU, several times what filling
// it costs on a virtual machine. The answers that large (a listing of every
// topic) come again and again, so the last few freed stay mapped for the
// next, and go back to the system once they have not been wanted for a
// moment. Thread-safe.

#include <chrono>
#include <cstddef>
#include <string>

namespace core {

// How many buffers, and how many bytes of them, are kept at most.
inline constexpr std::size_t kKeptBuffers = 4;
inline constexpr std::size_t kKeptBytes = 64 * 1024 * 1024;

// An empty string with room for at least `capacity` bytes: the smallest
// kept buffer that is large enough, or else a new one, whose pages are
// faulted in at once when it is large.
std::string take_buffer(std::size_t capacity);

// Keeps the storage of `buffer` for take_buffer when it is large (see
// kPrefaultBytes), giving up the oldest kept buffers beyond the limits
// (they are mappings of their own, which go back to the system when
// freed); frees it otherwise. Says whether it was kept.
bool keep_buffer(std::string&& buffer);

// Frees the buffers kept longer than `age` ago; gives how many remain.
std::size_t drop_kept_buffers(std::chrono::steady_clock::duration age);

}  // namespace core
