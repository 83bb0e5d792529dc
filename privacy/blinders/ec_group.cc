/*
 * Wraps a library EC_GROUP for a named prime-field curve, caching its order, cofactor, prime and
 * coefficients along with values derived from the prime. CreateGroup reads these parameters one by
 * one, failing with an INTERNAL status at the first step that fails, and checks that p is prime
 * before calling the private constructor. Try-and-rehash hashing draws an x from the context's
 * random oracle. It then tests candidates through PointWithAbscissa, which finds a square root in
 * one of two ways depending on p mod 4 and always picks the even y. SSWU hashing builds its map on
 * first use and caches it in a mutable field. All points are built through CreateECPoint or
 * GetPointAtInfinity, and decoded points must pass IsValid.
 */
#include "privacy/blinders/ec_group.h"

#include <openssl/err.h>

#include <string>
#include <utility>

#include "privacy/blinders/hash_to_curve.h"
#include "privacy/blinders/openssl_error.h"

namespace blinders {
namespace {

// The error probability of the field-prime test: 67 Miller-Rabin rounds.
constexpr double kPrimeErrorProbability = 1e-40;

// Wraps a fresh BIGNUM in its owning pointer; the result is null if allocation fails, and callers
// check for that.
BigNum::BignumPtr NewBignum() { return BigNum::BignumPtr(BN_new()); }

}  // namespace

// The derived fields depend on p_ being initialized first, which holds because p_ is declared
// before them in the class.
ECGroup::ECGroup(Context* context, ECGroupPtr group, BigNum order, BigNum cofactor, BigNum p,
                 BigNum a, BigNum b)
    : context_(context),
      group_(std::move(group)),
      order_(std::move(order)),
      cofactor_(std::move(cofactor)),
      p_(std::move(p)),
      a_(std::move(a)),
      b_(std::move(b)),
      p_minus_one_over_two_(p_.Sub(context->One()).Div(context->Two())),
      p_plus_one_over_four_(context->CreateBigNum(uint64_t{0})),
      p_mont_(BN_MONT_CTX_new_for_modulus(p_.GetConstBignumPtr(), context->GetBnCtx())) {
  // Failing to build the Montgomery context is not fatal, and exponentiation then works without
  // it. Clearing the error queue stops this failure from showing up in a later error message.
  if (p_mont_ == nullptr) ERR_clear_error();
  // The two low bits are both set exactly when p = 3 mod 4. P-256's prime ends in ff, so it takes
  // this path, and p_plus_one_over_four_ stays zero otherwise.
  if (p_.IsBitSet(0) && p_.IsBitSet(1)) {
    p_plus_one_over_four_ = p_.Add(context->One()).RShift(2);
  }
}

// Every step's failure returns INTERNAL with the library's error text appended. The order,
// cofactor and curve parameters are read in that order, and the first step that fails decides the
// message.
absl::StatusOr<ECGroup> ECGroup::CreateGroup(int curve_id, Context* context) {
  BN_CTX* bn_ctx = context->GetBnCtx();
  ECGroupPtr group(EC_GROUP_new_by_curve_name(curve_id));
  if (group == nullptr) {
    return absl::InternalError("ECGroup::CreateGroup() - Could not create group. " +
                               OpenSSLErrorString());
  }

  BigNum::BignumPtr order = NewBignum();
  if (order == nullptr) {
    return absl::InternalError("ECGroup::CreateOrder - Could not create BIGNUM. " +
                               OpenSSLErrorString());
  }
  if (1 != EC_GROUP_get_order(group.get(), order.get(), bn_ctx)) {
    return absl::InternalError("ECGroup::CreateOrder - Could not get order. " +
                               OpenSSLErrorString());
  }

  BigNum::BignumPtr cofactor = NewBignum();
  if (cofactor == nullptr) {
    return absl::InternalError("ECGroup::CreateCofactor - Could not create BIGNUM. " +
                               OpenSSLErrorString());
  }
  if (1 != EC_GROUP_get_cofactor(group.get(), cofactor.get(), bn_ctx)) {
    return absl::InternalError("ECGroup::CreateCofactor - Could not get cofactor. " +
                               OpenSSLErrorString());
  }

  BigNum::BignumPtr p = NewBignum(), a = NewBignum(), b = NewBignum();
  if (p == nullptr || a == nullptr || b == nullptr) {
    return absl::InternalError("ECGroup::CreateCurveParams - Could not create BIGNUM. " +
                               OpenSSLErrorString());
  }
  if (1 != EC_GROUP_get_curve_GFp(group.get(), p.get(), a.get(), b.get(), bn_ctx)) {
    return absl::InternalError("ECGroup::CreateCurveParams - Could not get params. " +
                               OpenSSLErrorString());
  }
  // The prime is wrapped before the test because IsPrime is a BigNum method. The test runs 67
  // Miller-Rabin rounds for an error probability of 1e-40.
  BigNum p_bn = context->CreateBigNum(std::move(p));
  if (!p_bn.IsPrime(kPrimeErrorProbability)) {
    return absl::InternalError("ECGroup::CreateCurveParams - p is not prime. " +
                               OpenSSLErrorString());
  }
  return ECGroup(context, std::move(group), context->CreateBigNum(std::move(order)),
                 context->CreateBigNum(std::move(cofactor)), std::move(p_bn),
                 context->CreateBigNum(std::move(a)), context->CreateBigNum(std::move(b)));
}

int ECGroup::GetCurveId() const { return EC_GROUP_get_curve_name(group_.get()); }

// The bounds are 1 inclusive and the order exclusive, so a key is never zero.
BigNum ECGroup::GeneratePrivateKey() const {
  return context_->RandomBetween(context_->One(), order_);
}

// The three public digests only pass 0, 1 or 2 to the shared loop.
absl::StatusOr<ECPoint> ECGroup::GetPointByHashingToCurveSha256(absl::string_view m) const {
  return GetPointByHashingToCurveInternal(m, 0);
}

absl::StatusOr<ECPoint> ECGroup::GetPointByHashingToCurveSha384(absl::string_view m) const {
  return GetPointByHashingToCurveInternal(m, 1);
}

absl::StatusOr<ECPoint> ECGroup::GetPointByHashingToCurveSha512(absl::string_view m) const {
  return GetPointByHashingToCurveInternal(m, 2);
}

absl::StatusOr<ECPoint> ECGroup::GetPointByHashingToCurveInternal(absl::string_view m,
                                                                  int hash_type) const {
  // The first candidate x comes from the message itself, and each later one from the bytes of the
  // previous candidate.
  BigNum x = context_->RandomOracle(m, p_, hash_type);
  // A failed candidate is always followed by a rehash, even after the last attempt, so a full
  // failure calls the oracle kMaxHashToCurveAttempts + 1 times.
  for (int attempt = 1; attempt <= kMaxHashToCurveAttempts; ++attempt) {
    absl::StatusOr<ECPoint> point = PointWithAbscissa(x);
    if (point.ok()) return point;
    x = context_->RandomOracle(x.ToBytes(), p_, hash_type);
  }
  return absl::InternalError("Could not hash x to the curve.");
}

absl::StatusOr<ECPoint> ECGroup::PointWithAbscissa(const BigNum& x_in) const {
  // Reducing x first means that oracle output at or above p still names a field element.
  const BigNum x = x_in.Mod(p_);
  // s is the right-hand side of y^2 = x^3 + ax + b, so x has a point on the curve exactly when s
  // is a square mod p.
  const BigNum s = x.Exp(context_->Three()).Add(a_.Mul(x)).Add(b_).Mod(p_);
  BigNum y = context_->CreateBigNum(uint64_t{0});
  if (!p_plus_one_over_four_.IsZero()) {
    // For p = 3 mod 4, s^((p+1)/4) is a square root of s exactly when s is a square, so one
    // exponentiation both tests s and finds its root.
    y = s.ModExp(p_plus_one_over_four_, p_, p_mont_.get());
    // Squaring y confirms the root. For example, with p = 7 the exponent is 2: s = 2 gives y = 4,
    // and 16 mod 7 = 2, so x is kept; s = 3 gives y = 2, and 4 is not 3, so x is refused.
    if (s.IsZero() || y.Mul(y).Mod(p_) != s) {
      return absl::InternalError("Could not hash x to the curve.");
    }
  } else {
    // By Euler's criterion, s^((p-1)/2) is 1 only for a nonzero square. For zero it is 0, so s = 0
    // is refused here as well. For example, with p = 5: s = 4 gives 16 mod 5 = 1, so s is
    // accepted; s = 2 gives 4, so s is refused.
    if (!s.ModExp(p_minus_one_over_two_, p_, p_mont_.get()).IsOne()) {
      return absl::InternalError("Could not hash x to the curve.");
    }
    // Only this path pays for a general square root, on primes such as P-224's that are 1 mod 4.
    y = s.ModSqrt(p_);
  }
  // Because p is odd, p - y has the opposite parity, so the chosen y is always even. For example,
  // with p = 7, y = 3 becomes 4.
  if (y.IsBitSet(0)) y = p_.Sub(y);
  return CreateECPoint(x, y);
}

absl::StatusOr<ECPoint> ECGroup::HashToCurveSswuRo(absl::string_view m,
                                                   absl::string_view dst) const {
  // The point at infinity is only a container that the SSWU map overwrites. Creating it comes
  // before the curve check, so an allocation failure is reported first.
  absl::StatusOr<ECPoint> point = GetPointAtInfinity();
  if (!point.ok()) return point.status();
  // The curve is checked on every call, before any map is built, so an unsupported group never
  // creates one.
  if (!hash_to_curve::IsSupportedCurve(GetCurveId())) {
    return absl::InvalidArgumentError("Curve does not support HashToCurveSswuRo.");
  }
  // The map is built at most once per group. If building fails, the field stays null and the next
  // call tries again.
  if (sswu_map_ == nullptr) {
    absl::StatusOr<std::unique_ptr<hash_to_curve::SswuMap>> map =
        hash_to_curve::SswuMap::Create(group_.get(), context_->GetBnCtx());
    if (!map.ok()) return map.status();
    sswu_map_ = *std::move(map);
  }
  // The map writes its result straight into the container point's EC_POINT.
  absl::Status status = sswu_map_->HashToCurve(m, dst, /*random_oracle=*/true, point->point_.get());
  if (!status.ok()) return status;
  return point;
}

absl::StatusOr<ECPoint> ECGroup::CreateECPoint(absl::string_view bytes) const {
  ECPoint::ECPointPtr point(EC_POINT_new(group_.get()));
  if (point == nullptr) {
    return absl::InternalError("ECGroup::CreateECPoint: Failed to create point.");
  }
  // A decoding failure counts as bad input. The library's reason is appended after a newline so
  // that callers can match the fixed prefix.
  if (1 != EC_POINT_oct2point(group_.get(), point.get(),
                              reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                              context_->GetBnCtx())) {
    return absl::InvalidArgumentError("ECGroup::CreateECPoint(string) - Could not decode point.\n" +
                                      OpenSSLErrorString());
  }
  // This second check refuses points the decoder might still accept: points off the curve and the
  // point at infinity.
  if (!IsValid(point.get())) {
    return absl::InvalidArgumentError(
        "ECGroup::CreateECPoint(string) - Decoded point is not valid.");
  }
  return ECPoint(group_.get(), context_->GetBnCtx(), std::move(point));
}

// Unlike the byte form, this overload does not append the library reason. It also clears the error
// queue, so no stale error is left behind.
absl::StatusOr<ECPoint> ECGroup::CreateECPoint(const BigNum& x, const BigNum& y) const {
  ECPoint::ECPointPtr point(EC_POINT_new(group_.get()));
  if (point == nullptr) {
    return absl::InternalError("ECGroup::CreateECPoint: Failed to create point.");
  }
  // The library refuses coordinates off the curve; that is bad input, not a broken invariant.
  if (1 != EC_POINT_set_affine_coordinates_GFp(group_.get(), point.get(), x.GetConstBignumPtr(),
                                               y.GetConstBignumPtr(), context_->GetBnCtx()) ||
      !IsValid(point.get())) {
    ERR_clear_error();
    return absl::InvalidArgumentError("ECGroup::CreateECPoint(x,y) - The point is not valid.");
  }
  return ECPoint(group_.get(), context_->GetBnCtx(), std::move(point));
}

// Creation can fail only on allocation or a library error, so every failure here is INTERNAL.
absl::StatusOr<ECPoint> ECGroup::GetPointAtInfinity() const {
  ECPoint::ECPointPtr point(EC_POINT_new(group_.get()));
  if (point == nullptr) {
    return absl::InternalError("ECGroup::GetPointAtInfinity() - Could not create new point.");
  }
  if (1 != EC_POINT_set_to_infinity(group_.get(), point.get())) {
    return absl::InternalError("ECGroup::GetPointAtInfinity() - Could not get point at infinity.");
  }
  return ECPoint(group_.get(), context_->GetBnCtx(), std::move(point));
}

// Both checks are needed: the point at infinity counts as on the curve, yet it is never accepted
// as a point here.
bool ECGroup::IsValid(const EC_POINT* point) const {
  return 1 == EC_POINT_is_on_curve(group_.get(), point, context_->GetBnCtx()) &&
         !EC_POINT_is_at_infinity(group_.get(), point);
}

}  // namespace blinders
