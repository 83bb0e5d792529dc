// A decimal number of up to 38 significant digits, and the library's checked parser for decimal
// text (monetary values and numbers sent as text).
//
// The value is sign x mantissa x 10^exponent with a mantissa of at most 38 decimal digits and an
// exponent in [-128, 127]; values outside that range are not-a-number. The parser never rounds
// silently: text whose digits do not all fit is reported as a loss of precision.
#ifndef MEASUREMENT_FOUNDATION_DECIMAL_NUMBER_H_
#define MEASUREMENT_FOUNDATION_DECIMAL_NUMBER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct APMDecimalParseResult;

class APMDecimalNumber {
 public:
  static constexpr int kMaxDigits = 38;
  static constexpr int kMinExponent = -128;
  static constexpr int kMaxExponent = 127;

  // Zero.
  APMDecimalNumber() = default;
  static APMDecimalNumber notANumber();
  static APMDecimalNumber fromInt64(int64_t value);

  // Parses "[+-]digits[.digits]" (also "12." and ".5") in the "en_US" form: "." separates the
  // fraction, no grouping, no exponent. Any other text, or a value out of range, gives NaN.
  static APMDecimalParseResult parse(std::string_view text);

  bool isNaN() const { return nan_; }
  bool isZero() const { return !nan_ && mantissa_ == 0; }
  bool isNegative() const { return negative_; }
  unsigned __int128 mantissa() const { return mantissa_; }
  int exponent() const { return exponent_; }

  // The number multiplied by -1.
  APMDecimalNumber negated() const;
  // Plain decimal text without exponent or trailing fraction zeros: "1.5", "-0.25", "1200", "0",
  // "NaN".
  std::string stringValue() const;
  // The nearest double (NaN for NaN).
  double doubleValue() const;
  // Truncated toward zero and clamped to the int64 range; 0 for NaN.
  int64_t int64Value() const;

  bool operator==(const APMDecimalNumber& other) const = default;
  // Exact order of two numbers: -1, 0 or 1. NaN orders before every number (and equal to NaN).
  int compare(const APMDecimalNumber& other) const;

 private:
  // Removes trailing zeros of the mantissa and brings the exponent into range.
  static APMDecimalParseResult normalize(bool negative, unsigned __int128 mantissa,
                                         int64_t exponent, bool exact);

  unsigned __int128 mantissa_ = 0;
  int exponent_ = 0;
  bool negative_ = false;
  bool nan_ = false;
};

struct APMDecimalParseResult {
  APMDecimalNumber number;
  // False when digits had to be dropped to fit 38 significant digits or the exponent range.
  bool exact = true;
};

// True for non-empty text matching "^[+-]?(([0-9]+\.?)|([0-9]*\.[0-9]+))$".
bool APMIsDecimalNumberString(std::string_view text);

// The number in `text`, or nullopt after logging why (level 2, the text as context):
// 26001 not decimal text, 26002 not representable, 26003 loss of precision.
std::optional<APMDecimalNumber> APMDecimalNumberFromString(std::string_view text);

#endif  // MEASUREMENT_FOUNDATION_DECIMAL_NUMBER_H_
