// The on-device conversion module's shared facilities: message codes and log lines, errors, JSON
// bodies read from and written for the servers, the store's path and date comparison.
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"

#include <chrono>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/container.h"
#include "platform/utilities/logging.h"
#include "testing/temp_container.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Captures the module's log lines at every level.
class OdmUtilTest : public testing::Test {
 protected:
  // Lowering the level to debug lets ZIRLogDebug lines reach the capture, which would otherwise
  // filter them out.
  void SetUp() override { DOZSetLoggerLevel(DOZLoggerLevel::kDebug); }
  // The capture collects every log line written during one test, so each test counts only its own
  // lines.
  DOZScopedLogCapture capture_;
};

TEST_F(OdmUtilTest, MessageCodesAndLogLines) {
  EXPECT_EQ(ZIRMessageCodeString(5005), "I-ZIR005005");
  // Zero padding fills to six digits whatever the group, so code 1 still shows five leading zeros.
  EXPECT_EQ(ZIRMessageCodeString(1), "I-ZIR000001");
  EXPECT_EQ(ZIRMessageCodeString(9001), "I-ZIR009001");

  ZIRLogError(3004, "Failed to persist data.");
  ZIRLogWarning(3006, "Invalid odm2 retry count in the conversion store.");
  ZIRLogDebug(5005, "Fetching config");
  auto lines = capture_.lines();
  // Each of the three calls writes exactly one line, in call order, so the index pairs each line
  // with its expected level and code.
  ASSERT_EQ(lines.size(), 3u);
  const DOZLoggerLevel levels[] = {DOZLoggerLevel::kError, DOZLoggerLevel::kWarning,
                                   DOZLoggerLevel::kDebug};
  const char* codes[] = {"I-ZIR003004", "I-ZIR003006", "I-ZIR005005"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, levels[i]);
    EXPECT_EQ(lines[i].subsystem, kZIRLogServiceTag);
    EXPECT_EQ(lines[i].category, "<OnDeviceConversion>");
    EXPECT_EQ(lines[i].messageCode, codes[i]);
  }
  EXPECT_EQ(lines[2].message, "Fetching config");
}

TEST_F(OdmUtilTest, MadeErrorsAreLoggedAndCarryTheirMessage) {
  platform::Error error = ZIRMakeError(4000, "HTTP status code is not OK or NO_CONTENT.");
  EXPECT_EQ(error.domain(), kZIRErrorDomain);
  EXPECT_EQ(error.code(), 4000);
  EXPECT_EQ(error.localizedDescription(), "HTTP status code is not OK or NO_CONTENT.");
  // An empty message yields an error whose userInfo is empty, so it carries no description entry
  // at all.
  platform::Error bare = ZIRMakeError(5000, "");
  EXPECT_TRUE(bare.userInfo().empty());
  auto lines = capture_.lines();
  // Both ZIRMakeError calls log, including the one with an empty message, which gives two lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, DOZLoggerLevel::kError);
  EXPECT_EQ(lines[0].messageCode, "I-ZIR004000");
  EXPECT_EQ(lines[0].message, "HTTP status code is not OK or NO_CONTENT.");
}

TEST_F(OdmUtilTest, ParsesJSONDictionaries) {
  platform::Error error;
  // The key g holds 2^64−1, one past the signed 64-bit range, so it must come back as a double
  // rather than an integer.
  auto parsed = ZIRParseJSONDictionary(
      std::string(
          R"({"a":1,"b":2.5,"c":"x","d":[true,null],"e":{"f":-3},"g":18446744073709551615})"),
      &error);
  ASSERT_TRUE(parsed.has_value()) << error.description();
  EXPECT_EQ(parsed->at("a"), platform::Value(1));
  EXPECT_EQ(parsed->at("b"), platform::Value(2.5));
  EXPECT_EQ(parsed->at("c"), platform::Value("x"));
  EXPECT_EQ(parsed->at("d"), platform::Value(platform::Value::Array{true, platform::Value()}));
  EXPECT_EQ(parsed->at("e").asDictionary()->at("f"), platform::Value(-3));
  EXPECT_TRUE(parsed->at("g").isDouble());
}

// Each row pairs a body with the domain and code it must fail with. A null description means only
// the offset wording and the absence of the secret are checked.
TEST_F(OdmUtilTest, RefusesBodiesThatAreNotJSONObjects) {
  const std::string secret = "secret-matching-id";
  struct Row {
    const char* name;
    std::optional<std::string> body;
    std::string domain;
    int64_t code;
    const char* description;  // nullptr: checked below
  } rows[] = {
      {"no data", std::nullopt, std::string(kZIRErrorDomain), 2000, "Data is nil."},
      {"array root", std::string("[1,2]"), std::string(kZIRErrorDomain), 2001,
       "JSON root is not a dictionary."},
      {"string root", std::string("\"text\""), std::string(kZIRErrorDomain), 2001,
       "JSON root is not a dictionary."},
      {"not JSON", "{\"psm\": " + secret, "NSCocoaErrorDomain", 3840, nullptr},
      {"empty", std::string(""), "NSCocoaErrorDomain", 3840, nullptr},
      {"too deep", std::string(600, '[') + std::string(600, ']'), "NSCocoaErrorDomain", 3840,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::Error error;
    EXPECT_EQ(ZIRParseJSONDictionary(row.body, &error), std::nullopt);
    EXPECT_EQ(error.domain(), row.domain);
    EXPECT_EQ(error.code(), row.code);
    if (row.description != nullptr) {
      EXPECT_EQ(error.localizedDescription(), row.description);
    } else {
      EXPECT_THAT(error.localizedDescription(), HasSubstr("at byte"));
      EXPECT_THAT(error.localizedDescription(), Not(HasSubstr(secret)));
    }
  }
  // The parser's error names the offset of the fault.
  platform::Error error;
  ZIRParseJSONDictionary(std::string("{\"a\": x}"), &error);
  EXPECT_THAT(error.localizedDescription(), HasSubstr("at byte 7"));
  // No body text reaches the log either.
  for (const auto& line : capture_.lines()) EXPECT_THAT(line.message, Not(HasSubstr(secret)));
}

// A body of `values` JSON values: an object holding one array of zeros.
std::string BodyOfValues(size_t values) {
  // The outer object and the array are two values, so the loop adds values−2 zeros. For 5, it
  // gives {"pad":[0,0,0]}, which is five values. Inputs below 2 still yield the two-value empty
  // form.
  std::string zeros;
  for (size_t i = 2; i < values; ++i) zeros += zeros.empty() ? "0" : ",0";
  return "{\"pad\":[" + zeros + "]}";
}

// Every reply of the services is read within kZIRMaxReplyJSONValues values: one more is a reply
// that does not parse, refused before the rest of it is read.
TEST_F(OdmUtilTest, RefusesABodyOfMoreJSONValuesThanTheBound) {
  platform::Error error;
  auto taken = ZIRParseJSONDictionary(BodyOfValues(kZIRMaxReplyJSONValues), &error);
  ASSERT_TRUE(taken.has_value()) << error.description();
  // Exactly at the bound the body is accepted, with 1022 zeros in the array.
  EXPECT_EQ(taken->at("pad").asArray()->size(), kZIRMaxReplyJSONValues - 2);
  struct Row {
    const char* name;
    std::string body;
  } rows[] = {
      {"one value more", BodyOfValues(kZIRMaxReplyJSONValues + 1)},
      {"1 MiB of empty objects, never closed",
       [] {
         // This body stops after about a mebibyte of "{}" and never closes. It must fail as too
         // many values, not as a syntax error at its end, which shows the count is enforced as the
         // reader goes.
         std::string body = "{\"a\":[{}";
         while (body.size() < (size_t{1} << 20)) body += ",{}";
         return body;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ZIRParseJSONDictionary(row.body, &error), std::nullopt);
    EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error.code(), 3840);
    // The reader is called directly here because ZIRParseJSONDictionary collapses every failure
    // kind into 3840.
    platform::JSONReadError readError;
    EXPECT_FALSE(ZIRValueFromReplyJSON(row.body, &readError).has_value());
    EXPECT_EQ(readError.kind, platform::JSONReadError::Kind::kTooManyValues);
  }
}

TEST_F(OdmUtilTest, WritesCompactStableJSON) {
  platform::Value::Dictionary body{
      {"psm_request", platform::Value("a/b_c-d")},
      {"count", platform::Value(2)},
      {"ratio", platform::Value(0.5)},
      {"list", platform::Value(platform::Value::Array{true, "\"q\"\n"})}};
  // Keys appear sorted, "/" is written as "\/", and the quote and newline inside the array string
  // are escaped.
  EXPECT_EQ(ODCJSONDataFromDictionary(body),
            R"({"count":2,"list":[true,"\"q\"\n"],"psm_request":"a\/b_c-d","ratio":0.5})");
  EXPECT_EQ(ODCJSONDataFromDictionary(platform::Value::Dictionary{}), "{}");
  EXPECT_EQ(ODCJSONDataFromDictionary(std::nullopt), std::nullopt);
  // A data value has no JSON form, so the whole dictionary gives nullopt rather than omitting that
  // key.
  EXPECT_EQ(
      ODCJSONDataFromDictionary(platform::Value::Dictionary{{"d", platform::Value::data("\x01")}}),
      std::nullopt);
  EXPECT_EQ(ODCJSONDataFromDictionary(platform::Value::Dictionary{
                {"n", platform::Value(std::numeric_limits<double>::quiet_NaN())}}),
            std::nullopt);
  // What is written reads back as the same dictionary.
  platform::Error error;
  // The written text parses back to an equal dictionary. This includes the escaped slash, which
  // reads back as "/".
  EXPECT_EQ(ZIRParseJSONDictionary(ODCJSONDataFromDictionary(body), &error), body);
}

TEST(OdmStorePathTest, LiesBelowApplicationSupport) {
  // The temporary container supplies an Application Support folder for the test. The expected path
  // is built from the same call, so only the suffix is under test.
  testing_support::TempContainer container;
  EXPECT_EQ(ZIRConversionStorePath(),
            (platform::Container::applicationSupport() / "Duruzi/Ads/OnDeviceConversion" /
             "com.duruzi.ads.OnDeviceConversion.plist")
                .string());
}

TEST(OdmStoreDatesTest, CompareWholeSeconds) {
  using std::chrono::microseconds;
  // t is exactly 1,700,000,000 seconds, so whole-second boundaries fall exactly on it.
  const platform::Date t(microseconds(1'700'000'000'000'000));
  struct Row {
    std::optional<platform::Date> a, b;
    bool equal;
  } rows[] = {
      {std::nullopt, std::nullopt, true},
      {t, std::nullopt, false},
      {std::nullopt, t, false},
      {t, t + microseconds(500'000), true},
      {t + microseconds(999'999), t, true},
      {t, t + microseconds(1'000'000), false},
      {t - microseconds(1), t, false},  // rounded down, not toward zero
  };
  for (const Row& row : rows) EXPECT_EQ(ZIRStoreDatesEqual(row.a, row.b), row.equal);
}

}  // namespace
