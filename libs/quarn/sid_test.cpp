/*
 * Pins the sid rules at their edges: which texts parse, how numbers are padded, where the length
 * grows and where decoding overflows. Error messages are compared as whole strings, so any
 * rewording of them fails here.
 */
#include "quarn/sid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

TEST(ParseSid, AcceptsFourToSixLowerCaseBase36Characters) {
  struct Case {
    std::string text;
    std::uint64_t value;
  };
  // "zzzz" and "10000" are neighbours across the step from four digits to five, and "zzzzzz" is
  // one below kSidCapacity.
  const Case cases[] = {
      {"0000", 0}, {"0001", 1}, {"00ab", 371}, {"zzzz", 1679615}, {"10000", 1679616}, {"zzzzzz", 2176782335ULL},
  };
  for (const auto& c : cases) {
    auto sid = parse_sid(c.text);
    ASSERT_TRUE(sid.has_value()) << c.text;
    EXPECT_EQ(sid->value, c.value) << c.text;
    EXPECT_EQ(sid->length, c.text.size()) << c.text;
    // The round trip holds only because the parsed length brings back the leading zeros.
    EXPECT_EQ(to_text(*sid), c.text);
  }
}

TEST(ParseSid, RejectsEverythingElseWithTheTextGiven) {
  // The last text is four bytes long, so it passes the length check and fails on the alphabet.
  // "ABCD" and "00aB" fail on case alone.
  for (std::string text : {"", "abc", "ABCD", "abcdefg", "ab-d", "00aB", " 0001", "0001\n", "00\xc3\xa9"}) {
    auto sid = parse_sid(text);
    ASSERT_FALSE(sid.has_value()) << text;
    // Even the empty text gives InvalidFormat, since parse_sid checks the length before it
    // decodes.
    EXPECT_EQ(sid.error().kind, SidError::Kind::InvalidFormat);
    EXPECT_EQ(sid.error().message(), "invalid sid format: " + text);
  }
}

TEST(ToText, PadsToTheLengthAndNeverCuts) {
  EXPECT_EQ(to_text(Sid{}), "0000");
  EXPECT_EQ(to_text(Sid{1, 5}), "00001");
  EXPECT_EQ(to_text(Sid{1, 6}), "000001");
  // 1679616 is 36^4 and needs five digits, so the length of 4 is exceeded rather than a digit
  // dropped.
  EXPECT_EQ(to_text(Sid{1679616, 4}), "10000");
  EXPECT_NE(to_text(Sid{1, 4}), to_text(Sid{1, 5}));
}

TEST(NaturalLength, FollowsThePowersOf36) {
  EXPECT_EQ(natural_length(1), 4u);
  EXPECT_EQ(natural_length(1679615), 4u);
  EXPECT_EQ(natural_length(1679616), 5u);
  EXPECT_EQ(natural_length(60466175), 5u);
  EXPECT_EQ(natural_length(60466176), 6u);
}

TEST(DecodeBase36, AcceptsBothCasesAndReportsFailures) {
  EXPECT_EQ(decode_base36("Zz").value(), 35u * 36 + 35);
  // The largest 64-bit value; the same text ending in 'g' is one more and appears below as the
  // overflow case.
  EXPECT_EQ(decode_base36("3w5e11264sgsf").value(), 18446744073709551615ULL);
  struct Case {
    std::string text;
    std::string message;
  };
  // The accented letter takes two bytes, and the message must hold both of them.
  const Case cases[] = {
      {"", "empty string"},
      {"a-b", "invalid character: '-'"},
      {"a\xc3\xa9", "invalid character: '\xc3\xa9'"},
      {"3w5e11264sgsg", "numeric overflow"},
  };
  for (const auto& c : cases) {
    auto value = decode_base36(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().message(), c.message);
    EXPECT_EQ(SidError::decode(value.error()).message(), "base36 decode error: " + c.message);
  }
}

TEST(SidError, GivesTheFixedTextOfEveryKind) {
  using K = SidError::Kind;
  struct Case {
    SidError error;
    std::string message;
  };
  // DecodeError is absent from this table because the decoder test above checks its text.
  const Case cases[] = {
      {SidError(K::ContributorIdTooLarge, "999"), "contributor id 999 exceeds maximum 998"},
      {SidError(K::GlobalIdOverflow, "2176782336"), "global id overflow: value 2176782336 exceeds 6-char capacity"},
      {SidError(K::InvalidFormat, "ABC"), "invalid sid format: ABC"},
      {SidError(K::InvalidCounterFile, "0"), "invalid counter file for contributor 0"},
      {SidError(K::MaxContributorsReached), "space has reached maximum contributors (999)"},
      {SidError(K::ContributorNotRegistered, "5"), "contributor 5 not registered - call register_contributor first"},
      {SidError(K::InvalidConfigFile, "x"), "invalid config file: x"},
      {SidError(K::InvalidName, "x"), "invalid name format: x"},
      {SidError(K::IoError, "boom"), "io error: boom"},
      {SidError(K::SerializationError, "x"), "serialization error: x"},
      {SidError(K::NotFound, "0001"), "object not found: 0001"},
      {SidError(K::StorageError, "x"), "storage error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace quarn
