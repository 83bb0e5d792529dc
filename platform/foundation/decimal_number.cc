/*
 * A decimal value held as a 64-bit mantissa times a power of ten, parsed from text and converted
 * to integers, doubles and strings. Parsing allows at most 18 significant digits and exponents of
 * at most 128 either way, and returns a normalized value whose trailing zeros are moved into the
 * exponent. Equality normalizes both sides, so 1.50 and 15e-1 compare equal. Products and powers
 * that could pass 64 bits are computed in __int128 and clamped with saturate().
 */
#include "platform/foundation/decimal_number.h"

#include <cmath>
#include <limits>

namespace platform {

namespace {

constexpr int kMaxExponent = 128;
// Eighteen decimal digits stay below 10^18, which fits in int64_t, so the mantissa cannot overflow
// once this limit passes.
constexpr int kMaxDigits = 18;

int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<DecimalNumber> DecimalNumber::fromString(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  // A lone sign with no digits after it fails at the first takeDigits below.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  auto takeDigits = [&](bool fraction) {
    size_t start = i;
    while (i < text.size() && isDigit(text[i])) {
      int d = text[i++] - '0';
      // Leading zeros are not counted, so "0000000000000000000001" has one significant digit and
      // is accepted.
      if (digits > 0 || d != 0) ++digits;
      mantissa = mantissa * 10 + d;
      if (fraction) --exponent;
    }
    return i > start;
  };
  // Both an integer part and, after a '.', a fraction part are required: ".5" and "1." are
  // rejected.
  if (!takeDigits(false)) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!takeDigits(true)) return std::nullopt;
  }
  if (digits > kMaxDigits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negativeExponent = text[i++] == '-';
    int value = 0;
    size_t start = i;
    while (i < text.size() && isDigit(text[i])) {
      value = value * 10 + (text[i++] - '0');
      // Checked digit by digit so a long exponent string is rejected before `value` can overflow
      // int.
      if (value > kMaxExponent) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    exponent += negativeExponent ? -value : value;
  }
  if (i != text.size() || exponent > kMaxExponent || exponent < -kMaxExponent) return std::nullopt;
  // For example, "-1.50e2" gives mantissa 150 with exponent -2+2=0; negated, that is -150, which
  // normalizes to -15e1.
  return DecimalNumber(negative ? -mantissa : mantissa, exponent).normalized();
}

DecimalNumber DecimalNumber::normalized() const {
  // Zero has many forms (0e5, 0e-3); mapping them all to 0e0 keeps equality exact and keeps the
  // loop below from running forever.
  if (mantissa_ == 0) return DecimalNumber(0, 0);
  int64_t m = mantissa_;
  int e = exponent_;
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  return DecimalNumber(m, e);
}

DecimalNumber DecimalNumber::multiplyingByPowerOf10(int power) const {
  return DecimalNumber(mantissa_, exponent_ + power);
}

DecimalNumber DecimalNumber::multiplyingBy(int64_t factor) const {
  return DecimalNumber(saturate(static_cast<__int128>(mantissa_) * factor), exponent_).normalized();
}

int64_t DecimalNumber::int64Value() const {
  __int128 v = mantissa_;
  if (exponent_ >= 0) {
    // For exponent 2 and mantissa 5 this gives 500. The loop stops as soon as the value leaves the
    // int64 range, so __int128 cannot overflow even for an exponent of 128.
    for (int e = 0; e < exponent_; ++e) {
      v *= 10;
      if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min())
        return saturate(v);
    }
    return saturate(v);
  }
  // C++ integer division truncates toward zero, so 1234e-2 gives 12 and -1234e-2 gives -12.
  for (int e = 0; e < -exponent_ && v != 0; ++e) v /= 10;  // truncates toward zero
  return saturate(v);
}

double DecimalNumber::doubleValue() const {
  return static_cast<double>(mantissa_) * std::pow(10.0, exponent_);
}

std::string DecimalNumber::stringValue() const {
  DecimalNumber n = normalized();
  bool negative = n.mantissa_ < 0;
  std::string digits = std::to_string(n.mantissa_);
  if (negative) digits.erase(0, 1);
  if (n.exponent_ >= 0) {
    digits.append(static_cast<size_t>(n.exponent_), '0');
  } else {
    size_t fraction = static_cast<size_t>(-n.exponent_);
    // Left-pads with zeros so a digit stays before the point: mantissa 5 with exponent -3 becomes
    // "0005", and the point then gives "0.005".
    if (digits.size() <= fraction) digits.insert(0, fraction - digits.size() + 1, '0');
    // 12e-1 becomes "1.2", and 12e2 becomes "1200" through the branch above.
    digits.insert(digits.size() - fraction, 1, '.');
  }
  return negative ? "-" + digits : digits;
}

bool operator==(const DecimalNumber& a, const DecimalNumber& b) {
  DecimalNumber x = a.normalized();
  DecimalNumber y = b.normalized();
  return x.mantissa_ == y.mantissa_ && x.exponent_ == y.exponent_;
}

}  // namespace platform
