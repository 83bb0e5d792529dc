// ECPoint: a point of an elliptic-curve group (ECGroup), made only by its group. It shares the
// group's curve and the context's scratch space, which must outlive it; it is movable, not
// copyable. Encoded points are in the compressed form of SEC 1 section 2.3.3.
#ifndef PRIVACY_BLINDERS_EC_POINT_H_
#define PRIVACY_BLINDERS_EC_POINT_H_

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "privacy/blinders/big_num.h"

namespace blinders {

class ECPoint {
 public:
  ECPoint(ECPoint&& other) = default;
  ECPoint& operator=(ECPoint&& other) = default;
  ECPoint(const ECPoint&) = delete;
  ECPoint& operator=(const ECPoint&) = delete;

  // The compressed encoding: 0x02 (even y) or 0x03 (odd y), then x big-endian over the field
  // size. The point at infinity has none.
  absl::StatusOr<std::string> ToBytes() const;
  // scalar * this point.
  absl::StatusOr<ECPoint> Mul(const BigNum& scalar) const;
  // this point + point.
  absl::StatusOr<ECPoint> Add(const ECPoint& point) const;
  bool IsPointAtInfinity() const;
  // True when both are the same point.
  bool CompareTo(const ECPoint& point) const;

  const EC_POINT* GetConstPointPtr() const { return point_.get(); }

 private:
  friend class ECGroup;

  struct PointDeleter {
    void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
  };
  using ECPointPtr = std::unique_ptr<EC_POINT, PointDeleter>;

  ECPoint(const EC_GROUP* group, BN_CTX* bn_ctx, ECPointPtr point);

  BN_CTX* bn_ctx_;
  const EC_GROUP* group_;
  ECPointPtr point_;
};

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_EC_POINT_H_
