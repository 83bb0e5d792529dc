// OpenSSLHash: a MerkleDamgaard engine over one of BoringSSL's low-level hash primitives, with the
// running state held inline. The block and digest sizes are fixed by the type; Name is the
// algorithm's name. The state and digest are wiped when the engine is destroyed.
#ifndef SECURITY_UTIL_OPENSSL_HASH_H_
#define SECURITY_UTIL_OPENSSL_HASH_H_

#include <openssl/mem.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "base/casts.h"
#include "base/logging.h"
#include "security/util/merkle_damgaard.h"

namespace security {

template <typename State, int (*Init)(State*), int (*UpdateFn)(State*, const void*, size_t),
          int (*FinalFn)(uint8_t*, State*), int kBlockSize, int kDigestSize, const char* kName>
class OpenSSLHash final : public MerkleDamgaard {
 public:
  static constexpr int kBlockBytes = kBlockSize;

  OpenSSLHash() {
    std::memset(digest_, 0, sizeof(digest_));
    Reset();
  }
  OpenSSLHash(const OpenSSLHash&) = delete;
  OpenSSLHash& operator=(const OpenSSLHash&) = delete;
  ~OpenSSLHash() override {
    OPENSSL_cleanse(&state_, sizeof(state_));
    OPENSSL_cleanse(digest_, sizeof(digest_));
  }

  void Reset() override {
    Init(&state_);
    finalized_ = false;
  }

  void Update(const void* data, int32_t length) override {
    if (finalized_) internal::LogUpdateAfterFinalization();
    CHECK(!finalized_)
        << "This behavior is unsupported except for potential legacy implementations.";
    CHECK_GE(length, 0);
    if (length > 0) UpdateFn(&state_, data, static_cast<size_t>(length));
  }

  void Update(absl::string_view data) override {
    // The sized Update takes a 32-bit length; larger inputs go through in pieces.
    constexpr size_t kMaxPiece = size_t{1} << 30;
    do {
      const size_t piece = data.size() < kMaxPiece ? data.size() : kMaxPiece;
      Update(data.data(), static_cast<int32_t>(piece));
      data.remove_prefix(piece);
    } while (!data.empty());
  }

  const uint8_t* FinalDigest() override {
    if (!finalized_) {
      FinalFn(digest_, &state_);
      finalized_ = true;
    }
    return digest_;
  }

  int DigestSize() const override { return kDigestSize; }

  std::string Digest() override {
    return std::string(reinterpret_cast<const char*>(FinalDigest()), kDigestSize);
  }

  const int& StaticDigestSize() const override {
    static const int* const size = new int(kDigestSize);
    return *size;
  }

  void CopyFrom(const MerkleDamgaard& other) override {
    const OpenSSLHash* source = down_cast<const OpenSSLHash*>(&other);
    if (source == this) return;
    state_ = source->state_;
    std::memcpy(digest_, source->digest_, sizeof(digest_));
    finalized_ = source->finalized_;
  }

  std::unique_ptr<MerkleDamgaard> Clone() const override {
    auto copy = std::make_unique<OpenSSLHash>();
    copy->state_ = state_;
    return copy;
  }

  absl::string_view Name() const override { return kName; }

  bool finalized() const { return finalized_; }

 private:
  State state_;
  uint8_t digest_[kDigestSize];
  bool finalized_ = false;
};

}  // namespace security

#endif  // SECURITY_UTIL_OPENSSL_HASH_H_
