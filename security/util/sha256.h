// security::SHA256: an incremental SHA-256 (FIPS 180-4) object behind the MerkleDamgaard interface.
// The on-device conversion client hashes its matching key with it.
//
//   security::SHA256 sha;
//   sha.Update(key);
//   std::string digest = sha.Digest();  // 32 bytes
#ifndef SECURITY_UTIL_SHA256_H_
#define SECURITY_UTIL_SHA256_H_

#include <openssl/sha.h>

#include <memory>
#include <string>

#include "security/util/merkle_damgaard.h"
#include "security/util/openssl_hash.h"

namespace security {

inline constexpr char SHA256Name[] = "SHA256";

using SHA256Engine =
    OpenSSLHash<sha256_state_st, &SHA256_Init, &SHA256_Update, &SHA256_Final, 64, 32, SHA256Name>;

class SHA256 final : public MerkleDamgaard {
 public:
  SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;
  ~SHA256() override;

  void Reset() override;
  void Update(const void* data, int32_t length) override;
  void Update(absl::string_view data) override;
  const uint8_t* FinalDigest() override;
  int DigestSize() const override;
  std::string Digest() override;
  const int& StaticDigestSize() const override;
  void CopyFrom(const MerkleDamgaard& other) override;
  // Requires an open (not yet finalized) object.
  std::unique_ptr<MerkleDamgaard> Clone() const override;
  absl::string_view Name() const override;

 private:
  std::unique_ptr<SHA256Engine> h_;
};

}  // namespace security

#endif  // SECURITY_UTIL_SHA256_H_
