// BigNum: an arbitrary-precision integer over a BoringSSL BIGNUM, bound to the big-number scratch
// space of a blinders::Context. The elliptic-curve layer computes with it.
//
// Every operation returns a new BigNum bound to the same scratch space; operands must be bound to
// the same context. A failed library call is a broken invariant and stops the process; callers
// keep the preconditions stated below (for example, Div only of exact multiples). The value is
// wiped when the number is freed, since private keys are BigNums.
#ifndef PRIVACY_BLINDERS_BIG_NUM_H_
#define PRIVACY_BLINDERS_BIG_NUM_H_

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"

namespace blinders {

class BigNum {
 public:
  struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
  };
  using BignumPtr = std::unique_ptr<BIGNUM, BnDeleter>;

  // Zero.
  explicit BigNum(BN_CTX* bn_ctx);
  BigNum(BN_CTX* bn_ctx, uint64_t number);
  // The unsigned big-endian value of `bytes`; empty bytes give zero.
  BigNum(BN_CTX* bn_ctx, absl::string_view bytes);
  // Takes ownership of `bn`.
  BigNum(BN_CTX* bn_ctx, BignumPtr bn);

  BigNum(BigNum&& other) = default;
  BigNum& operator=(BigNum&& other) = default;
  BigNum(const BigNum&) = delete;
  BigNum& operator=(const BigNum&) = delete;

  const BIGNUM* GetConstBignumPtr() const { return bn_.get(); }

  // The minimal unsigned big-endian bytes; zero gives empty bytes. Requires a non-negative value.
  std::string ToBytes() const;
  int BitLength() const;
  // True when the number passes ceil(ln p / ln 1/4) Miller-Rabin rounds, so that a composite
  // passes with probability at most p.
  bool IsPrime(double prime_error_probability = 1e-5) const;
  // The Miller-Rabin rounds IsPrime runs for an error probability.
  static int MillerRabinRounds(double prime_error_probability);
  bool IsZero() const;
  bool IsOne() const;
  bool IsNonNegative() const;
  bool IsBitSet(int n) const;
  // -1, 0 or 1.
  int Compare(const BigNum& b) const;

  BigNum Add(const BigNum& val) const;
  BigNum Sub(const BigNum& val) const;
  BigNum Mul(const BigNum& val) const;
  // Exact division: `val` must divide this number.
  BigNum Div(const BigNum& val) const;
  // Division rounded toward zero.
  BigNum DivAndTruncate(const BigNum& val) const;
  BigNum Exp(const BigNum& exponent) const;
  // In [0, m).
  BigNum Mod(const BigNum& m) const;
  // this^exponent mod m; the exponent must not be negative.
  BigNum ModExp(const BigNum& exponent, const BigNum& m) const;
  // ModExp for an odd m with its precomputed Montgomery context (null: computed per call); this
  // number must lie in [0, m).
  BigNum ModExp(const BigNum& exponent, const BigNum& m, const BN_MONT_CTX* mont) const;
  // this^exponent mod m for an odd m, in time independent of the three values; this number must
  // lie in [0, m). For secrets, such as the inverse of a private key.
  BigNum ModExpConstTime(const BigNum& exponent, const BigNum& m) const;
  // A square root modulo the prime m; this number must be a square modulo m.
  BigNum ModSqrt(const BigNum& m) const;
  // Zero for zero, else m - (this mod m).
  BigNum ModNegate(const BigNum& m) const;
  BigNum LShift(int n) const;
  BigNum RShift(int n) const;
  BigNum Gcd(const BigNum& val) const;

  bool operator==(const BigNum& b) const { return Compare(b) == 0; }
  bool operator!=(const BigNum& b) const { return Compare(b) != 0; }
  bool operator<(const BigNum& b) const { return Compare(b) < 0; }
  bool operator<=(const BigNum& b) const { return Compare(b) <= 0; }
  bool operator>(const BigNum& b) const { return Compare(b) > 0; }
  bool operator>=(const BigNum& b) const { return Compare(b) >= 0; }
  BigNum operator+(const BigNum& b) const { return Add(b); }
  BigNum operator-(const BigNum& b) const { return Sub(b); }
  BigNum operator*(const BigNum& b) const { return Mul(b); }
  BigNum operator%(const BigNum& m) const { return Mod(m); }
  BigNum operator<<(int n) const { return LShift(n); }
  BigNum operator>>(int n) const { return RShift(n); }

 private:
  friend class Context;

  BignumPtr bn_;
  BN_CTX* bn_ctx_;
};

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_BIG_NUM_H_
