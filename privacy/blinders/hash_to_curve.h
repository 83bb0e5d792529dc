// Hashing to the NIST curves as RFC 9380 specifies, on BoringSSL's public big-number and
// elliptic-curve calls: expand_message_xmd, hash_to_field and the simplified SWU map, for the
// suites P256_XMD:SHA-256_SSWU_RO_ / _NU_ and P384_XMD:SHA-384_SSWU_RO_ / _NU_. The random-oracle
// (RO) form hashes to two field elements and adds their images; the nonuniform (NU) form maps one.
// Both curves have cofactor one, so no cofactor clearing is needed.
//
// ECGroup::HashToCurveSswuRo is the user; it makes one SswuMap per group, so the map's field
// constants are worked out once. The lower steps are here so that the published vectors can test
// each one.
//
// Not constant-time: the field arithmetic, the square test and the branch in the map depend on
// the input. Hash only public data with it (the membership ids it serves are hashed before they
// are blinded); never a key, a password or any other secret.
#ifndef PRIVACY_BLINDERS_HASH_TO_CURVE_H_
#define PRIVACY_BLINDERS_HASH_TO_CURVE_H_

#include <openssl/base.h>
#include <openssl/ec.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/blinders/big_num.h"

namespace blinders {
namespace hash_to_curve {

// expand_message_xmd (RFC 9380 section 5.3.1) with the digest `md`. Refuses a tag longer than 255
// bytes and an output longer than 255 digests or 65535 bytes.
absl::StatusOr<std::string> ExpandMessageXmd(const EVP_MD* md, absl::string_view msg,
                                             absl::string_view dst, size_t len_in_bytes);

// True for the curves with a suite here (P-256 and P-384).
bool IsSupportedCurve(int curve_id);

// hash_to_field (RFC 9380 section 5.2) into `count` elements of the base field of a supported
// curve.
absl::StatusOr<std::vector<BigNum>> HashToField(const EC_GROUP* group, BN_CTX* bn_ctx,
                                                absl::string_view msg, absl::string_view dst,
                                                int count);

// hash_to_curve (random_oracle) or encode_to_curve (!random_oracle) of `msg` under the tag `dst`
// onto a supported curve; the result is written into `out`. An unsupported curve is
// INVALID_ARGUMENT "Curve does not support HashToCurveSswuRo."; a failed library call is INTERNAL
// with the library's error text.
absl::Status HashToCurveSswu(const EC_GROUP* group, BN_CTX* bn_ctx, absl::string_view msg,
                             absl::string_view dst, bool random_oracle, EC_POINT* out);

// The suite of one supported curve with the simplified SWU map's constants (Z, -B/A, B/(Z*A) and
// the exponents) computed once. It keeps `group` and `bn_ctx`, which must outlive it, and is used
// by one thread at a time (it computes in `bn_ctx`).
class SswuMap {
 public:
  // INVALID_ARGUMENT "Curve does not support HashToCurveSswuRo." for a curve without a suite.
  static absl::StatusOr<std::unique_ptr<SswuMap>> Create(const EC_GROUP* group, BN_CTX* bn_ctx);
  ~SswuMap();
  SswuMap(const SswuMap&) = delete;
  SswuMap& operator=(const SswuMap&) = delete;

  absl::StatusOr<std::vector<BigNum>> HashToField(absl::string_view msg, absl::string_view dst,
                                                  int count) const;
  absl::Status HashToCurve(absl::string_view msg, absl::string_view dst, bool random_oracle,
                           EC_POINT* out) const;

 private:
  struct Impl;
  explicit SswuMap(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hash_to_curve
}  // namespace blinders

#endif  // PRIVACY_BLINDERS_HASH_TO_CURVE_H_
