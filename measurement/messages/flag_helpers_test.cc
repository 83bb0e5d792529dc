/*
 * Covers both flag helpers. Each value kind must land in exactly one value field and read back.
 * Each refused input must give nullopt and one log line with its code, text and class-name
 * context. The reader must prefer fields in a fixed order.
 */
#include "measurement/messages/flag_helpers.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

TEST(FlagHelpersTest, ValueLandsInTheFieldOfItsKind) {
  struct Case {
    APMPBFlagInput value;
    int32_t field;
    APMPBFlagValue readBack;
  };
  const Case cases[] = {
      {2.5, APMPBFlag::kDoubleValue, 2.5},
      {1.0, APMPBFlag::kDoubleValue, 1.0},
      {int64_t{7}, APMPBFlag::kIntValue, int64_t{7}},
      {true, APMPBFlag::kIntValue, int64_t{1}},
      {false, APMPBFlag::kIntValue, int64_t{0}},
      {std::string("on"), APMPBFlag::kStringValue, std::string("on")},
  };
  for (const Case& c : cases) {
    std::optional<APMPBFlag> flag = APMPBFlagFromNameAndValue(std::string("f"), c.value);
    ASSERT_TRUE(flag.has_value());
    EXPECT_EQ(APMPBMessageGetString(*flag, APMPBFlag::kName), "f");
    // Among ids 1 to 4, only the case's own field may be present, so a value written to two fields
    // fails.
    for (int32_t id = 1; id < 5; ++id) {
      EXPECT_EQ(APMPBMessageHasField(*flag, id), id == c.field) << id;
    }
    // true and false come back as int64_t 1 and 0, and 1.0 stays a double, because the builder
    // keeps the kind it was given.
    EXPECT_EQ(APMPBFlagValueAsNumber(&*flag), c.readBack);
  }
}

TEST(FlagHelpersTest, RefusedInputsLogToTheExperimentMonitor) {
  APMPBScopedLogCapture capture;
  EXPECT_FALSE(APMPBFlagFromNameAndValue(std::monostate(), int64_t{1}).has_value());
  // An int64_t name is refused as not a string, and its context reads "NSNumber".
  EXPECT_FALSE(APMPBFlagFromNameAndValue(int64_t{3}, int64_t{1}).has_value());
  EXPECT_FALSE(APMPBFlagFromNameAndValue(std::string("f"), APMPBOtherObject{"NSDate"}).has_value());
  // Three calls give three lines in call order; each refusal returns before any flag is built, so
  // nothing else logs.
  std::vector<APMPBLogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::tuple<int, const char*, const char*> expected[] = {
      {850000, "Flag name must not be nil", ""},
      {850001, "Flag name must be a string", "NSNumber"},
      {850002, "Flag value is invalid", "NSDate"},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].channel, APMPBLogChannel::kExperimentMonitor);
    EXPECT_EQ(lines[i].level, 1);
    EXPECT_EQ(lines[i].code, std::get<0>(expected[i]));
    EXPECT_EQ(lines[i].text, std::get<1>(expected[i]));
    EXPECT_EQ(lines[i].context, std::get<2>(expected[i]));
  }
}

TEST(FlagHelpersTest, ValueOrderIsIntegerDoubleStringBool) {
  EXPECT_EQ(APMPBFlagValueAsNumber(nullptr), std::nullopt);
  APMPBFlag flag;
  EXPECT_EQ(APMPBFlagValueAsNumber(&flag), std::nullopt);
  // Fields are set from the lowest-ranked to the highest, so each step adds a field that outranks
  // every one set so far, and the result must switch to it.
  APMPBMessageSetBool(flag, APMPBFlag::kBoolValue, false);
  EXPECT_EQ(APMPBFlagValueAsNumber(&flag), APMPBFlagValue(false));
  APMPBMessageSetString(flag, APMPBFlag::kStringValue, "s");
  EXPECT_EQ(APMPBFlagValueAsNumber(&flag), APMPBFlagValue(std::string("s")));
  APMPBMessageSetDouble(flag, APMPBFlag::kDoubleValue, 0.5);
  EXPECT_EQ(APMPBFlagValueAsNumber(&flag), APMPBFlagValue(0.5));
  APMPBMessageSetInt64(flag, APMPBFlag::kIntValue, 4);
  EXPECT_EQ(APMPBFlagValueAsNumber(&flag), APMPBFlagValue(int64_t{4}));
}

}  // namespace
