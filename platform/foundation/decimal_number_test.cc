/*
 * Table-driven tests of DecimalNumber: which texts fromString accepts and how stringValue renders
 * them, then the conversion of a price times a quantity into exact, truncated millionths, with
 * equality across forms and the double conversion.
 */
#include "platform/foundation/decimal_number.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(DecimalNumberTest, ReadsDecimalTextAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    // The expected stringValue, which is normalized: "+1.50" reads back as "1.5", "4.5e3" as
    // "4500", "007" as "7".
    std::optional<std::string> value;  // stringValue, nullopt when refused
  };
  const Case cases[] = {
      {"12", "12"},
      {"-0.99", "-0.99"},
      {"+1.50", "1.5"},
      {"4.5e3", "4500"},
      {"1E-2", "0.01"},
      {"0.000", "0"},
      {"007", "7"},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x1", std::nullopt},
      {"1e", std::nullopt},
      {"1e999", std::nullopt},
      {"1234567890123456789", std::nullopt},  // 19 significant digits
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<DecimalNumber> n = DecimalNumber::fromString(c.text);
    // Asserting equal presence first makes *c.value below valid whenever n holds a value.
    ASSERT_EQ(n.has_value(), c.value.has_value());
    if (n) {
      EXPECT_EQ(n->stringValue(), *c.value);
    }
  }
}

TEST(DecimalNumberTest, MillionthsOfPricesAreExactAndTruncateTowardZero) {
  struct Case {
    const char* price;
    int64_t factor;
    int64_t micros;
  };
  const Case cases[] = {
      {"0.99", 1, 990000},  // a double would give 989999
      {"0.99", 3, 2970000},
      {"1.1", 1, 1100000},
      {"4.35", 1, 4350000},
      {"0.0000019", 1, 1},    // truncated, not rounded
      {"-0.0000019", 1, -1},  // toward zero
      {"19.99", 0, 0},
      {"922337203685477.58", 1, std::numeric_limits<int64_t>::max()},  // saturates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.price) + " x " + std::to_string(c.factor));
    DecimalNumber price = *DecimalNumber::fromString(c.price);
    // Traced: "0.99" is 99e-2, times 3 is 297e-2, times 10^6 is 2970000; "0.0000019" becomes 1.9
    // and truncates to 1; 92233720368547758e-2 times 10^6 exceeds the int64 maximum and saturates.
    EXPECT_EQ(price.multiplyingBy(c.factor).multiplyingByPowerOf10(6).int64Value(), c.micros);
  }
  EXPECT_EQ(DecimalNumber(150, -2), DecimalNumber(15, -1));
  EXPECT_DOUBLE_EQ(DecimalNumber(99, -2).doubleValue(), 0.99);
}

}  // namespace
}  // namespace platform
