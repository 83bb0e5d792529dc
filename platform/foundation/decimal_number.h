// Decimal numbers (mantissa times a power of ten), for amounts of money that must not pick up the
// rounding of binary floating point: a price of 0.99 times 1,000,000 is exactly 990000 here, where
// a double gives 989999.99... and truncates to 989999. Store prices are of this kind.
//
// The mantissa is a signed 64-bit integer, which holds every price a store can ask. Arithmetic that
// would leave that range saturates at the nearest end instead of wrapping.
#ifndef PLATFORM_FOUNDATION_DECIMAL_NUMBER_H_
#define PLATFORM_FOUNDATION_DECIMAL_NUMBER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class DecimalNumber {
 public:
  // mantissa * 10^exponent.
  constexpr DecimalNumber(int64_t mantissa = 0, int exponent = 0)
      : mantissa_(mantissa), exponent_(exponent) {}

  // Reads "12", "-0.99", "4.5e3", "1E-2". Anything else (empty, spaces, "1.", ".5", a second
  // point, "0x1", a mantissa beyond 18 significant digits, an exponent beyond +-128) gives nullopt.
  static std::optional<DecimalNumber> fromString(std::string_view text);

  int64_t mantissa() const { return mantissa_; }
  int exponent() const { return exponent_; }

  DecimalNumber multiplyingByPowerOf10(int power) const;
  DecimalNumber multiplyingBy(int64_t factor) const;

  // The value truncated toward zero (1.9 -> 1, -1.9 -> -1), saturated to the int64 range.
  int64_t int64Value() const;
  double doubleValue() const;
  // Plain decimal text without exponent ("0.99", "-12", "1500").
  std::string stringValue() const;

  // Equal values compare equal whatever their form (1.50 == 1.5 == 15e-1).
  friend bool operator==(const DecimalNumber& a, const DecimalNumber& b);

 private:
  DecimalNumber normalized() const;
  int64_t mantissa_;
  int exponent_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_DECIMAL_NUMBER_H_
