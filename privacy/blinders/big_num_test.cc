/*
 * Checks BigNum against small hand-worked values through a fixture Context, so that every operand
 * shares one scratch space. N builds a number from an integer and Hex from hex text. The tests
 * cover byte conversion, each arithmetic operation, comparison, primality and moves. A death test
 * confirms that each broken precondition stops the process with its message.
 */
#include "privacy/blinders/big_num.h"

#include <gtest/gtest.h>

#include <string>

#include "absl/strings/escaping.h"
#include "privacy/blinders/context.h"

namespace blinders {
namespace {

class BigNumTest : public ::testing::Test {
 protected:
  // Building through context_ binds every test number to the same BN_CTX, as operations between
  // numbers require.
  BigNum N(uint64_t value) { return context_.CreateBigNum(value); }
  BigNum Hex(absl::string_view hex) { return context_.CreateBigNum(absl::HexStringToBytes(hex)); }

  Context context_;
};

TEST_F(BigNumTest, ConvertsToAndFromMinimalBigEndianBytes) {
  // Zero and empty bytes map to each other, a leading zero byte disappears, and 256 (0x0100) has 9
  // bits.
  EXPECT_EQ(N(0).ToBytes(), "");
  EXPECT_EQ(N(256).ToBytes(), std::string("\x01\x00", 2));
  EXPECT_EQ(context_.CreateBigNum(std::string("\x01\x00", 2)), N(256));
  EXPECT_EQ(context_.CreateBigNum(std::string("\x00\x01", 2)), N(1));
  EXPECT_EQ(context_.CreateBigNum(absl::string_view()), N(0));
  EXPECT_EQ(N(0xffffffffffffffff).ToBytes(), std::string(8, '\xff'));
  EXPECT_EQ(N(256).BitLength(), 9);
  EXPECT_EQ(N(0).BitLength(), 0);
}

TEST_F(BigNumTest, Arithmetic) {
  struct Case {
    const char* name;
    BigNum actual;
    uint64_t expected;
  };
  // BigNum is move-only, so each case owns its computed value. Worked values: 4^13 = 67108864, and
  // 67108864 - 497 * 135027 = 445. Also 3 - 10 = -7, which reduces to 0 modulo 7. The square-root
  // case squares the root, so it passes whichever of 2 or 5 comes back.
  const Case cases[] = {
      {"add", N(5).Add(N(7)), 12},
      {"sub", N(12).Sub(N(7)), 5},
      {"mul", N(6).Mul(N(7)), 42},
      {"div", N(42).Div(N(7)), 6},
      {"truncating div", N(43).DivAndTruncate(N(7)), 6},
      {"exp", N(3).Exp(N(4)), 81},
      {"mod", N(43).Mod(N(7)), 1},
      {"mod of a negative number", N(3).Sub(N(10)).Mod(N(7)), 0},
      {"mod exp", N(4).ModExp(N(13), N(497)), 445},
      {"constant-time mod exp", N(4).ModExpConstTime(N(13), N(497)), 445},
      {"mod sqrt", N(4).ModSqrt(N(7)).Mul(N(4).ModSqrt(N(7))).Mod(N(7)), 4},
      {"mod negate", N(3).ModNegate(N(7)), 4},
      {"mod negate of zero", N(0).ModNegate(N(7)), 0},
      {"left shift", N(3).LShift(4), 48},
      {"right shift", N(48).RShift(4), 3},
      {"gcd", N(12).Gcd(N(18)), 6},
  };
  for (const Case& c : cases) {
    // The case name goes into the failure message, so a failing entry identifies itself inside the
    // loop.
    EXPECT_EQ(c.actual, N(c.expected)) << c.name;
  }
}

TEST_F(BigNumTest, ComparesAndTestsBits) {
  EXPECT_EQ(N(3).Compare(N(4)), -1);
  EXPECT_EQ(N(4).Compare(N(4)), 0);
  EXPECT_EQ(N(5).Compare(N(4)), 1);
  EXPECT_TRUE(N(1).IsOne());
  EXPECT_TRUE(N(0).IsZero());
  EXPECT_FALSE(N(1).Sub(N(2)).IsNonNegative());
  // 5 is binary 101: bit 2 is set and bit 1 is clear. Bits are counted from the least significant.
  EXPECT_TRUE(N(5).IsBitSet(2));
  EXPECT_FALSE(N(5).IsBitSet(1));
}

TEST_F(BigNumTest, PrimalityTest) {
  // ln(1e-40) / ln(0.25) ≈ 66.4, which rounds up to 67.
  EXPECT_EQ(BigNum::MillerRabinRounds(1e-40), 67);
  // The P-256 field prime, and its neighbour above (divisible by 3).
  const BigNum p = Hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  EXPECT_TRUE(p.IsPrime(1e-40));
  EXPECT_FALSE(p.Add(N(2)).IsPrime(1e-40));
  EXPECT_TRUE(N(7).IsPrime());
  // 561 = 3 * 11 * 17 is rejected with the default 9 rounds.
  EXPECT_FALSE(N(561).IsPrime());  // a Carmichael number
}

TEST_F(BigNumTest, MovesHandOverTheValue) {
  BigNum a = N(9);
  BigNum b = std::move(a);
  EXPECT_EQ(b, N(9));
  // Assigning to the moved-from a shows that it can take a new value.
  a = N(4);
  EXPECT_EQ(a, N(4));
}

using BigNumDeathTest = BigNumTest;

TEST_F(BigNumDeathTest, BrokenPreconditionsStopTheProcess) {
  // EXPECT_DEATH matches a regular expression, so the parentheses and the asterisk are escaped. 43
  // / 7 leaves remainder 1, 1 - 2 = -1 cannot be serialised or used as an exponent, and the
  // squares modulo 7 are 0, 1, 2 and 4, so 3 has no root.
  EXPECT_DEATH(N(43).Div(N(7)),
               "Check failed: BN_is_zero\\(rem.get\\(\\)\\) Use DivAndTruncate\\(\\) instead of "
               "Div\\(\\) if you want truncated division.");
  EXPECT_DEATH(N(1).Sub(N(2)).ToBytes(),
               "Check failed: IsNonNegative\\(\\) Cannot serialize a negative BigNum.");
  EXPECT_DEATH(N(2).ModExp(N(1).Sub(N(2)), N(7)),
               "Check failed: exponent.IsNonNegative\\(\\) Cannot use a negative exponent in "
               "BigNum ModExp.");
  EXPECT_DEATH(N(3).ModSqrt(N(7)),
               "Check failed: nullptr != BN_mod_sqrt\\(r.bn_.get\\(\\), bn_.get\\(\\), "
               "m.bn_.get\\(\\), bn_ctx_\\)");
}

}  // namespace
}  // namespace blinders
