// ECCommutativeCipher: a commutative cipher over an elliptic curve. A plaintext is hashed to a
// curve point and multiplied by a secret scalar; decryption multiplies by the scalar's inverse
// modulo the group order. Scalar multiplications commute, so encrypting under key a and then key
// b, and decrypting under a, gives the encryption under b alone:
//
//   A.Decrypt(B.ReEncrypt(A.Encrypt(m))) == B.Encrypt(m)
//
// The membership client makes one cipher with a fresh key, encrypts each query id with it and
// decrypts the doubly encrypted ids of the server's response. Ciphertexts are points in the
// compressed encoding of SEC 1 (33 bytes on P-256). A cipher belongs to one thread at a time.
#ifndef PRIVACY_BLINDERS_EC_COMMUTATIVE_CIPHER_H_
#define PRIVACY_BLINDERS_EC_COMMUTATIVE_CIPHER_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/blinders/big_num.h"
#include "privacy/blinders/context.h"
#include "privacy/blinders/ec_group.h"
#include "privacy/blinders/ec_point.h"

namespace blinders {

class ECCommutativeCipher {
 public:
  // How a plaintext becomes a curve point.
  enum HashType {
    SHA256 = 0,   // random oracle over SHA-256, then try-and-rehash
    SHA384 = 1,   // random oracle over SHA-384, then try-and-rehash
    SHA512 = 2,   // random oracle over SHA-512, then try-and-rehash
    SSWU_RO = 3,  // RFC 9380 hash_to_curve (P-256 and P-384 only)
  };

  // The domain separation tag of SSWU_RO hashing.
  static constexpr absl::string_view kHashToCurveDst = "ECCommutativeCipher";

  // A cipher with a new random key on the curve named by its OpenSSL identifier.
  static absl::StatusOr<std::unique_ptr<ECCommutativeCipher>> CreateWithNewKey(int curve_id,
                                                                               int hash_type);

  ECCommutativeCipher(const ECCommutativeCipher&) = delete;
  ECCommutativeCipher& operator=(const ECCommutativeCipher&) = delete;

  // The compressed point key * HashToCurve(plaintext); deterministic for one cipher.
  absl::StatusOr<std::string> Encrypt(absl::string_view plaintext);
  // Adds this cipher's key to a point encrypted under other keys: key * point.
  absl::StatusOr<std::string> ReEncrypt(absl::string_view ciphertext);
  // Removes this cipher's key: key^-1 * point. Takes a compressed or uncompressed point and
  // answers in compressed form.
  absl::StatusOr<std::string> Decrypt(absl::string_view ciphertext);
  // The curve point of a plaintext under this cipher's hash type.
  absl::StatusOr<ECPoint> HashToCurve(absl::string_view plaintext);

 private:
  ECCommutativeCipher(std::unique_ptr<Context> context, ECGroup group, BigNum private_key,
                      BigNum private_key_inverse, int hash_type);

  // The compressed encoding of scalar * the point encoded in `ciphertext`.
  absl::StatusOr<std::string> MultiplyEncoded(absl::string_view ciphertext, const BigNum& scalar);

  std::unique_ptr<Context> context_;
  ECGroup group_;
  BigNum private_key_;
  BigNum private_key_inverse_;
  int hash_type_;
};

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_EC_COMMUTATIVE_CIPHER_H_
