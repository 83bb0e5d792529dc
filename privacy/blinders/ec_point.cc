/*
 * Wraps one BoringSSL point together with the group and number context it was made in. Add and Mul
 * each return a new point built on the same group and context, and every failed library call
 * becomes an INTERNAL status carrying the library's error text.
 */
#include "privacy/blinders/ec_point.h"

#include "privacy/blinders/openssl_error.h"

namespace blinders {

ECPoint::ECPoint(const EC_GROUP* group, BN_CTX* bn_ctx, ECPointPtr point)
    : bn_ctx_(bn_ctx), group_(group), point_(std::move(point)) {}

absl::StatusOr<std::string> ECPoint::ToBytes() const {
  // The first call passes no buffer and only asks for the encoded size. The second call writes
  // into a buffer of exactly that size, so a length of zero means the library refused to encode
  // before anything was allocated.
  const size_t length =
      EC_POINT_point2oct(group_, point_.get(), POINT_CONVERSION_COMPRESSED, nullptr, 0, bn_ctx_);
  if (length == 0) {
    return absl::InternalError("EC_POINT_point2oct failed:" + OpenSSLErrorString());
  }
  std::string bytes(length, '\0');
  const size_t written =
      EC_POINT_point2oct(group_, point_.get(), POINT_CONVERSION_COMPRESSED,
                         reinterpret_cast<uint8_t*>(bytes.data()), length, bn_ctx_);
  if (written != length) {
    return absl::InternalError("EC_POINT_point2oct failed:" + OpenSSLErrorString());
  }
  return bytes;
}

absl::StatusOr<ECPoint> ECPoint::Mul(const BigNum& scalar) const {
  ECPointPtr r(EC_POINT_new(group_));
  // EC_POINT_mul computes generator*n + q*m; passing nullptr as the generator's scalar leaves only
  // scalar times this point.
  if (r == nullptr || 1 != EC_POINT_mul(group_, r.get(), nullptr, point_.get(),
                                        scalar.GetConstBignumPtr(), bn_ctx_)) {
    return absl::InternalError("EC_POINT_mul failed:" + OpenSSLErrorString());
  }
  return ECPoint(group_, bn_ctx_, std::move(r));
}

absl::StatusOr<ECPoint> ECPoint::Add(const ECPoint& point) const {
  ECPointPtr r(EC_POINT_new(group_));
  if (r == nullptr ||
      1 != EC_POINT_add(group_, r.get(), point_.get(), point.point_.get(), bn_ctx_)) {
    return absl::InternalError("EC_POINT_add failed:" + OpenSSLErrorString());
  }
  return ECPoint(group_, bn_ctx_, std::move(r));
}

bool ECPoint::IsPointAtInfinity() const { return EC_POINT_is_at_infinity(group_, point_.get()); }

bool ECPoint::CompareTo(const ECPoint& point) const {
  // EC_POINT_cmp returns 0 for equal points, 1 for different points and -1 on error, so an error
  // also reads as "not the same point".
  return 0 == EC_POINT_cmp(group_, point_.get(), point.point_.get(), bn_ctx_);
}

}  // namespace blinders
