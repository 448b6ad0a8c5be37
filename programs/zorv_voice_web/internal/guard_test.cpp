/*
 * Pins the request checks with literal inputs and expected results; no socket or server is
 * involved. The origin and range tests run a table of cases through one expectation, which prints
 * the failing input and goes on with the next case.
 */
#include "zorv_voice_web/internal/guard.hpp"

#include <gtest/gtest.h>

namespace zorv_voice_web::internal {
namespace {

TEST(Guard, HostNamesAreTheListeningAuthorities) {
  EXPECT_EQ(host_names({"127.0.0.1", 8765}), (std::set<std::string>{"127.0.0.1:8765", "localhost:8765"}));
  // The authority puts an IPv6 address in brackets, and ::1 is loopback too, so it also gets the
  // localhost name.
  EXPECT_EQ(host_names({"::1", 80}), (std::set<std::string>{"[::1]:80", "localhost:80"}));
  // Not a loopback address, so localhost must not be accepted for it.
  EXPECT_EQ(host_names({"192.0.2.7", 8765}), (std::set<std::string>{"192.0.2.7:8765"}));
}

TEST(Guard, OriginMustBeThePagesOwn) {
  struct Case {
    std::string_view origin, host;
    bool same;
  };
  // Port 8766 has the right length and scheme and fails on the host text; the evil.example origin
  // starts correctly but is too long; "null" is what browsers send for an opaque origin.
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:8765", "127.0.0.1:8765", true},
                                         {"http://[::1]:8765", "[::1]:8765", true},
                                         {"https://127.0.0.1:8765", "127.0.0.1:8765", false},
                                         {"http://127.0.0.1:8766", "127.0.0.1:8765", false},
                                         {"http://127.0.0.1:8765.evil.example", "127.0.0.1:8765", false},
                                         {"null", "127.0.0.1:8765", false},
                                         {"", "127.0.0.1:8765", false}}) {
    EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin;
  }
}

TEST(Guard, CookiesAndQueriesAreReadExactly) {
  EXPECT_EQ(cookie_value("a=1; zorv_web_8765=tok; b=2", "zorv_web_8765"), "tok");
  // The name must match whole; a cookie whose name merely ends in it is another cookie.
  EXPECT_EQ(cookie_value("xzorv_web_8765=no", "zorv_web_8765"), std::nullopt);
  EXPECT_EQ(cookie_value("", "zorv_web_8765"), std::nullopt);
  EXPECT_EQ(query_value("/audio?topic=00a1&name=take%201.webm", "name"), "take 1.webm");
  EXPECT_EQ(query_value("/audio?topic=00a1&name=take%201.webm", "topic"), "00a1");
  EXPECT_EQ(query_value("/audio?xtopic=1", "topic"), std::nullopt);
  // An escape cut short gives nothing, not the raw text.
  EXPECT_EQ(query_value("/audio?name=%2", "name"), std::nullopt);
  EXPECT_EQ(query_value("/audio?name=%zz", "name"), std::nullopt);
  EXPECT_EQ(query_value("/audio", "name"), std::nullopt);
  EXPECT_EQ(target_path("/audio?topic=1"), "/audio");
}

TEST(Guard, ByteRangesAreCutToWhatOneAnswerCarries) {
  struct Case {
    std::string_view header;
    std::optional<ByteRange> range;
  };
  // With these sizes "bytes=0-" runs to 999 and is cut to 0-99, while "bytes=950-2000" stops at
  // the last byte, 999, before the cut matters. "bytes=1000-" starts beyond the end and yields
  // first == size.
  constexpr std::uint64_t kSize = 1000;
  constexpr std::uint64_t kMost = 100;
  for (const Case& c : std::vector<Case>{{"bytes=0-", ByteRange{0, 99}},
                                         {"bytes=10-19", ByteRange{10, 19}},
                                         {"bytes=950-2000", ByteRange{950, 999}},
                                         {"bytes=-30", ByteRange{970, 999}},
                                         {"bytes=-5000", ByteRange{0, 99}},
                                         {"bytes=1000-", ByteRange{1000, 1000}},
                                         {"bytes=20-10", std::nullopt},
                                         {"bytes=0-1,5-6", std::nullopt},
                                         {"bytes=x-", std::nullopt},
                                         {"bytes=-0", std::nullopt},
                                         {"items=0-1", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(byte_range(c.header, kSize, kMost), c.range) << c.header;
  }
}

}  // namespace
}  // namespace zorv_voice_web::internal
