/*
 * Builds a cipher from a fresh Context, the curve group, a random private key and its inverse
 * modulo the group order. Encrypt hashes the plaintext to a point and multiplies it by the key.
 * ReEncrypt and Decrypt both go through MultiplyEncoded: decode the point, multiply it by the key
 * or its inverse, and re-encode it. The cipher owns the context, which is declared first and so
 * destroyed after the group and keys that borrow it.
 */
#include "privacy/blinders/ec_commutative_cipher.h"

#include <utility>

namespace blinders {

ECCommutativeCipher::ECCommutativeCipher(std::unique_ptr<Context> context, ECGroup group,
                                         BigNum private_key, BigNum private_key_inverse,
                                         int hash_type)
    : context_(std::move(context)),
      group_(std::move(group)),
      private_key_(std::move(private_key)),
      private_key_inverse_(std::move(private_key_inverse)),
      hash_type_(hash_type) {}

absl::StatusOr<std::unique_ptr<ECCommutativeCipher>> ECCommutativeCipher::CreateWithNewKey(
    int curve_id, int hash_type) {
  // The context is created on the heap, so its address stays fixed when the pointer moves into the
  // cipher, and the group built with context.get() stays valid.
  auto context = std::make_unique<Context>();
  absl::StatusOr<ECGroup> group = ECGroup::CreateGroup(curve_id, context.get());
  if (!group.ok()) return group.status();
  // Casting to unsigned turns a negative hash_type into a huge value, so this one comparison
  // rejects anything outside 0 to 3.
  if (static_cast<unsigned int>(hash_type) > SSWU_RO) {
    return absl::InvalidArgumentError("Invalid hash type.");
  }
  BigNum private_key = group->GeneratePrivateKey();
  // The order of the supported curves is prime, so key^(order - 2) is the inverse. The key is
  // secret: the exponentiation runs in constant time.
  const BigNum& order = group->GetOrder();
  // For a prime order n, key^(n-2) · key = key^(n-1) ≡ 1 modulo n.
  BigNum private_key_inverse = private_key.ModExpConstTime(order.Sub(context->Two()), order);
  return std::unique_ptr<ECCommutativeCipher>(
      new ECCommutativeCipher(std::move(context), *std::move(group), std::move(private_key),
                              std::move(private_key_inverse), hash_type));
}

absl::StatusOr<ECPoint> ECCommutativeCipher::HashToCurve(absl::string_view plaintext) {
  // hash_type_ selects how the plaintext becomes a point. Values outside the enum return an error
  // rather than a point.
  switch (hash_type_) {
    case SHA256:
      return group_.GetPointByHashingToCurveSha256(plaintext);
    case SHA384:
      return group_.GetPointByHashingToCurveSha384(plaintext);
    case SHA512:
      return group_.GetPointByHashingToCurveSha512(plaintext);
    case SSWU_RO:
      return group_.HashToCurveSswuRo(plaintext, kHashToCurveDst);
    default:
      return absl::InvalidArgumentError("Invalid hash type.");
  }
}

absl::StatusOr<std::string> ECCommutativeCipher::Encrypt(absl::string_view plaintext) {
  // A failure while hashing or multiplying is returned unchanged as the status.
  absl::StatusOr<ECPoint> point = HashToCurve(plaintext);
  if (!point.ok()) return point.status();
  absl::StatusOr<ECPoint> encrypted = point->Mul(private_key_);
  if (!encrypted.ok()) return encrypted.status();
  return encrypted->ToBytes();
}

absl::StatusOr<std::string> ECCommutativeCipher::ReEncrypt(absl::string_view ciphertext) {
  // ReEncrypt and Decrypt differ only in the scalar they pass.
  return MultiplyEncoded(ciphertext, private_key_);
}

absl::StatusOr<std::string> ECCommutativeCipher::Decrypt(absl::string_view ciphertext) {
  return MultiplyEncoded(ciphertext, private_key_inverse_);
}

absl::StatusOr<std::string> ECCommutativeCipher::MultiplyEncoded(absl::string_view ciphertext,
                                                                 const BigNum& scalar) {
  // Bytes that the group cannot parse as a point return its error status before any
  // multiplication.
  absl::StatusOr<ECPoint> point = group_.CreateECPoint(ciphertext);
  if (!point.ok()) return point.status();
  absl::StatusOr<ECPoint> result = point->Mul(scalar);
  if (!result.ok()) return result.status();
  return result->ToBytes();
}

}  // namespace blinders
