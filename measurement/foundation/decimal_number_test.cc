/*
 * Tests the decimal number type's text rule, parsing, printing, conversions and ordering against
 * tables of text inputs. One part of the tests calls the type directly. The other part goes
 * through APMDecimalNumberFromString with a monitor fixture, and checks that each rejected input
 * leaves exactly one message with its code, level and the input text. The comparison test parses
 * both sides and checks the result in both directions, so each row checks the ordering's symmetry
 * as well as its value.
 */
#include "measurement/foundation/decimal_number.h"

#include <cmath>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace {

using platform::dispatch::ManualRuntime;
using platform::dispatch::ScopedRuntime;

// The rule accepts an optional sign, then digits with at most one point, with at least one digit
// somewhere. So "12." and ".5" pass while "." and "+." fail. Exponents, other bases, separators,
// whitespace, non-ASCII digits and "NaN" are all rejected.
TEST(DecimalNumberTest, DecimalStringRule) {
  struct Row {
    const char* text;
    bool decimal;
  };
  const Row rows[] = {
      {"0", true},      {"12", true},   {"12.", true},    {".5", true},  {"-.5", true},
      {"+7", true},     {"1.50", true}, {"-0.001", true}, {"007", true}, {"", false},
      {".", false},     {"+", false},   {"-", false},     {"+.", false}, {"1e5", false},
      {"0x10", false},  {"1,5", false}, {" 1", false},    {"1 ", false}, {"12\n", false},
      {"1.2.3", false}, {"--1", false}, {"1-", false},    {"١٢", false}, {"NaN", false},
  };
  for (const Row& r : rows) {
    // The text is printed in quotes on failure so the rows with leading, trailing or newline
    // whitespace can be told apart.
    EXPECT_EQ(APMIsDecimalNumberString(r.text), r.decimal) << '"' << r.text << '"';
  }
}

TEST(DecimalNumberTest, PrintsPlainDecimalText) {
  struct Row {
    const char* text;
    const char* printed;
  };
  const Row rows[] = {
      {"1.50", "1.5"},
      {"+7", "7"},
      {"12.", "12"},
      {".5", "0.5"},
      {"-.5", "-0.5"},
      {"-0", "0"},
      {"0.000", "0"},
      {"00012.3400", "12.34"},
      {"1200", "1200"},
      {"0.0001", "0.0001"},
      {"-123.456", "-123.456"},
      {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999"},
  };
  for (const Row& r : rows) {
    APMDecimalParseResult parsed = APMDecimalNumber::parse(r.text);
    // Every row here fits the type exactly, so parse must report exact.
    EXPECT_TRUE(parsed.exact) << r.text;
    EXPECT_EQ(parsed.number.stringValue(), r.printed) << r.text;
  }
  EXPECT_EQ(APMDecimalNumber::notANumber().stringValue(), "NaN");
  // INT64_MIN's magnitude has no positive int64 counterpart, so this row covers printing the one
  // value that cannot be negated.
  EXPECT_EQ(APMDecimalNumber::fromInt64(INT64_MIN).stringValue(), "-9223372036854775808");
}

// The int64 conversion truncates toward zero (12.99 gives 12, -12.99 gives -12) and clamps
// out-of-range values to the nearest limit. For example, 9223372036854775808 is one past INT64_MAX
// and gives INT64_MAX.
TEST(DecimalNumberTest, ConvertsToDoubleAndSaturatingInt64) {
  EXPECT_EQ(APMDecimalNumber::parse("-0.5").number.doubleValue(), -0.5);
  EXPECT_EQ(APMDecimalNumber::parse("123.456").number.doubleValue(), 123.456);
  EXPECT_TRUE(std::isnan(APMDecimalNumber::notANumber().doubleValue()));
  struct Row {
    const char* text;
    int64_t value;
  };
  const Row rows[] = {
      {"12.99", 12},
      {"-12.99", -12},
      {"0.5", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
      {"100000000000000000000000000000", INT64_MAX},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(APMDecimalNumber::parse(r.text).number.int64Value(), r.value) << r.text;
  }
  // NaN converts to 0 rather than to either limit.
  EXPECT_EQ(APMDecimalNumber::notANumber().int64Value(), 0);
}

class DecimalParseTest : public APMMonitorFixture {};

TEST_F(DecimalParseTest, ParserRulesAndErrors) {
  struct Row {
    std::string text;
    int64_t code;  // 0: parses
    const char* printed;
  };
  const std::string digits39 = "123456789012345678901234567890123456789";
  const Row rows[] = {
      {"1.50", 0, "1.5"},
      {"+7", 0, "7"},
      {".5", 0, "0.5"},
      {"-.5", 0, "-0.5"},
      {"+.25", 0, "0.25"},
      {"12.", 0, "12"},
      {"-0", 0, "0"},
      {std::string(38, '9'), 0, nullptr},
      {"1e5", 26001, nullptr},
      {"", 26001, nullptr},
      {"abc", 26001, nullptr},
      // More significant digits than the type holds.
      {digits39, 26003, nullptr},
      {absl::StrCat("0.", digits39), 26003, nullptr},
      // Dropped digits are caught even when the printed text would still match.
      {"1.0000000000000000000000000000000000000001", 26003, nullptr},
      // Trailing zeros beyond 38 digits lose nothing.
      {"1.000000000000000000000000000000000000000000", 0, "1"},
      // Out of the exponent range.
      {absl::StrCat("1", std::string(200, '0')), 26002, nullptr},
      {absl::StrCat("0.", std::string(200, '0'), "1"), 26002, nullptr},
      // Very long digit strings are rejected cleanly.
      {std::string(1 << 20, '7'), 26002, nullptr},
      {absl::StrCat("0.", std::string(1 << 20, '7')), 26003, nullptr},
      {std::string(1 << 20, '0'), 0, "0"},
  };
  for (const Row& r : rows) {
    // Some rows are a million characters long, so only the first 60 characters go into the failure
    // trace.
    SCOPED_TRACE(r.text.substr(0, 60));
    // The monitor is cleared per row so each row checks only the messages its own input produced.
    monitor_.clear();
    std::optional<APMDecimalNumber> number = APMDecimalNumberFromString(r.text);
    if (r.code == 0) {
      ASSERT_TRUE(number.has_value());
      if (r.printed) {
        EXPECT_EQ(number->stringValue(), r.printed);
      }
      EXPECT_TRUE(monitor_.codes().empty());
    } else {
      EXPECT_FALSE(number.has_value());
      // A rejected input must log exactly one code. By the row groups, 26001 is text outside the
      // decimal rule, 26003 is significant digits beyond 38, and 26002 is out of the exponent
      // range.
      ASSERT_EQ(monitor_.codes(), std::vector<int64_t>{r.code});
      auto record = monitor_.find(r.code);
      EXPECT_EQ(record->level, 2);
      ASSERT_EQ(record->contexts.size(), 1u);
      // The message's single context carries the whole input, not a truncated copy.
      EXPECT_EQ(record->contexts[0].text(), r.text);
    }
  }
}

}  // namespace

TEST(DecimalNumberCompareTest, OrdersExactly) {
  struct Row {
    const char* a;
    const char* b;
    int expected;
  };
  const Row rows[] = {
      {"1", "1.0", 0},
      {"0", "-0", 0},
      {"1.5", "1.49", 1},
      {"-1.5", "-1.49", -1},
      {"-1", "1", -1},
      {"0", "0.0001", -1},
      {"-0.0001", "0", -1},
      {"100", "99.999", 1},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345679", -1},
      {"1e", "1", -1},
      {"5", "5.0000000000000000000000000000000000001", -1},
      {"1000", "1e3", 1},
  };
  for (const Row& row : rows) {
    APMDecimalNumber a = APMDecimalNumber::parse(row.a).number;
    APMDecimalNumber b = APMDecimalNumber::parse(row.b).number;
    // These rows only read .number, so the rows with "1e" and "1e3" pin down how whatever parse
    // yields for non-decimal text orders against real numbers.
    EXPECT_EQ(a.compare(b), row.expected) << row.a << " vs " << row.b;
    // Swapping the operands must negate the result.
    EXPECT_EQ(b.compare(a), -row.expected) << row.b << " vs " << row.a;
  }
  // This row checks the int64 extremes without going through text.
  EXPECT_EQ(APMDecimalNumber::fromInt64(INT64_MIN).compare(APMDecimalNumber::fromInt64(INT64_MAX)),
            -1);
}
