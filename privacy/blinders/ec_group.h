// ECGroup: a named elliptic curve over a prime field, with its order, cofactor and curve
// parameters, for the commutative cipher. It draws private keys, hashes bytes to curve points and
// decodes and validates points.
//
// The group refers to a blinders::Context that it does not own; the context must outlive the
// group and every point made from it, and all of them belong to one thread at a time. Bad input
// (undecodable or invalid points) gets an INVALID_ARGUMENT status; failures of the library an
// INTERNAL one.
#ifndef PRIVACY_BLINDERS_EC_GROUP_H_
#define PRIVACY_BLINDERS_EC_GROUP_H_

#include <openssl/ec.h>

#include <memory>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/blinders/big_num.h"
#include "privacy/blinders/context.h"
#include "privacy/blinders/ec_point.h"
#include "privacy/blinders/hash_to_curve.h"

namespace blinders {

class ECGroup {
 public:
  // Try-and-rehash gives up after this many candidates; each succeeds with probability about
  // one half, so reaching the limit means a broken random oracle rather than bad luck.
  static constexpr int kMaxHashToCurveAttempts = 256;

  // The curve named by its OpenSSL identifier (415 for P-256, 715 for P-384).
  static absl::StatusOr<ECGroup> CreateGroup(int curve_id, Context* context);

  ECGroup(ECGroup&& other) = default;
  ECGroup& operator=(ECGroup&& other) = default;
  ECGroup(const ECGroup&) = delete;
  ECGroup& operator=(const ECGroup&) = delete;

  // Uniform in [1, order).
  BigNum GeneratePrivateKey() const;

  // Try-and-rehash over the random oracle with SHA-256, SHA-384 or SHA-512: deterministic, and
  // the point always has an even y.
  absl::StatusOr<ECPoint> GetPointByHashingToCurveSha256(absl::string_view m) const;
  absl::StatusOr<ECPoint> GetPointByHashingToCurveSha384(absl::string_view m) const;
  absl::StatusOr<ECPoint> GetPointByHashingToCurveSha512(absl::string_view m) const;

  // RFC 9380 hash_to_curve with the suite P256_XMD:SHA-256_SSWU_RO_ on P-256 and
  // P384_XMD:SHA-384_SSWU_RO_ on P-384; other curves are refused. Not constant-time (see
  // hash_to_curve.h): hash public data only, never a secret.
  absl::StatusOr<ECPoint> HashToCurveSswuRo(absl::string_view m, absl::string_view dst) const;

  // Decodes a compressed or uncompressed point, which must lie on the curve and not be the point
  // at infinity.
  absl::StatusOr<ECPoint> CreateECPoint(absl::string_view bytes) const;
  // The point (x, y), which must lie on the curve.
  absl::StatusOr<ECPoint> CreateECPoint(const BigNum& x, const BigNum& y) const;
  absl::StatusOr<ECPoint> GetPointAtInfinity() const;

  const BigNum& GetOrder() const { return order_; }
  const BigNum& GetCofactor() const { return cofactor_; }
  const BigNum& GetP() const { return p_; }
  const BigNum& GetA() const { return a_; }
  const BigNum& GetB() const { return b_; }
  int GetCurveId() const;
  const EC_GROUP* GetECGroup() const { return group_.get(); }

 private:
  struct GroupDeleter {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
  };
  using ECGroupPtr = std::unique_ptr<EC_GROUP, GroupDeleter>;
  struct MontDeleter {
    void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
  };

  ECGroup(Context* context, ECGroupPtr group, BigNum order, BigNum cofactor, BigNum p, BigNum a,
          BigNum b);

  // Hash type 0, 1 or 2 selects the random oracle's digest.
  absl::StatusOr<ECPoint> GetPointByHashingToCurveInternal(absl::string_view m,
                                                           int hash_type) const;
  // One try-and-rehash candidate: the point with abscissa x and even ordinate, if there is one.
  absl::StatusOr<ECPoint> PointWithAbscissa(const BigNum& x) const;
  bool IsValid(const EC_POINT* point) const;

  Context* context_;
  ECGroupPtr group_;
  BigNum order_;
  BigNum cofactor_;
  BigNum p_;
  BigNum a_;
  BigNum b_;
  BigNum p_minus_one_over_two_;
  // (p + 1) / 4 when p = 3 mod 4, where it gives square roots directly; zero otherwise.
  BigNum p_plus_one_over_four_;
  // Montgomery form of p, so that hashing to the curve does not rebuild it for every
  // exponentiation; null if it could not be made (each exponentiation then builds its own).
  std::unique_ptr<BN_MONT_CTX, MontDeleter> p_mont_;
  // The simplified SWU map of the curve, made at the first RFC 9380 hashing and kept, so that its
  // field constants are worked out once per group. Like the rest of the group it is used by one
  // thread at a time (it computes in the context's scratch space).
  mutable std::unique_ptr<hash_to_curve::SswuMap> sswu_map_;
};

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_EC_GROUP_H_
