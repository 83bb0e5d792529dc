/*
 * Table-driven checks of the truncating and saturating conversions at their edges (NaN,
 * infinities, 2^63), a loose check that randomInt64 varies, and the library-version parsing.
 */
#include "measurement/foundation/numeric_util.h"

#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "gtest/gtest.h"
#include "measurement/foundation/library_version.h"

namespace {

TEST(NumericUtilTest, MillisecondsTruncateAndSaturate) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double seconds;
    int64_t millis;
  };
  // Each row's seconds are multiplied by 1000 and truncated, never rounded, so 1.2345 gives 1234
  // and -1.9999 gives -1999.
  const Row rows[] = {
      {1.9999, 1999},
      {1.2345, 1234},
      {-1.9999, -1999},
      {0, 0},
      {1700000000.123, 1700000000123},
      {std::nan(""), 0},
      {inf, INT64_MAX},
      {-inf, INT64_MIN},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9223372036854775.807, INT64_MAX},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(APMMillisecondsFromSeconds(r.seconds), r.millis) << r.seconds;
  }
  EXPECT_EQ(APMSaturatingInt64FromDouble(-2.7), -2);
}

TEST(NumericUtilTest, CheckedConversionRefusesWhatDoesNotFit) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double value;
    std::optional<int64_t> result;
  };
  // Each row checks the boundary: 2^63 itself is refused, while -2^63 is accepted because it
  // equals INT64_MIN.
  const Row rows[] = {
      {5e6, 5000000},
      {-2.7, -2},
      {2.9999, 2},  // truncated toward zero
      {-9223372036854775808.0, INT64_MIN},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, std::nullopt},
      {-9223372036854777856.0, std::nullopt},
      {1e300, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(APMCheckedInt64FromDouble(r.value), r.result) << r.value;
}

TEST(NumericUtilTest, RandomInt64Varies) {
  std::set<int64_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(APMNumericUtil::randomInt64());
  // Eight draws with more than six distinct values tolerates a single collision but not a constant
  // source.
  EXPECT_GT(seen.size(), 6u);
}

TEST(LibraryVersionTest, VersionDropsTheLastThreeDigits) {
  EXPECT_EQ(APMRudAvidereruziLibraryVersion(), 120500);
  // The last three digits are dropped, so "1234" gives 1 and anything shorter gives 0. A non-digit
  // character also gives 0.
  EXPECT_EQ(APMLibraryVersionFromString("120500000"), 120500);
  EXPECT_EQ(APMLibraryVersionFromString("1234"), 1);
  EXPECT_EQ(APMLibraryVersionFromString("123"), 0);
  EXPECT_EQ(APMLibraryVersionFromString(""), 0);
  EXPECT_EQ(APMLibraryVersionFromString("1x2000"), 0);
}

}  // namespace
