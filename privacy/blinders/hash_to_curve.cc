/*
 * Hashes messages onto P-256 or P-384. expand_message_xmd stretches the message and tag into
 * uniform bytes, which are cut into field elements reduced mod p, and the simplified SWU map sends
 * each element to an affine point. SswuMap::Create picks the suite by the group's curve name, and
 * Field::Init reads p, a and b from the group and precomputes the map's constants once.
 * HashToField and HashToCurve then reuse those constants and compute in the shared BN_CTX. The
 * random-oracle form maps two elements and adds the two points; the other form maps a single
 * element. The free HashToField and HashToCurveSswu functions build a new map on every call.
 */
#include "privacy/blinders/hash_to_curve.h"

#include <openssl/digest.h>
#include <openssl/nid.h>

#include <memory>

#include "privacy/blinders/openssl_error.h"

namespace blinders {
namespace hash_to_curve {
// Named rather than anonymous: SswuMap::Impl, declared in the header, holds a Suite and a Field.
namespace sswu_detail {

// The parameters of one suite: the digest, L (bytes per field element: ceil((ceil(log2 p) + k) /
// 8) for the security level k) and the map's constant Z (negative, given by its absolute value).
struct Suite {
  const EVP_MD* md;
  size_t field_element_length;
  uint64_t minus_z;
};

// Fills *suite and returns true only for the two curve ids in the switch; any other id leaves
// *suite untouched. L works out as ceil((256 + 128) / 8) = 48 for P-256 and ceil((384 + 192) / 8)
// = 72 for P-384.
bool FindSuite(int curve_id, Suite* suite) {
  switch (curve_id) {
    case NID_X9_62_prime256v1:
      *suite = {EVP_sha256(), 48, 10};
      return true;
    case NID_secp384r1:
      *suite = {EVP_sha384(), 72, 12};
      return true;
    default:
      return false;
  }
}

absl::Status UnsupportedCurve() {
  return absl::InvalidArgumentError("Curve does not support HashToCurveSswuRo.");
}

// Takes the oldest queued library error as the message and clears the rest of the queue.
absl::Status LibraryFailure() { return absl::InternalError(OpenSSLErrorString()); }

// The curve y^2 = x^3 + a*x + b over GF(p), with the map's precomputed constants.
class Field {
 public:
  // Only binds each BigNum to the context. No value is usable until Init has succeeded, and
  // minus_z is kept as the positive |Z|.
  Field(BN_CTX* bn_ctx, uint64_t minus_z)
      : bn_ctx_(bn_ctx),
        p_(bn_ctx),
        a_(bn_ctx),
        b_(bn_ctx),
        z_(bn_ctx),
        minus_b_over_a_(bn_ctx),
        b_over_za_(bn_ctx),
        p_minus_two_(bn_ctx),
        p_minus_one_over_two_(bn_ctx),
        minus_z_(minus_z) {}

  absl::Status Init(const EC_GROUP* group) {
    // Must run once before any other Field method. A failed allocation or a group that cannot
    // report its curve yields the library's error.
    BigNum::BignumPtr p(BN_new()), a(BN_new()), b(BN_new());
    if (p == nullptr || a == nullptr || b == nullptr ||
        1 != EC_GROUP_get_curve_GFp(group, p.get(), a.get(), b.get(), bn_ctx_)) {
      return LibraryFailure();
    }
    p_ = BigNum(bn_ctx_, std::move(p));
    a_ = BigNum(bn_ctx_, std::move(a));
    b_ = BigNum(bn_ctx_, std::move(b));
    const BigNum one(bn_ctx_, uint64_t{1});
    // p-2 is the exponent Inv0 uses, and (p-1)/2 is the exponent IsSquare uses. p is odd, so the
    // right shift by one is exact.
    p_minus_two_ = p_.Sub(BigNum(bn_ctx_, uint64_t{2}));
    p_minus_one_over_two_ = p_.Sub(one).RShift(1);
    // Z is stored as p - |Z|; for P-256 that is p - 10.
    z_ = BigNum(bn_ctx_, minus_z_).ModNegate(p_);
    // These feed the two cases of x1 in MapToCurve. a is -3 mod p on both curves, so Inv0 here is
    // a true inverse.
    minus_b_over_a_ = Mul(b_.ModNegate(p_), Inv0(a_));
    b_over_za_ = Mul(b_, Inv0(Mul(z_, a_)));
    return absl::OkStatus();
  }

  const BigNum& p() const { return p_; }

  BigNum Add(const BigNum& x, const BigNum& y) const { return x.Add(y).Mod(p_); }
  BigNum Mul(const BigNum& x, const BigNum& y) const { return x.Mul(y).Mod(p_); }
  // 1/x, and 0 for 0.
  BigNum Inv0(const BigNum& x) const { return x.ModExp(p_minus_two_, p_); }
  // x^((p-1)/2) is 1 for a nonzero square, p-1 for a non-square and 0 for 0, so 0 counts as a
  // square.
  bool IsSquare(const BigNum& x) const {
    BigNum symbol = x.ModExp(p_minus_one_over_two_, p_);
    return symbol.IsZero() || symbol.IsOne();
  }
  // x^3 + a*x + b.
  BigNum CurveRhs(const BigNum& x) const { return Add(Mul(Mul(x, x), x), Add(Mul(a_, x), b_)); }

  // map_to_curve_simple_swu (RFC 9380 section 6.6.2): u to the affine point (x, y).
  void MapToCurve(const BigNum& u, BigNum* x, BigNum* y) const {
    // z_u2 = Z*u^2 and tv1 = 1/(Z^2*u^4 + Z*u^2). tv1 is 0 only when that denominator is 0, for
    // example when u = 0; x1 is then B/(Z*A), and otherwise x1 = (-B/A)*(1 + tv1).
    const BigNum z_u2 = Mul(z_, Mul(u, u));
    const BigNum tv1 = Inv0(Add(Mul(z_u2, z_u2), z_u2));
    BigNum x1 = tv1.IsZero() ? b_over_za_.Mod(p_)
                             : Mul(minus_b_over_a_, Add(BigNum(bn_ctx_, uint64_t{1}), tv1));
    BigNum gx1 = CurveRhs(x1);
    // If g(x1) is a square, x1 is the x-coordinate. Otherwise x2 = Z*u^2*x1 is used, and its g
    // value is a square by the choice of Z. ModSqrt returns either root; the parity step below
    // chooses between them.
    if (IsSquare(gx1)) {
      *x = std::move(x1);
      *y = gx1.ModSqrt(p_);
    } else {
      *x = Mul(z_u2, x1);
      *y = CurveRhs(*x).ModSqrt(p_);
    }
    // sgn0 of an element of a prime field is its parity.
    if (u.IsBitSet(0) != y->IsBitSet(0)) *y = y->ModNegate(p_);
  }

 private:
  BN_CTX* bn_ctx_;
  BigNum p_;
  BigNum a_;
  BigNum b_;
  BigNum z_;
  BigNum minus_b_over_a_;
  BigNum b_over_za_;
  BigNum p_minus_two_;
  BigNum p_minus_one_over_two_;
  uint64_t minus_z_;
};

// Frees the scratch point q1 used in HashToCurve.
struct PointDeleter {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};

// Writes the mapped affine point into out. Any failure of the library call to set those
// coordinates is returned as a library error.
absl::Status MapToPoint(const EC_GROUP* group, BN_CTX* bn_ctx, const Field& field, const BigNum& u,
                        EC_POINT* out) {
  BigNum x(bn_ctx), y(bn_ctx);
  field.MapToCurve(u, &x, &y);
  if (1 != EC_POINT_set_affine_coordinates_GFp(group, out, x.GetConstBignumPtr(),
                                               y.GetConstBignumPtr(), bn_ctx)) {
    return LibraryFailure();
  }
  return absl::OkStatus();
}

// Expands count*L bytes in one call, cuts them into consecutive L-byte chunks, reads each chunk as
// a number and reduces it mod p. For example, P-256 with count 2 expands 96 bytes into the chunks
// [0,48) and [48,96). A count of 0 gives an empty vector.
absl::StatusOr<std::vector<BigNum>> HashToFieldElements(const Suite& suite, const Field& field,
                                                        BN_CTX* bn_ctx, absl::string_view msg,
                                                        absl::string_view dst, int count) {
  const size_t length = suite.field_element_length;
  absl::StatusOr<std::string> uniform_bytes =
      ExpandMessageXmd(suite.md, msg, dst, static_cast<size_t>(count) * length);
  if (!uniform_bytes.ok()) return uniform_bytes.status();
  std::vector<BigNum> elements;
  for (int i = 0; i < count; ++i) {
    const absl::string_view tv = absl::string_view(*uniform_bytes).substr(i * length, length);
    elements.push_back(BigNum(bn_ctx, tv).Mod(field.p()));
  }
  return elements;
}

}  // namespace sswu_detail

using namespace sswu_detail;  // NOLINT: the helpers above, in this file only.

absl::StatusOr<std::string> ExpandMessageXmd(const EVP_MD* md, absl::string_view msg,
                                             absl::string_view dst, size_t len_in_bytes) {
  // b is the digest size and s the digest's block size; ell = ceil(len_in_bytes / b), so 96 bytes
  // under SHA-256 gives ell = 3.
  const size_t b_in_bytes = EVP_MD_size(md);
  const size_t s_in_bytes = EVP_MD_block_size(md);
  const size_t ell = (len_in_bytes + b_in_bytes - 1) / b_in_bytes;
  // A length of zero gives ell = 0. b0 is still hashed, the loop never runs, and the result is an
  // empty string.
  if (dst.size() > 255) {
    return absl::InvalidArgumentError("Domain separation tag is longer than 255 bytes.");
  }
  if (ell > 255 || len_in_bytes > 65535) {
    return absl::InvalidArgumentError("Requested output is too long for expand_message_xmd.");
  }
  std::string dst_prime(dst);
  // DST_prime is the tag followed by one byte holding its length, which is why the tag is limited
  // to 255 bytes.
  dst_prime.push_back(static_cast<char>(dst.size()));

  auto hash = [md](absl::string_view input) -> absl::StatusOr<std::string> {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (1 != EVP_Digest(input.data(), input.size(), digest, &digest_length, md, nullptr)) {
      return LibraryFailure();
    }
    return std::string(reinterpret_cast<const char*>(digest), digest_length);
  };

  // msg_prime is s zero bytes, then the message, then the output length as two big-endian bytes,
  // then a zero byte, then DST_prime.
  std::string msg_prime(s_in_bytes, '\0');  // Z_pad
  msg_prime.append(msg.data(), msg.size());
  msg_prime.push_back(static_cast<char>(len_in_bytes >> 8));
  msg_prime.push_back(static_cast<char>(len_in_bytes & 0xff));
  msg_prime.push_back('\0');
  msg_prime.append(dst_prime);
  absl::StatusOr<std::string> b0 = hash(msg_prime);
  if (!b0.ok()) return b0.status();

  std::string uniform_bytes;
  // Each block is b_i = H((b0 XOR b_{i-1}) || i || DST_prime). Starting previous at zeros makes
  // b_1 use b0 alone, and i fits in one byte because ell is at most 255.
  std::string previous(b_in_bytes, '\0');  // b0 XOR this = b0 for the first block.
  for (size_t i = 1; i <= ell; ++i) {
    std::string input(b_in_bytes, '\0');
    for (size_t j = 0; j < b_in_bytes; ++j) input[j] = (*b0)[j] ^ previous[j];
    input.push_back(static_cast<char>(i));
    input.append(dst_prime);
    absl::StatusOr<std::string> block = hash(input);
    if (!block.ok()) return block.status();
    uniform_bytes.append(*block);
    previous = *std::move(block);
  }
  // Drops the unused tail of the last digest; for 48 bytes under SHA-256, two 32-byte blocks are
  // made and 16 bytes of the second are kept.
  uniform_bytes.resize(len_in_bytes);
  return uniform_bytes;
}

bool IsSupportedCurve(int curve_id) {
  Suite suite;
  return FindSuite(curve_id, &suite);
}

struct SswuMap::Impl {
  Impl(const EC_GROUP* g, BN_CTX* ctx, const Suite& s)
      : group(g), bn_ctx(ctx), suite(s), field(ctx, s.minus_z) {}
  const EC_GROUP* group;
  BN_CTX* bn_ctx;
  Suite suite;
  Field field;
};

// A group without a curve name reports NID_undef and is refused like any other unsupported curve.
// A failure in Init is returned as is, and no map is made.
absl::StatusOr<std::unique_ptr<SswuMap>> SswuMap::Create(const EC_GROUP* group, BN_CTX* bn_ctx) {
  Suite suite;
  if (!FindSuite(EC_GROUP_get_curve_name(group), &suite)) return UnsupportedCurve();
  auto impl = std::make_unique<Impl>(group, bn_ctx, suite);
  if (absl::Status status = impl->field.Init(group); !status.ok()) return status;
  return std::unique_ptr<SswuMap>(new SswuMap(std::move(impl)));
}

SswuMap::SswuMap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SswuMap::~SswuMap() = default;

absl::StatusOr<std::vector<BigNum>> SswuMap::HashToField(absl::string_view msg,
                                                         absl::string_view dst, int count) const {
  return HashToFieldElements(impl_->suite, impl_->field, impl_->bn_ctx, msg, dst, count);
}

absl::Status SswuMap::HashToCurve(absl::string_view msg, absl::string_view dst, bool random_oracle,
                                  EC_POINT* out) const {
  const EC_GROUP* group = impl_->group;
  BN_CTX* bn_ctx = impl_->bn_ctx;
  // The random-oracle form needs two field elements; the nonuniform form needs one.
  absl::StatusOr<std::vector<BigNum>> u = HashToField(msg, dst, random_oracle ? 2 : 1);
  if (!u.ok()) return u.status();
  if (!random_oracle) return MapToPoint(group, bn_ctx, impl_->field, (*u)[0], out);

  // q1 is allocated before either mapping, so an allocation failure is reported before out is
  // written.
  std::unique_ptr<EC_POINT, PointDeleter> q1(EC_POINT_new(group));
  if (q1 == nullptr) return LibraryFailure();
  if (absl::Status status = MapToPoint(group, bn_ctx, impl_->field, (*u)[0], out); !status.ok()) {
    return status;
  }
  if (absl::Status status = MapToPoint(group, bn_ctx, impl_->field, (*u)[1], q1.get());
      !status.ok()) {
    return status;
  }
  // out = Q0 + Q1; the library takes out as both an input and the result.
  if (1 != EC_POINT_add(group, out, out, q1.get(), bn_ctx)) return LibraryFailure();
  return absl::OkStatus();
}

// Builds and drops a map on each call, so the field constants are recomputed every time; a caller
// that hashes many messages should keep one SswuMap instead.
absl::StatusOr<std::vector<BigNum>> HashToField(const EC_GROUP* group, BN_CTX* bn_ctx,
                                                absl::string_view msg, absl::string_view dst,
                                                int count) {
  absl::StatusOr<std::unique_ptr<SswuMap>> map = SswuMap::Create(group, bn_ctx);
  if (!map.ok()) return map.status();
  return (*map)->HashToField(msg, dst, count);
}

absl::Status HashToCurveSswu(const EC_GROUP* group, BN_CTX* bn_ctx, absl::string_view msg,
                             absl::string_view dst, bool random_oracle, EC_POINT* out) {
  absl::StatusOr<std::unique_ptr<SswuMap>> map = SswuMap::Create(group, bn_ctx);
  if (!map.ok()) return map.status();
  return (*map)->HashToCurve(msg, dst, random_oracle, out);
}

}  // namespace hash_to_curve
}  // namespace blinders
