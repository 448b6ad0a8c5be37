/*
 * Checks the endpoint parser and the choice of token file with fixed inputs; the environment's
 * values are passed as arguments, so the results do not depend on the machine's own.
 */
#include "zorv_voice_web/internal/options.hpp"

#include <gtest/gtest.h>

namespace zorv_voice_web::internal {
namespace {

TEST(Options, EndpointsAreAddressLiteralsWithAPort) {
  struct Case {
    std::string_view text;
    std::optional<Endpoint> endpoint;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:8765", Endpoint{"127.0.0.1", 8765}},
                                         {"[::1]:80", Endpoint{"::1", 80}},
                                         {"0.0.0.0:0", Endpoint{"0.0.0.0", 0}},
                                         {"::1:80", std::nullopt},
                                         {"localhost:8765", std::nullopt},
                                         {"127.0.0.1", std::nullopt},
                                         {"127.0.0.1:65536", std::nullopt},
                                         {"127.0.0.1:80x", std::nullopt},
                                         {"[127.0.0.1]:80", std::nullopt},
                                         {"[::1]80", std::nullopt}}) {
    EXPECT_EQ(parse_endpoint(c.text), c.endpoint) << c.text;
  }
  EXPECT_EQ((Endpoint{"::1", 8765}.authority()), "[::1]:8765");
}

TEST(Options, TheTokenLivesInTheRuntimeDirectoryElseTheStateDirectory) {
  EXPECT_EQ(default_token_file("/run/user/1000", "/s", "/home/u"), "/run/user/1000/zorv_voice/web-token");
  EXPECT_EQ(default_token_file(nullptr, "/s", "/home/u"), "/s/zorv_voice/web-token");
  // A relative runtime directory is skipped like an unset one, which leaves the home directory.
  EXPECT_EQ(default_token_file("relative", nullptr, "/home/u"), "/home/u/.local/state/zorv_voice/web-token");
}

}  // namespace
}  // namespace zorv_voice_web::internal
