// Formatting of dates and byte counts for people, and the locale and time-zone facts the system
// reports (preferred languages, the time zone's offset). The vault's file cells show "1.2 MB -
// Nov 14, 2023"; the measurement library writes fixed-format dates and sends the language and the
// time-zone offset.
//
// Every formatter takes its locale and time zone explicitly or falls back to the user's current
// ones (the process environment: LC_ALL / LC_TIME / LANG and TZ); tests fix them ("en_US_POSIX",
// "UTC") so results do not depend on the machine.
//
// Real implementation (ICU). Formatters are immutable values, safe to share between threads.
#ifndef PLATFORM_FOUNDATION_FORMATTERS_H_
#define PLATFORM_FOUNDATION_FORMATTERS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/dispatch/clock.h"

namespace platform {

enum class DateStyle { kNone, kShort, kMedium, kLong, kFull };

struct DateFormatOptions {
  DateStyle date_style = DateStyle::kMedium;
  DateStyle time_style = DateStyle::kNone;
  // A fixed ICU pattern ("yyyy-MM-dd'T'HH:mm:ssZZZZZ") used instead of the styles when not empty.
  std::string pattern;
  // An ICU locale ID ("en_US_POSIX", "de_DE"); empty for the user's current locale.
  std::string locale;
  // A time-zone ID ("UTC", "Europe/Berlin", "GMT-03:30"); empty for the local time zone.
  std::string time_zone;
};

class DateFormatter {
 public:
  // InvalidArgument for both styles kNone without a pattern, an unknown time zone, a malformed
  // locale ID or a pattern ICU refuses.
  static absl::StatusOr<DateFormatter> create(const DateFormatOptions& options);

  // Milliseconds are the finest unit a pattern can show; anything finer is dropped.
  std::string format(WallTime date) const;
  // Reads a date written in this formatter's form; the whole text must match (no leniency).
  absl::StatusOr<WallTime> parse(std::string_view text) const;

  const DateFormatOptions& options() const { return options_; }

 private:
  struct Impl;
  DateFormatter(DateFormatOptions options, std::shared_ptr<Impl> impl);
  DateFormatOptions options_;
  std::shared_ptr<Impl> impl_;
};

enum class ByteCountStyle {
  // Decimal units, as file sizes are shown: 1 KB = 1000 bytes.
  kFile,
  // Binary units, as memory is shown: 1 KB = 1024 bytes.
  kMemory,
};

// "Zero KB", "1 byte", "512 bytes", "2 KB", "1.2 MB", "3.46 GB": bytes below one KB as a whole
// number, then the largest unit whose value is at least 1 (KB, MB, GB, TB, PB, EB) with 0, 1 and
// from GB on 2 fraction digits at most, rounded half up. A value that rounds up to 1000 of a unit
// is shown in the next one ("1 MB", not "1,000 KB"). Numbers use the locale's digits and separators
// (empty: the current locale); the unit names are the same in every locale.
std::string formatByteCount(int64_t bytes, ByteCountStyle style = ByteCountStyle::kFile,
                            std::string_view locale = {});

// The ICU ID of the user's current locale ("de_DE"; "en_US_POSIX" for the C locale).
std::string currentLocaleIdentifier();

// The user's languages in order of preference as BCP 47 tags ("de-DE", "en"), from LANGUAGE, then
// LC_ALL, LC_MESSAGES and LANG; the C and POSIX locales name no language. Empty when none is set.
std::vector<std::string> preferredLanguages();

// The ID of the local time zone ("Europe/Berlin").
std::string currentTimeZoneIdentifier();

// The offset of `time_zone` (empty: the local one) from GMT at `at`, daylight saving included, in
// whole minutes truncated toward zero (UTC-03:30 gives -210). InvalidArgument for an unknown zone.
absl::StatusOr<int32_t> timeZoneOffsetMinutes(WallTime at, std::string_view time_zone = {});

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_FORMATTERS_H_
