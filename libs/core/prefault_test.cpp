#include "core/prefault.hpp"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

// Prefaulting is asked for whole pages inside the buffer only, so what the
// buffer and its neighbours hold stays as it was, aligned or not.
TEST(Prefault, KeepsEveryByteOfTheBufferAndItsEdges) {
  for (std::size_t offset : {0u, 1u, 4095u}) {
    std::string buffer(3 * kPrefaultBytes, '\0');
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 31 + 7);
    const std::string before = buffer;
    prefault_for_write(buffer.data() + offset, buffer.size() - offset - 1);
    prefault_for_write(buffer.data(), 100);  // small: left alone
    EXPECT_EQ(buffer, before) << offset;
  }
}

}  // namespace
}  // namespace core
