/*
 * Wraps BoringSSL BIGNUM arithmetic as move-only values. Every operation allocates a fresh zero
 * result bound to this number's BN_CTX and hands both operands to the matching BN_ call. CHECK
 * turns any library failure into a process stop, so callers see only successful results. The value
 * lives in a unique_ptr whose deleter wipes it, and the integer and byte constructors delegate to
 * the zero constructor for the allocation.
 */
#include "privacy/blinders/big_num.h"

#include <cmath>

#include "base/logging.h"

namespace blinders {

// BN_new yields zero; an allocation failure stops here, so a number built by the first three
// constructors always has a live BIGNUM.
BigNum::BigNum(BN_CTX* bn_ctx) : bn_ctx_(bn_ctx) {
  BIGNUM* temp = BN_new();
  CHECK(temp != nullptr);
  bn_.reset(temp);
}

BigNum::BigNum(BN_CTX* bn_ctx, uint64_t number) : BigNum(bn_ctx) {
  CHECK(BN_set_u64(bn_.get(), number));
}

// BN_bin2bn reads the bytes as an unsigned big-endian value, so leading zero bytes have no effect:
// "\x00\x01" gives 1, and empty input gives zero.
BigNum::BigNum(BN_CTX* bn_ctx, absl::string_view bytes) : BigNum(bn_ctx) {
  CHECK(nullptr !=
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), bn_.get()));
}

BigNum::BigNum(BN_CTX* bn_ctx, BignumPtr bn) : bn_(std::move(bn)), bn_ctx_(bn_ctx) {}

std::string BigNum::ToBytes() const {
  CHECK(IsNonNegative()) << "Cannot serialize a negative BigNum.";
  // BN_num_bytes is the minimal length: 256 needs 2 bytes "\x01\x00", and zero needs none, so the
  // write is skipped and the result is empty.
  std::string bytes(BN_num_bytes(bn_.get()), '\0');
  if (!bytes.empty()) BN_bn2bin(bn_.get(), reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

int BigNum::BitLength() const { return static_cast<int>(BN_num_bits(bn_.get())); }

int BigNum::MillerRabinRounds(double prime_error_probability) {
  // A composite passes one round with probability at most 1/4, so n rounds reach 4^-n. For p =
  // 1e-5: ln p ≈ -11.51 and ln 0.25 ≈ -1.386, a ratio of 8.3, rounded up to 9 rounds.
  return static_cast<int>(std::ceil(std::log(prime_error_probability) / std::log(0.25)));
}

bool BigNum::IsPrime(double prime_error_probability) const {
  int is_prime = 0;
  const int rounds = MillerRabinRounds(prime_error_probability);
  // BN_primality_test returns 1 when the test ran and writes its verdict to is_prime, so both must
  // be 1. Trial division is off and no progress callback is passed.
  return BN_primality_test(&is_prime, bn_.get(), rounds, bn_ctx_, /*do_trial_division=*/0,
                           nullptr) == 1 &&
         is_prime == 1;
}

bool BigNum::IsZero() const { return BN_is_zero(bn_.get()); }

bool BigNum::IsOne() const { return BN_is_one(bn_.get()); }

bool BigNum::IsNonNegative() const { return BN_is_negative(bn_.get()) == 0; }

bool BigNum::IsBitSet(int n) const { return BN_is_bit_set(bn_.get(), n); }

int BigNum::Compare(const BigNum& b) const {
  const int result = BN_cmp(bn_.get(), b.bn_.get());
  // Clamped so the comparison operators and callers can rely on exactly -1, 0 or 1.
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

BigNum BigNum::Add(const BigNum& val) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_add(r.bn_.get(), bn_.get(), val.bn_.get()));
  return r;
}

BigNum BigNum::Sub(const BigNum& val) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_sub(r.bn_.get(), bn_.get(), val.bn_.get()));
  return r;
}

BigNum BigNum::Mul(const BigNum& val) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_mul(r.bn_.get(), bn_.get(), val.bn_.get(), bn_ctx_));
  return r;
}

BigNum BigNum::Div(const BigNum& val) const {
  BigNum r(bn_ctx_);
  BignumPtr rem(BN_new());
  CHECK(rem != nullptr);
  // The remainder is computed only to be checked: 42 / 7 leaves 0 and gives 6, while 43 / 7 leaves
  // 1 and stops the process.
  CHECK(1 == BN_div(r.bn_.get(), rem.get(), bn_.get(), val.bn_.get(), bn_ctx_));
  CHECK(BN_is_zero(rem.get()))
      << "Use DivAndTruncate() instead of Div() if you want truncated division.";
  return r;
}

BigNum BigNum::DivAndTruncate(const BigNum& val) const {
  BigNum r(bn_ctx_);
  // A null remainder is allowed; the quotient rounds toward zero, so 43 / 7 gives 6.
  CHECK(1 == BN_div(r.bn_.get(), nullptr, bn_.get(), val.bn_.get(), bn_ctx_));
  return r;
}

BigNum BigNum::Exp(const BigNum& exponent) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_exp(r.bn_.get(), bn_.get(), exponent.bn_.get(), bn_ctx_));
  return r;
}

BigNum BigNum::Mod(const BigNum& m) const {
  BigNum r(bn_ctx_);
  // BN_nnmod keeps the result non-negative even for a negative input: -7 mod 7 is 0 and -1 mod 7
  // is 6.
  CHECK(1 == BN_nnmod(r.bn_.get(), bn_.get(), m.bn_.get(), bn_ctx_));
  return r;
}

BigNum BigNum::ModExp(const BigNum& exponent, const BigNum& m) const {
  // The sign is checked before the library call so that a failure names the cause rather than a
  // failed BN_ call.
  CHECK(exponent.IsNonNegative()) << "Cannot use a negative exponent in BigNum ModExp.";
  BigNum r(bn_ctx_);
  CHECK(1 == BN_mod_exp(r.bn_.get(), bn_.get(), exponent.bn_.get(), m.bn_.get(), bn_ctx_));
  return r;
}

BigNum BigNum::ModExp(const BigNum& exponent, const BigNum& m, const BN_MONT_CTX* mont) const {
  CHECK(exponent.IsNonNegative()) << "Cannot use a negative exponent in BigNum ModExp.";
  BigNum r(bn_ctx_);
  CHECK(1 ==
        BN_mod_exp_mont(r.bn_.get(), bn_.get(), exponent.bn_.get(), m.bn_.get(), bn_ctx_, mont));
  return r;
}

BigNum BigNum::ModExpConstTime(const BigNum& exponent, const BigNum& m) const {
  CHECK(exponent.IsNonNegative()) << "Cannot use a negative exponent in BigNum ModExp.";
  BigNum r(bn_ctx_);
  // A null Montgomery context makes the library build one for m on each call.
  CHECK(1 == BN_mod_exp_mont_consttime(r.bn_.get(), bn_.get(), exponent.bn_.get(), m.bn_.get(),
                                       bn_ctx_, nullptr));
  return r;
}

BigNum BigNum::ModSqrt(const BigNum& m) const {
  BigNum r(bn_ctx_);
  // BN_mod_sqrt returns null when no root exists. For example, 3 is not a square modulo 7, so the
  // process stops. For 4 modulo 7 either 2 or 5 may come back.
  CHECK(nullptr != BN_mod_sqrt(r.bn_.get(), bn_.get(), m.bn_.get(), bn_ctx_));
  return r;
}

BigNum BigNum::ModNegate(const BigNum& m) const {
  // Zero is handled first so that the answer is 0 rather than m: 7 - (0 mod 7) would give 7. For 3
  // and m = 7 the general path gives 7 - 3 = 4.
  if (IsZero()) return BigNum(bn_ctx_);
  return m.Sub(Mod(m));
}

// Shifts by n bits, so 3 << 4 gives 48. RShift drops low bits, so 48 >> 4 gives 3.
BigNum BigNum::LShift(int n) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_lshift(r.bn_.get(), bn_.get(), n));
  return r;
}

BigNum BigNum::RShift(int n) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_rshift(r.bn_.get(), bn_.get(), n));
  return r;
}

// RandomCoprimeLessThan uses this: a draw is accepted only when the gcd is 1.
BigNum BigNum::Gcd(const BigNum& val) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_gcd(r.bn_.get(), bn_.get(), val.bn_.get(), bn_ctx_));
  return r;
}

}  // namespace blinders
