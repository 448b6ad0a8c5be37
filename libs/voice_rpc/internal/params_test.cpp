/*
 * Checks how bind_params turns a JSON params value into a list of typed values, guided by a table
 * of ParamSpec rows. Each test parses a literal, binds it against a small table and looks either
 * at the variant in a given position or at the exact error text. A value's position follows the
 * table and not the JSON, so a caller can index the result by row. The messages are compared in
 * full, so rewording one breaks these tests.
 */
#include "voice_rpc/internal/params.hpp"

#include <gtest/gtest.h>

namespace voice_rpc::internal {
namespace {

using nlohmann::json;

const ParamSpec kRegisterAudio[] = {{"topic_sid", ParamKind::Text},
                                    {"filename", ParamKind::Text},
                                    {"format", ParamKind::Text},
                                    {"size", ParamKind::Size}};

TEST(BindParams, FirstFailingParameterInTableOrderNamesTheError) {
  struct Case {
    const char* params;
    const char* message;
  };
  // A Size is an integer from 0 to 2^64-1. The parser reads 1e3 as a floating-point number, and
  // likewise 18446744073709551616, which is one past the largest 64-bit value, so both fail like
  // 2.5 does. An array holding the right values in the right order still fails at the first row,
  // because parameters are matched by name.
  const Case cases[] = {
      {R"({"topic_sid":"0001","filename":"a.wav","format":"wav","size":-1})", "Missing required parameter: size"},
      {R"({"topic_sid":"0001","filename":"a.wav","format":"wav","size":2.5})", "Missing required parameter: size"},
      {R"({"topic_sid":"0001","filename":"a.wav","format":"wav","size":"10"})", "Missing required parameter: size"},
      {R"({"topic_sid":"0001","filename":"a.wav","format":"wav","size":1e3})", "Missing required parameter: size"},
      {R"({"topic_sid":"0001","filename":"a.wav","format":"wav","size":18446744073709551616})",
       "Missing required parameter: size"},
      {R"({"topic_sid":"0001","filename":"a.wav","format":"wav"})", "Missing required parameter: size"},
      {R"({"filename":7,"size":"x"})", "Missing required parameter: topic_sid"},
      {R"({"topic_sid":"0001","filename":7})", "Missing required parameter: filename"},
      {R"(["0001","a.wav","wav",10])", "Missing required parameter: topic_sid"},
      {R"(null)", "Missing required parameter: topic_sid"},
  };
  for (const Case& c : cases) {
    auto bound = bind_params(json::parse(c.params), kRegisterAudio);
    // error() may only be read when there is no value, so a case that binds has to end the test
    // here.
    ASSERT_FALSE(bound.has_value()) << c.params;
    EXPECT_EQ(bound.error(), c.message) << c.params;
  }
}

TEST(BindParams, BindsTextsAndSizeInOrder) {
  // The keys come in the reverse of the table's order, the unknown x is ignored, and the size is
  // 2^64-1, the largest that fits.
  auto bound = bind_params(
      json::parse(R"({"size":18446744073709551615,"format":"ogg","filename":"b.ogg","topic_sid":"00ab","x":1})"),
      kRegisterAudio);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(std::get<std::string>((*bound)[0]), "00ab");
  EXPECT_EQ(std::get<std::string>((*bound)[1]), "b.ogg");
  EXPECT_EQ(std::get<std::string>((*bound)[2]), "ogg");
  EXPECT_EQ(std::get<std::uint64_t>((*bound)[3]), 18446744073709551615ull);
}

TEST(BindParams, ObjectTextParameterHasItsOwnMessage) {
  const ParamSpec obj[] = {{"obj", ParamKind::Object}};
  EXPECT_EQ(bind_params(json::parse(R"({"obj":5})"), obj).error(), "Missing required parameter: obj (QTOML string)");
  EXPECT_EQ(bind_params(json::object(), obj).error(), "Missing required parameter: obj (QTOML string)");
  EXPECT_EQ(std::get<std::string>(bind_params(json::parse(R"({"obj":"Q:\n"})"), obj)->at(0)), "Q:\n");
}

TEST(BindParams, OptionalParameterAbsentOrNullIsUnsetAndOfAnotherTypeIsRefused) {
  const ParamSpec specs[] = {{"job_id", ParamKind::Text}, {"language", ParamKind::Text, true}};
  auto absent = bind_params(json::parse(R"({"job_id":"a"})"), specs);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*absent)[1]));
  auto null = bind_params(json::parse(R"({"job_id":"a","language":null})"), specs);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(null->at(1)));
  EXPECT_EQ(std::get<std::string>(bind_params(json::parse(R"({"job_id":"a","language":"en"})"), specs)->at(1)), "en");
  // A wrong type in an optional row cannot be called missing, since leaving it out is accepted;
  // the text names the expected type instead.
  EXPECT_EQ(bind_params(json::parse(R"({"job_id":"a","language":5})"), specs).error(),
            "Invalid parameter: language (a string)");
  EXPECT_EQ(bind_params(json::parse(R"({"language":"en"})"), specs).error(), "Missing required parameter: job_id");
}

TEST(BindParams, FlagIsABooleanAndNothingElse) {
  const ParamSpec specs[] = {{"wait", ParamKind::Flag, true}};
  EXPECT_EQ(std::get<bool>(bind_params(json::parse(R"({"wait":true})"), specs)->at(0)), true);
  EXPECT_EQ(std::get<bool>(bind_params(json::parse(R"({"wait":false})"), specs)->at(0)), false);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(bind_params(json::object(), specs)->at(0)));
  // Nothing is converted: 1 and "true" are refused like an array.
  for (const char* wrong : {R"({"wait":1})", R"({"wait":"true"})", R"({"wait":[]})"}) {
    EXPECT_EQ(bind_params(json::parse(wrong), specs).error(), "Invalid parameter: wait (true or false)") << wrong;
  }
}

}  // namespace
}  // namespace voice_rpc::internal
