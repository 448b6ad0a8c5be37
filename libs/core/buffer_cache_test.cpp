#include "core/buffer_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/prefault.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLarge = 2 * kPrefaultBytes;

// A large buffer given back is handed out again, storage and all, to the
// next take that fits in it; a small one is not kept; a take larger than
// every kept buffer gets a new one.
TEST(BufferCache, GivesLargeBuffersBackOut) {
  drop_kept_buffers(0s);
  std::string answer = take_buffer(kLarge);
  EXPECT_GE(answer.capacity(), kLarge);
  answer.assign(1000, 'x');
  const char* storage = answer.data();
  EXPECT_TRUE(keep_buffer(std::move(answer)));
  EXPECT_TRUE(answer.empty());
  std::string small(100, 's');
  EXPECT_FALSE(keep_buffer(std::move(small)));
  EXPECT_EQ(drop_kept_buffers(1h), 1u);

  EXPECT_GE(take_buffer(4 * kLarge).capacity(), 4 * kLarge);
  std::string again = take_buffer(kLarge / 2);
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
}

// At most kKeptBuffers are kept, the oldest given up first, and buffers
// not wanted for the given age are freed.
TEST(BufferCache, KeepsAFewAndFreesThoseNotWanted) {
  drop_kept_buffers(0s);
  std::vector<const char*> storage;
  for (std::size_t i = 0; i < kKeptBuffers + 2; ++i) {
    std::string buffer = take_buffer(kLarge + i * 4096);
    storage.push_back(buffer.data());
    keep_buffer(std::move(buffer));
  }
  EXPECT_EQ(drop_kept_buffers(1h), kKeptBuffers);
  EXPECT_EQ(take_buffer(kLarge).data(), storage[2]);  // the smallest left that fits
  EXPECT_EQ(drop_kept_buffers(0s), 0u);
}

}  // namespace
}  // namespace core
