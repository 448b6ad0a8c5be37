/*
 * Checks the order of precedence by passing both values in directly, so the results do not depend
 * on the environment of the test run.
 */
#include "core/socket_path.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(SocketPath, FollowsSocketDirThenHomeThenRoot) {
  struct Case {
    std::optional<std::string> socket_dir;
    std::optional<std::string> home;
    std::string expected;
  };
  // An empty string counts as given, unlike nullopt: an empty socket_dir still wins over home and
  // yields a relative path.
  const Case cases[] = {
      {std::nullopt, "/home/a", "/home/a/zorv/var/sockets/zorv_voice/rpc.sock"},
      {"/run/x", "/home/a", "/run/x/zorv_voice/rpc.sock"},
      {"/run/x/", std::nullopt, "/run/x/zorv_voice/rpc.sock"},
      {"", "/home/a", "zorv_voice/rpc.sock"},
      {std::nullopt, "", "/zorv/var/sockets/zorv_voice/rpc.sock"},
      {std::nullopt, std::nullopt, "/root/zorv/var/sockets/zorv_voice/rpc.sock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(socket_path(c.socket_dir, c.home).string(), c.expected)
        << c.socket_dir.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

}  // namespace
}  // namespace core
