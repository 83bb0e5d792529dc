/*
 * Pins the locale and zone so expected strings match on any machine, then checks them table by
 * table. The tables cover every date style, fixed ISO patterns in both directions, refused
 * options, byte counts at unit boundaries, zone offsets and how environment variables feed the
 * language list.
 */
#include "platform/foundation/formatters.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/scoped_env.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2023-11-14T22:13:20Z.
const WallTime kTime{std::chrono::seconds(1'700'000'000)};
// ICU puts a narrow no-break space (U+202F) before AM/PM in English.
constexpr char kNarrowSpace[] = "\xE2\x80\xAF";

// value() makes a refused option stop the test instead of producing a status.
DateFormatter formatter(DateStyle date, DateStyle time, std::string locale = "en_US_POSIX",
                        std::string zone = "UTC") {
  DateFormatOptions options;
  options.date_style = date;
  options.time_style = time;
  options.locale = std::move(locale);
  options.time_zone = std::move(zone);
  return DateFormatter::create(options).value();
}

// The locale is pinned to en_US_POSIX here and only the zone varies.
DateFormatter patternFormatter(std::string pattern, std::string zone) {
  DateFormatOptions options;
  options.pattern = std::move(pattern);
  options.locale = "en_US_POSIX";
  options.time_zone = std::move(zone);
  return DateFormatter::create(options).value();
}

TEST(DateFormatterTest, FormatsEachStyleInAFixedLocaleAndZone) {
  struct Case {
    DateStyle date, time;
    std::string locale, zone, expected;
  };
  const std::string pm = std::string(kNarrowSpace) + "PM";
  // Tokyo is UTC+9, so 22:13 on Nov 14 is 07:13 on Nov 15. Berlin is UTC+1 in November, which
  // keeps the 14th.
  const std::vector<Case> cases = {
      {DateStyle::kShort, DateStyle::kNone, "en_US_POSIX", "UTC", "11/14/23"},
      {DateStyle::kMedium, DateStyle::kNone, "en_US_POSIX", "UTC", "Nov 14, 2023"},
      {DateStyle::kLong, DateStyle::kNone, "en_US_POSIX", "UTC", "November 14, 2023"},
      {DateStyle::kFull, DateStyle::kNone, "en_US_POSIX", "UTC", "Tuesday, November 14, 2023"},
      {DateStyle::kNone, DateStyle::kShort, "en_US_POSIX", "UTC", "10:13" + pm},
      {DateStyle::kNone, DateStyle::kMedium, "en_US_POSIX", "UTC", "10:13:20" + pm},
      {DateStyle::kMedium, DateStyle::kShort, "en_US_POSIX", "UTC", "Nov 14, 2023, 10:13" + pm},
      // The zone decides the day.
      {DateStyle::kMedium, DateStyle::kNone, "en_US_POSIX", "Asia/Tokyo", "Nov 15, 2023"},
      {DateStyle::kMedium, DateStyle::kNone, "de_DE", "Europe/Berlin", "14.11.2023"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatter(c.date, c.time, c.locale, c.zone).format(kTime), c.expected);
  }
}

TEST(DateFormatterTest, WritesAndReadsFixedPatterns) {
  const DateFormatter utc = patternFormatter("yyyy-MM-dd'T'HH:mm:ssZZZZZ", "UTC");
  EXPECT_EQ(utc.format(kTime), "2023-11-14T22:13:20Z");
  // GMT-03:30 shifts 22:13:20 back to 18:43:20. ZZZZZ writes that offset as -03:30 and writes UTC
  // as Z.
  const DateFormatter newfoundland = patternFormatter("yyyy-MM-dd'T'HH:mm:ssZZZZZ", "GMT-03:30");
  EXPECT_EQ(newfoundland.format(kTime), "2023-11-14T18:43:20-03:30");
  // 123,999 microseconds floor to 123 ms, so the output shows 123, not 124.
  EXPECT_EQ(patternFormatter("yyyy-MM-dd HH:mm:ss.SSS", "UTC")
                .format(kTime + std::chrono::microseconds(123'999)),
            "2023-11-14 22:13:20.123");

  // Parsing follows the offset written in the text rather than the formatter's zone, so each
  // formatter reads the other's output back to kTime.
  EXPECT_EQ(utc.parse("2023-11-14T18:43:20-03:30").value(), kTime);
  EXPECT_EQ(newfoundland.parse("2023-11-14T22:13:20Z").value(), kTime);
  EXPECT_EQ(utc.parse("1969-12-31T23:59:59Z").value(), WallTime(std::chrono::seconds(-1)));

  // The inputs fail in different ways: a missing time, month 13 under strict parsing, trailing
  // text, empty input and no digits at all.
  for (const char* bad :
       {"2023-11-14", "2023-13-14T18:43:20Z", "2023-11-14T18:43:20Zjunk", "", "yesterday"}) {
    SCOPED_TRACE(bad);
    absl::StatusOr<WallTime> parsed = utc.parse(bad);
    EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(parsed.status().message(), HasSubstr("as a date"));
  }
}

TEST(DateFormatterTest, RefusesBadOptions) {
  // time_style keeps its kNone default, so neither a style nor a pattern is given.
  DateFormatOptions no_style;
  no_style.date_style = DateStyle::kNone;
  EXPECT_EQ(DateFormatter::create(no_style).status().code(), absl::StatusCode::kInvalidArgument);

  DateFormatOptions zone;
  zone.time_zone = "Mars/Olympus_Mons";
  EXPECT_THAT(DateFormatter::create(zone).status().message(), HasSubstr("unknown time zone"));

  DateFormatOptions pattern;
  pattern.pattern = "yyyy-PPP";
  EXPECT_THAT(DateFormatter::create(pattern).status().message(), HasSubstr("invalid date pattern"));
}

TEST(ByteCountFormatterTest, FormatsFileAndMemorySizes) {
  struct Case {
    int64_t bytes;
    std::string file, memory, german;
  };
  // Columns are file, memory and German file style. 999,499 bytes is 976.07 binary KB. 1,250,000
  // bytes is 1.25 MB in file style and rounds half up to 1.3. German differs only by its decimal
  // comma.
  const std::vector<Case> cases = {
      {0, "Zero KB", "Zero KB", "Zero KB"},
      {1, "1 byte", "1 byte", "1 byte"},
      {512, "512 bytes", "512 bytes", "512 bytes"},
      {999, "999 bytes", "999 bytes", "999 bytes"},
      {1000, "1 KB", "1000 bytes", "1 KB"},
      {1024, "1 KB", "1 KB", "1 KB"},
      {1499, "1 KB", "1 KB", "1 KB"},
      {1500, "2 KB", "1 KB", "2 KB"},
      {999'499, "999 KB", "976 KB", "999 KB"},
      {999'500, "1 MB", "976 KB", "1 MB"},  // rounds up to 1000 KB: shown as MB
      {1'234'567, "1.2 MB", "1.2 MB", "1,2 MB"},
      {1'250'000, "1.3 MB", "1.2 MB", "1,3 MB"},  // half up
      {1'234'567'890, "1.23 GB", "1.15 GB", "1,23 GB"},
      {999'999'999'999, "1 TB", "931.32 GB", "1 TB"},
      {-2048, "-2 KB", "-2 KB", "-2 KB"},
      {INT64_MAX, "9.22 EB", "8 EB", "9,22 EB"},
      {INT64_MIN, "-9.22 EB", "-8 EB", "-9,22 EB"},
  };
  // In file style, 2^63 bytes is 9.22 EB. In memory style it is exactly 8 binary EB, and INT64_MAX
  // rounds to the same 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formatByteCount(c.bytes, ByteCountStyle::kFile, "en_US_POSIX"), c.file);
    EXPECT_EQ(formatByteCount(c.bytes, ByteCountStyle::kMemory, "en_US_POSIX"), c.memory);
    EXPECT_EQ(formatByteCount(c.bytes, ByteCountStyle::kFile, "de_DE"), c.german);
  }
}

TEST(TimeZoneTest, GivesOffsetsInWholeMinutes) {
  const WallTime summer{std::chrono::seconds(1'690'000'000)};  // July 2023
  // St. John's in November matches the fixed GMT-03:30 ID at -210, and Kathmandu's +5:45 gives
  // 345.
  EXPECT_EQ(timeZoneOffsetMinutes(kTime, "America/St_Johns").value(), -210);
  EXPECT_EQ(timeZoneOffsetMinutes(kTime, "Asia/Kathmandu").value(), 345);
  EXPECT_EQ(timeZoneOffsetMinutes(kTime, "GMT-03:30").value(), -210);
  EXPECT_EQ(timeZoneOffsetMinutes(kTime, "UTC").value(), 0);
  // 60 minutes in November and 120 in July show that daylight saving is added to the raw offset.
  EXPECT_EQ(timeZoneOffsetMinutes(kTime, "Europe/Berlin").value(), 60);
  EXPECT_EQ(timeZoneOffsetMinutes(summer, "Europe/Berlin").value(), 120);
  EXPECT_EQ(timeZoneOffsetMinutes(kTime, "Nowhere/Special").status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(timeZoneOffsetMinutes(kTime).ok());
  EXPECT_FALSE(currentTimeZoneIdentifier().empty());
  EXPECT_FALSE(currentLocaleIdentifier().empty());
}

using ScopedEnvironment = testing_support::ScopedEnv;

TEST(PreferredLanguagesTest, ReadsTheEnvironmentInOrder) {
  {
    // The empty entry and the repeated de_DE add nothing. LANG still contributes because LC_ALL
    // and LC_MESSAGES are unset.
    ScopedEnvironment env({{"LANGUAGE", "de_DE:fr::de_DE"},
                           {"LC_ALL", std::nullopt},
                           {"LC_MESSAGES", std::nullopt},
                           {"LANG", "en_US.UTF-8"}});
    EXPECT_THAT(preferredLanguages(), ElementsAre("de-DE", "fr", "en-US"));
  }
  {
    // LC_ALL is taken ahead of LANG and ends the search. Its codeset and @latin modifier are cut
    // off.
    ScopedEnvironment env({{"LANGUAGE", std::nullopt},
                           {"LC_ALL", "pt_BR.UTF-8@latin"},
                           {"LC_MESSAGES", std::nullopt},
                           {"LANG", "en_US.UTF-8"}});
    EXPECT_THAT(preferredLanguages(), ElementsAre("pt-BR"));
  }
  {
    // C.UTF-8 reduces to C, which names no language.
    ScopedEnvironment env({{"LANGUAGE", std::nullopt},
                           {"LC_ALL", std::nullopt},
                           {"LC_MESSAGES", std::nullopt},
                           {"LANG", "C.UTF-8"}});
    EXPECT_TRUE(preferredLanguages().empty());
  }
}

}  // namespace
}  // namespace platform
