// Hashing to the NIST curves as RFC 9380 specifies, on BoringSSL's public big-number and
// elliptic-curve calls: expand_message_xmd, hash_to_field and the simplified SWU map, for the
// suites P256_XMD:SHA-256_SSWU_RO_ / _NU_ and P384_XMD:SHA-384_SSWU_RO_ / _NU_. The random-oracle
// (RO) form hashes to two field elements and adds their images; the nonuniform (NU) form maps one.
// Both curves have cofactor one, so no cofactor clearing is needed.
//
// ECGroup::HashToCurveSswuRo is the user; the lower steps are here so that the published vectors
// can test each one.
#ifndef PRIVACY_BLINDERS_HASH_TO_CURVE_H_
#define PRIVACY_BLINDERS_HASH_TO_CURVE_H_

#include <openssl/base.h>
#include <openssl/ec.h>

#include <cstddef>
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

}  // namespace hash_to_curve
}  // namespace blinders

#endif  // PRIVACY_BLINDERS_HASH_TO_CURVE_H_
