/*
 * Checks the whole text of the unreachable message for both values of its last flag, word for
 * word, so a change of wording, spacing or punctuation there has to be made here as well.
 */
#include "zorvctl/internal/http_exchange.hpp"

#include <gtest/gtest.h>

namespace zorvctl::internal {
namespace {

TEST(UnreachableText, NamesTheUnitsWhenTheServiceIsInstalledAsOne) {
  const std::string prefix = "cannot reach the service at /s/rpc.sock (connect: refused); ";
  const std::string as_unit = unreachable_text("/s/rpc.sock", "connect: refused", true);
  EXPECT_EQ(as_unit, prefix +
                         "see systemctl --user status zorv-voice (the service of the system: systemctl status "
                         "zorv-voice) or name its socket with --socket");
  // Just the flag differs from the first call, so the prefix must stay the same and only the
  // advice after the semicolon may change.
  const std::string by_hand = unreachable_text("/s/rpc.sock", "connect: refused", false);
  EXPECT_EQ(by_hand, prefix +
                         "start it with zorv_voice_server (./dev run in the source tree) or name its socket "
                         "with --socket");
}

}  // namespace
}  // namespace zorvctl::internal
