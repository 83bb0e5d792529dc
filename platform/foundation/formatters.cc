/*
 * Turns wall-clock times and byte counts into locale-aware text with ICU, and reads the locale,
 * languages and time zone that the process environment implies. DateFormatter::create resolves the
 * locale and zone, builds a pattern or style formatter, checks it once, and stores it behind a
 * mutex in a shared Impl. format and parse lock that mutex on each call. formatByteCount scales a
 * magnitude through decimal or binary units and passes the final number to formatNumber. Times
 * cross into ICU as millisecond UDate values, floored in both directions.
 */
#include "platform/foundation/formatters.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "platform/foundation/absl_view.h"

namespace platform {
namespace {

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// An empty ID picks ICU's default locale. Any other ID is canonicalized, and only the bogus result
// ICU gives for an unparsable ID becomes InvalidArgument.
absl::StatusOr<icu::Locale> localeFor(std::string_view id) {
  if (id.empty()) return icu::Locale::getDefault();
  icu::Locale locale = icu::Locale::createCanonical(std::string(id).c_str());
  if (locale.isBogus()) {
    return absl::InvalidArgumentError(absl::StrCat("malformed locale ID \"", toAbsl(id), "\""));
  }
  return locale;
}

// ICU answers an unrecognized ID with its unknown zone rather than null, so the code compares
// against that zone explicitly. The caller owns the returned zone.
absl::StatusOr<std::unique_ptr<icu::TimeZone>> timeZoneFor(std::string_view id) {
  if (id.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(fromUtf8(id)));
  if (!zone || *zone == icu::TimeZone::getUnknown()) {
    return absl::InvalidArgumentError(absl::StrCat("unknown time zone \"", toAbsl(id), "\""));
  }
  return zone;
}

icu::DateFormat::EStyle icuStyle(DateStyle style) {
  switch (style) {
    case DateStyle::kNone:
      return icu::DateFormat::kNone;
    case DateStyle::kShort:
      return icu::DateFormat::kShort;
    case DateStyle::kMedium:
      return icu::DateFormat::kMedium;
    case DateStyle::kLong:
      return icu::DateFormat::kLong;
    case DateStyle::kFull:
      return icu::DateFormat::kFull;
  }
  return icu::DateFormat::kNone;
}

// Flooring, rather than truncating, moves times before the epoch earlier: -1 microsecond becomes
// -1 ms, not 0.
UDate toUDate(WallTime time) {
  return static_cast<UDate>(
      std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

WallTime fromUDate(UDate date) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::milliseconds(static_cast<int64_t>(std::floor(date)))));
}

// "de_DE.UTF-8@euro" -> "de-DE"; "" for C and POSIX.
std::string languageTag(std::string_view posix) {
  posix = posix.substr(0, posix.find_first_of(".@"));
  if (posix.empty() || posix == "C" || posix == "POSIX") return "";
  std::string tag(posix);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

// maxFraction drops trailing zeros, so 1.0 prints as "1", and half-up rounding turns 1.25 with one
// digit into "1.3". On an ICU failure the plain absl rendering is returned, without locale
// separators.
std::string formatNumber(double value, int fraction_digits, const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text = icu::number::NumberFormatter::withLocale(locale)
                                .precision(icu::number::Precision::maxFraction(fraction_digits))
                                .roundingMode(UNUM_ROUND_HALFUP)
                                .formatDouble(value, status)
                                .toString(status);
  if (U_FAILURE(status)) return absl::StrCat(value);
  return toUtf8(text);
}

}  // namespace

// Every copy of a DateFormatter shares one Impl, so copies serialize on the same mutex.
struct DateFormatter::Impl {
  absl::Mutex mu;
  // ICU formatters keep per-call state; one caller at a time.
  std::unique_ptr<icu::DateFormat> format ABSL_GUARDED_BY(mu);
};

DateFormatter::DateFormatter(DateFormatOptions options, std::shared_ptr<Impl> impl)
    : options_(std::move(options)), impl_(std::move(impl)) {}

absl::StatusOr<DateFormatter> DateFormatter::create(const DateFormatOptions& options) {
  absl::StatusOr<icu::Locale> locale = localeFor(options.locale);
  if (!locale.ok()) return locale.status();
  absl::StatusOr<std::unique_ptr<icu::TimeZone>> zone = timeZoneFor(options.time_zone);
  if (!zone.ok()) return zone.status();

  std::unique_ptr<icu::DateFormat> format;
  if (!options.pattern.empty()) {
    UErrorCode status = U_ZERO_ERROR;
    format = std::make_unique<icu::SimpleDateFormat>(fromUtf8(options.pattern), *locale, status);
    if (U_SUCCESS(status)) {
      // The constructor accepts unknown pattern letters; formatting once finds them.
      icu::UnicodeString probe;
      // Formatting the epoch once makes ICU report a bad pattern through status. A failure from
      // the constructor or from this probe reaches the same error below.
      format->format(0.0, probe, static_cast<icu::FieldPositionIterator*>(nullptr), status);
    }
    if (U_FAILURE(status)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid date pattern \"", toAbsl(options.pattern), "\": ", u_errorName(status)));
    }
  } else {
    // Two kNone styles would format nothing, so that combination is refused before ICU sees it.
    if (options.date_style == DateStyle::kNone && options.time_style == DateStyle::kNone) {
      return absl::InvalidArgumentError(
          "a date formatter needs a date style, a time style or a "
          "pattern");
    }
    format.reset(icu::DateFormat::createDateTimeInstance(icuStyle(options.date_style),
                                                         icuStyle(options.time_style), *locale));
    if (!format) return absl::InternalError("cannot create a date formatter");
  }
  // adoptTimeZone takes ownership, hence release(). Non-lenient mode makes parse reject
  // out-of-range fields such as month 13.
  format->adoptTimeZone(zone->release());
  format->setLenient(false);
  auto impl = std::make_shared<Impl>();
  {
    // No other thread can see impl yet; the lock satisfies the GUARDED_BY annotation.
    absl::MutexLock lock(&impl->mu);
    impl->format = std::move(format);
  }
  return DateFormatter(options, std::move(impl));
}

std::string DateFormatter::format(WallTime date) const {
  icu::UnicodeString text;
  absl::MutexLock lock(&impl_->mu);
  impl_->format->format(toUDate(date), text);
  return toUtf8(text);
}

absl::StatusOr<WallTime> DateFormatter::parse(std::string_view text) const {
  const icu::UnicodeString source = fromUtf8(text);
  icu::ParsePosition position(0);
  UDate date;
  {
    absl::MutexLock lock(&impl_->mu);
    // Only the ICU call needs the lock, because source and position are local.
    date = impl_->format->parse(source, position);
  }
  // ICU can succeed on a prefix, so the parse must also have consumed every UTF-16 unit.
  // "2023-11-14T18:43:20Zjunk" stops at 20 of 24 and is refused, with position 20 in the message.
  if (position.getErrorIndex() >= 0 || position.getIndex() != source.length()) {
    const int32_t at =
        position.getErrorIndex() >= 0 ? position.getErrorIndex() : position.getIndex();
    return absl::InvalidArgumentError(absl::StrCat("cannot read \"", toAbsl(text),
                                                   "\" as a date (stopped at position ", at, ")"));
  }
  return fromUDate(date);
}

std::string formatByteCount(int64_t bytes, ByteCountStyle style, std::string_view locale_id) {
  if (bytes == 0) return "Zero KB";
  absl::StatusOr<icu::Locale> locale = localeFor(locale_id);
  // A bad locale ID falls back to the root locale, because this function returns no status.
  if (!locale.ok()) locale = icu::Locale::getRoot();
  const std::string sign = bytes < 0 ? "-" : "";
  // |INT64_MIN| does not fit in int64_t.
  const uint64_t magnitude =
      bytes < 0 ? static_cast<uint64_t>(-(bytes + 1)) + 1 : static_cast<uint64_t>(bytes);
  const double base = style == ByteCountStyle::kFile ? 1000.0 : 1024.0;
  // 1000 stays "1000 bytes" in memory style but is already a KB in file style.
  if (static_cast<double>(magnitude) < base) {
    return absl::StrCat(sign, formatNumber(static_cast<double>(magnitude), 0, *locale),
                        magnitude == 1 ? " byte" : " bytes");
  }
  static constexpr std::array<const char*, 6> kUnits = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static constexpr std::array<int, 6> kFractionDigits = {0, 1, 2, 2, 2, 2};
  // Starts in KB. Each pass rounds half up to the unit's digits and moves up only if the rounded
  // value reaches base. For 999,500 file bytes, 999.5 KB rounds to 1000, so the value becomes
  // 0.9995 MB, which rounds to 1.0 and prints as "1 MB". The loop stops at EB whatever the value.
  double value = static_cast<double>(magnitude) / base;
  size_t unit = 0;
  for (;;) {
    const double scale = std::pow(10.0, kFractionDigits[unit]);
    const double rounded = std::floor(value * scale + 0.5) / scale;
    if (rounded < base || unit + 1 == kUnits.size()) break;
    value /= base;
    ++unit;
  }
  return absl::StrCat(sign, formatNumber(value, kFractionDigits[unit], *locale), " ", kUnits[unit]);
}

std::string currentLocaleIdentifier() { return icu::Locale::getDefault().getName(); }

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> languages;
  auto add = [&languages](std::string_view posix) {
    std::string tag = languageTag(posix);
    if (tag.empty()) return;
    for (const std::string& known : languages) {
      if (known == tag) return;
    }
    languages.push_back(std::move(tag));
  };
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    for (absl::string_view entry : absl::StrSplit(list, ':')) {
      add(std::string_view(entry.data(), entry.size()));
    }
  }
  // Only the first of these that is set and non-empty is used, and it ends the search even when it
  // names no language, so LC_ALL=C hides LANG.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) {
      add(value);
      break;
    }
  }
  return languages;
}

std::string currentTimeZoneIdentifier() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  zone->getID(id);
  return toUtf8(id);
}

// With local=false, getOffset treats the time as UTC. It returns the standard offset and the
// daylight saving part in milliseconds.
absl::StatusOr<int32_t> timeZoneOffsetMinutes(WallTime at, std::string_view time_zone) {
  absl::StatusOr<std::unique_ptr<icu::TimeZone>> zone = timeZoneFor(time_zone);
  if (!zone.ok()) return zone.status();
  int32_t raw = 0;
  int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  (*zone)->getOffset(toUDate(at), false, raw, dst, status);
  if (U_FAILURE(status)) {
    return absl::InternalError(
        absl::StrCat("cannot read the time-zone offset: ", u_errorName(status)));
  }
  // Integer division truncates toward zero, so -12,600,000 ms gives -210.
  return (raw + dst) / 60000;
}

}  // namespace platform
