/*
 * Implements APMDecimalNumber as a sign, a mantissa of up to 38 digits held in an unsigned 128-bit
 * integer, a base-10 exponent and a NaN flag. parse and fromInt64 gather digits and hand them to
 * normalize, which strips trailing zeros, handles exponents outside [-128, 127] and reports
 * whether nonzero digits were lost. APMDecimalNumberFromString adds a syntax check and a
 * comparison through stringValue, logging and refusing text whose printed magnitude it cannot
 * find. Conversions and compare read the stored fields directly.
 */
#include "measurement/foundation/decimal_number.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "measurement/foundation/monitor.h"

namespace {

using uint128 = unsigned __int128;

// Counts decimal digits by repeated division; 0 gives 0 and 1200 gives 4.
int digitCount(uint128 value) {
  int n = 0;
  while (value != 0) {
    value /= 10;
    ++n;
  }
  return n;
}

// Collects digits lowest first and then reverses them; zero is special-cased because the loop
// would leave the string empty.
std::string digitsOf(uint128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits decimal text into sign, integer digits and fraction digits; false when the text does not
// have the accepted form.
bool splitDecimal(std::string_view text, bool& negative, std::string_view& integer,
                  std::string_view& fraction) {
  // Accepts one optional sign, then digits, then an optional point with more digits, and fails if
  // anything remains; "-1.50" gives negative, "1" and "50".
  size_t i = 0;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  size_t start = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  integer = text.substr(start, i - start);
  fraction = {};
  if (i < text.size() && text[i] == '.') {
    ++i;
    start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    fraction = text.substr(start, i - start);
  }
  if (i != text.size()) return false;
  // "12", "12.", "1.5" and ".5" are numbers; "", "+" and "." are not.
  return !integer.empty() || !fraction.empty();
}

}  // namespace

APMDecimalNumber APMDecimalNumber::notANumber() {
  APMDecimalNumber n;
  n.nan_ = true;
  return n;
}

APMDecimalNumber APMDecimalNumber::fromInt64(int64_t value) {
  bool negative = value < 0;
  // The unsigned subtraction yields the magnitude of INT64_MIN, 2^63, without the overflow that
  // negating it as int64 would cause; an int64 has at most 19 digits, so the result is always
  // exact.
  uint128 magnitude =
      negative ? uint128(uint64_t{0} - static_cast<uint64_t>(value)) : uint128(value);
  return normalize(negative, magnitude, 0, true).number;
}

APMDecimalParseResult APMDecimalNumber::parse(std::string_view text) {
  bool negative = false;
  std::string_view integer, fraction;
  if (!splitDecimal(text, negative, integer, fraction)) return {notANumber(), true};

  uint128 mantissa = 0;
  int digits = 0;
  // 64 bits: a megabyte of digits moves the exponent far, but cannot overflow it.
  int64_t exponent = 0;
  bool exact = true;
  for (char c : integer) {
    int d = c - '0';
    // Leading zeros of the integer part are skipped so they use up none of the 38 digit slots.
    if (mantissa == 0 && d == 0) continue;
    // 38 digits stay below 10^38 and fit in 128 bits; integer digits past that raise the exponent
    // instead, and only a dropped nonzero digit makes the result inexact.
    if (digits < kMaxDigits) {
      mantissa = mantissa * 10 + d;
      ++digits;
    } else {
      ++exponent;
      if (d != 0) exact = false;
    }
  }
  for (char c : fraction) {
    int d = c - '0';
    // Fraction digits past 38 are dropped without moving the exponent, because they lie below the
    // kept ones.
    if (digits >= kMaxDigits) {
      if (d != 0) exact = false;
      continue;
    }
    // The exponent drops before the zero skip, so leading fraction zeros still shift the value:
    // "0.005" ends with mantissa 5 and exponent -3.
    --exponent;
    if (mantissa == 0 && d == 0) continue;
    mantissa = mantissa * 10 + d;
    ++digits;
  }
  return normalize(negative, mantissa, exponent, exact);
}

APMDecimalParseResult APMDecimalNumber::normalize(bool negative, uint128 mantissa, int64_t exponent,
                                                  bool exact) {
  APMDecimalNumber n;
  // Zero keeps the default state, unsigned, whatever sign the input had.
  if (mantissa == 0) return {n, exact};  // zero has no sign
  while (mantissa % 10 == 0) {
    mantissa /= 10;
    ++exponent;
  }
  while (exponent > kMaxExponent && digitCount(mantissa) < kMaxDigits) {
    mantissa *= 10;
    --exponent;
  }
  if (exponent > kMaxExponent) return {notANumber(), exact};
  // A too-small exponent drops low digits, and any nonzero one makes the result inexact.
  while (exponent < kMinExponent && mantissa != 0) {
    if (mantissa % 10 != 0) exact = false;
    mantissa /= 10;
    ++exponent;
  }
  // Every digit was dropped, so the value cannot be kept and is NaN.
  if (mantissa == 0) return {notANumber(), false};
  while (mantissa % 10 == 0) {
    mantissa /= 10;
    ++exponent;
  }
  n.mantissa_ = mantissa;
  n.exponent_ = static_cast<int>(exponent);
  n.negative_ = negative;
  return {n, exact};
}

APMDecimalNumber APMDecimalNumber::negated() const {
  APMDecimalNumber n = *this;
  // NaN and zero keep their sign flag, so negating zero never makes it negative.
  if (!nan_ && mantissa_ != 0) n.negative_ = !negative_;
  return n;
}

std::string APMDecimalNumber::stringValue() const {
  if (nan_) return "NaN";
  if (mantissa_ == 0) return "0";
  std::string s = digitsOf(mantissa_);
  // Mantissa 25 with exponent -3 prints "0.025", 15 with -1 prints "1.5", and 12 with 2 prints
  // "1200".
  if (exponent_ >= 0) {
    s.append(static_cast<size_t>(exponent_), '0');
  } else {
    size_t k = static_cast<size_t>(-exponent_);
    if (s.size() > k) {
      s.insert(s.size() - k, 1, '.');
    } else {
      s = "0." + std::string(k - s.size(), '0') + s;
    }
  }
  return negative_ ? "-" + s : s;
}

int APMDecimalNumber::compare(const APMDecimalNumber& other) const {
  // A NaN sorts before any number and equals another NaN.
  if (nan_ || other.nan_) return nan_ == other.nan_ ? 0 : (nan_ ? -1 : 1);
  const bool zero = mantissa_ == 0;
  const bool otherZero = other.mantissa_ == 0;
  if (zero && otherZero) return 0;
  // Signs first (zero has none).
  const int sign = zero ? 0 : (negative_ ? -1 : 1);
  const int otherSign = otherZero ? 0 : (other.negative_ ? -1 : 1);
  if (sign != otherSign) return sign < otherSign ? -1 : 1;
  // Same sign, both non-zero: compare magnitudes, by the position of the leading digit first.
  const int64_t lead = int64_t{digitCount(mantissa_)} + exponent_;
  const int64_t otherLead = int64_t{digitCount(other.mantissa_)} + other.exponent_;
  int magnitude = 0;
  if (lead != otherLead) {
    magnitude = lead < otherLead ? -1 : 1;
  } else {
    // The same leading position: scaling the one with the larger exponent to the smaller keeps it
    // within its partner's digit count (at most 38 digits), so it fits.
    uint128 a = mantissa_;
    uint128 b = other.mantissa_;
    for (int e = exponent_; e > other.exponent_; --e) a *= 10;
    for (int e = other.exponent_; e > exponent_; --e) b *= 10;
    magnitude = a == b ? 0 : (a < b ? -1 : 1);
  }
  // For two negatives the larger magnitude is the smaller number, so the order flips.
  return sign < 0 ? -magnitude : magnitude;
}

double APMDecimalNumber::doubleValue() const {
  if (nan_) return std::numeric_limits<double>::quiet_NaN();
  // Builds text such as "15e-1" and lets from_chars produce the nearest double.
  std::string text = digitsOf(mantissa_) + "e" + std::to_string(exponent_);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return negative_ ? -value : value;
}

int64_t APMDecimalNumber::int64Value() const {
  if (nan_ || mantissa_ == 0) return 0;
  constexpr uint128 kPositiveLimit = uint128(INT64_MAX);
  // The negative limit is one larger so that INT64_MIN, whose magnitude 2^63 exceeds INT64_MAX,
  // can be returned.
  const uint128 limit = negative_ ? kPositiveLimit + 1 : kPositiveLimit;
  uint128 magnitude = mantissa_;
  if (exponent_ >= 0) {
    for (int i = 0; i < exponent_; ++i) {
      // Stops once another factor of ten would pass the limit and takes the limit instead: 10^19
      // becomes INT64_MAX.
      if (magnitude > limit / 10) {
        magnitude = limit;
        break;
      }
      magnitude *= 10;
    }
  } else {
    // Negative exponents divide, which drops the fraction and so truncates toward zero: 1.9 gives
    // 1 and -1.9 gives -1.
    for (int i = 0; i < -exponent_ && magnitude != 0; ++i) magnitude /= 10;
  }
  magnitude = std::min(magnitude, limit);
  if (negative_)
    return magnitude == kPositiveLimit + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

bool APMIsDecimalNumberString(std::string_view text) {
  bool negative = false;
  std::string_view integer, fraction;
  return !text.empty() && splitDecimal(text, negative, integer, fraction);
}

std::optional<APMDecimalNumber> APMDecimalNumberFromString(std::string_view text) {
  if (!APMIsDecimalNumberString(text)) {
    APMLog(2, 26001, "String value does not represent a numeric value. Value", text);
    return std::nullopt;
  }
  APMDecimalParseResult parsed = APMDecimalNumber::parse(text);
  if (parsed.number.isNaN()) {
    APMLog(2, 26002, "Unable to create a NSDecimalNumber from string value. Value", text);
    return std::nullopt;
  }
  // ".5" prints as "0.5": compare against the text with its leading point spelled out.
  std::string adjusted(text);
  // Only text that starts with a point, optionally after a sign, gets a "0" put before it: "-.5"
  // becomes "-0.5", which contains the printed "0.5".
  if (adjusted.rfind("+.", 0) == 0 || adjusted.rfind("-.", 0) == 0 || adjusted.rfind(".", 0) == 0) {
    std::string spelled;
    for (char c : adjusted) {
      if (c == '.') {
        spelled += "0.";
      } else {
        spelled += c;
      }
    }
    adjusted = std::move(spelled);
  }
  const APMDecimalNumber& number = parsed.number;
  // The sign is left out of the printed form, which only has to appear somewhere in the text:
  // "1.50" and "007" pass because they contain "1.5" and "7".
  std::string printed = number.isNegative() ? number.negated().stringValue() : number.stringValue();
  // An inexact parse is refused even when its printed form matches the text.
  if (!parsed.exact || adjusted.find(printed) == std::string::npos) {
    APMLog(2, 26003,
           "Unable to create a NSDecimalNumber from string value: loss of precision. Value", text);
    return std::nullopt;
  }
  return number;
}
