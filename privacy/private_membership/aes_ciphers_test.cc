/*
 * Tests the three AES-256 ciphers through Create, Encrypt and Decrypt, with known-answer vectors,
 * key-size checks, per-call randomness, short and altered ciphertexts, and inputs longer than
 * INT_MAX bytes. The layouts the tests rely on are as follows. AesCtr256NoAuth writes a 16-byte IV
 * followed by the CTR body. AesCtr256WithFixedIV writes the body only, the same length as the
 * plaintext. AesGcm256 writes a 12-byte nonce, the body and a 16-byte tag, 28 bytes more than the
 * plaintext.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "privacy/private_membership/aes_ctr_256_no_auth.h"
#include "privacy/private_membership/aes_ctr_256_with_fixed_iv.h"
#include "privacy/private_membership/aes_gcm_256.h"

namespace private_membership {
namespace {

std::string Bytes(absl::string_view hex) { return absl::HexStringToBytes(hex); }
std::string Hex(absl::string_view bytes) { return absl::BytesToHexString(bytes); }

const std::string kZeroKey(32, '\0');

// A failed Create records a test failure and returns nullptr, so each caller checks the pointer
// before using it.
template <typename T>
std::unique_ptr<T> Make(absl::string_view key) {
  absl::StatusOr<std::unique_ptr<T>> cipher = T::Create(key);
  EXPECT_TRUE(cipher.ok()) << cipher.status();
  return cipher.ok() ? *std::move(cipher) : nullptr;
}

// NIST SP 800-38A F.5.5 (CTR-AES256.Encrypt) and F.5.6 (CTR-AES256.Decrypt), through the decrypt
// path of the random-IV cipher: the initial counter block is the IV at the front.
TEST(AesCtr256NoAuthTest, MatchesSp80038aVectors) {
  const std::string key = Bytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string counter = Bytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string plaintext = Bytes(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a"
      "52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string ciphertext = Bytes(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84"
      "988ddfc9c58db67aada613c2dd08457941a6");
  std::unique_ptr<AesCtr256NoAuth> cipher = Make<AesCtr256NoAuth>(key);
  ASSERT_NE(cipher, nullptr);
  // CTR only XORs a keystream, so decrypting the plaintext under the same counter produces the
  // ciphertext; this covers the encrypt direction through Decrypt.
  EXPECT_EQ(Hex(*cipher->Decrypt(counter + ciphertext)), Hex(plaintext));  // F.5.6
  EXPECT_EQ(Hex(*cipher->Decrypt(counter + plaintext)), Hex(ciphertext));  // F.5.5
  // A prefix decrypts to the prefix of the plaintext.
  EXPECT_EQ(*cipher->Decrypt(counter + ciphertext.substr(0, 20)), plaintext.substr(0, 20));
}

// AES-256 under the all-zero key: E(0^128) = dc95c078..., E(0^127 1) = 530f8afb... (the tag of GCM
// test case 13) and E(1^128) = acdace80.... The fixed-IV cipher's keystream starts at the zero
// block; the counter wraps from all ones to zero.
TEST(AesCtrKnownAnswerTest, FixedIvStartsAtZeroAndTheCounterWraps) {
  const std::string zero_block_key_stream = "dc95c078a2408989ad48a21492842087";
  const std::string one_block_key_stream = "530f8afbc74536b9a963b4f1c4cb738b";
  const std::string all_ones_key_stream = "acdace8078a32b1a182bfa4987ca1347";

  std::unique_ptr<AesCtr256WithFixedIV> fixed = Make<AesCtr256WithFixedIV>(kZeroKey);
  ASSERT_NE(fixed, nullptr);
  const std::string zeros(32, '\0');
  // Zero bytes in give the raw keystream of the first two counter blocks out. Decrypt gives the
  // same bytes because CTR is its own inverse.
  EXPECT_EQ(Hex(*fixed->Encrypt(zeros)), zero_block_key_stream + one_block_key_stream);
  EXPECT_EQ(Hex(*fixed->Decrypt(zeros)), zero_block_key_stream + one_block_key_stream);
  // With the IV fixed, encryption is deterministic: equal plaintexts give equal ciphertexts.
  EXPECT_EQ(*fixed->Encrypt("same"), *fixed->Encrypt("same"));

  std::unique_ptr<AesCtr256NoAuth> no_auth = Make<AesCtr256NoAuth>(kZeroKey);
  ASSERT_NE(no_auth, nullptr);
  // An IV of 16 0xff bytes is the last counter value. The keystream of the block after it equals
  // the fixed cipher's first block, which shows the 128-bit counter wrapping to zero.
  EXPECT_EQ(Hex(*no_auth->Decrypt(std::string(16, '\xff') + zeros)),
            all_ones_key_stream + zero_block_key_stream);
}

// McGrew and Viega's GCM test cases 13 to 15 (256-bit keys, no associated data).
TEST(AesGcm256Test, OpensPublishedTestCases) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a"
       "6"
       "b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568"
       "2"
       "8838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<AesGcm256> cipher = Make<AesGcm256>(Bytes(c.key));
    ASSERT_NE(cipher, nullptr);
    // Decrypt takes the nonce, the ciphertext and the tag joined in that order.
    absl::StatusOr<std::string> opened =
        cipher->Decrypt(Bytes(c.nonce) + Bytes(c.ciphertext) + Bytes(c.tag));
    ASSERT_TRUE(opened.ok()) << opened.status();
    // BytesToHexString gives lowercase hex, so the case's plaintext text must be lowercase to
    // match.
    EXPECT_EQ(Hex(*opened), c.plaintext);
  }
}

TEST(AesCiphersTest, KeysMustBe32Bytes) {
  // The sizes cover empty, the AES-128 key size, one byte short and one byte long. The CTR ciphers
  // and GCM use different error texts.
  for (size_t size : {0u, 16u, 31u, 33u}) {
    const std::string key(size, 'k');
    EXPECT_EQ(AesCtr256NoAuth::Create(key).status(),
              absl::InvalidArgumentError("Key size is invalid."));
    EXPECT_EQ(AesCtr256WithFixedIV::Create(key).status(),
              absl::InvalidArgumentError("Key size is invalid."));
    EXPECT_EQ(AesGcm256::Create(key).status(),
              absl::InvalidArgumentError("AesGcm256::Create : Key size must be 32 bytes."));
  }
}

TEST(AesCiphersTest, RandomizedCiphersDifferPerCallAndRoundTrip) {
  const std::string key(32, 'k');
  std::unique_ptr<AesCtr256NoAuth> ctr = Make<AesCtr256NoAuth>(key);
  std::unique_ptr<AesGcm256> gcm = Make<AesGcm256>(key);
  ASSERT_NE(ctr, nullptr);
  ASSERT_NE(gcm, nullptr);
  for (const std::string& plaintext :
       {std::string(), std::string("hello"), std::string(100, 'x')}) {
    const std::string ctr_1 = *ctr->Encrypt(plaintext);
    // The 16 extra bytes are the IV, so an empty plaintext still gives 16 bytes.
    EXPECT_EQ(ctr_1.size(), plaintext.size() + 16);
    // A fresh IV on every call makes two encryptions of one plaintext differ.
    EXPECT_NE(ctr_1, *ctr->Encrypt(plaintext));
    EXPECT_EQ(*ctr->Decrypt(ctr_1), plaintext);

    const std::string gcm_1 = *gcm->Encrypt(plaintext);
    // 12 bytes of nonce plus 16 bytes of tag.
    EXPECT_EQ(gcm_1.size(), plaintext.size() + 28);
    EXPECT_NE(gcm_1, *gcm->Encrypt(plaintext));
    EXPECT_EQ(*gcm->Decrypt(gcm_1), plaintext);
  }
}

TEST(AesCiphersTest, ShortCiphertexts) {
  const std::string key(32, 'k');
  std::unique_ptr<AesCtr256NoAuth> ctr = Make<AesCtr256NoAuth>(key);
  std::unique_ptr<AesCtr256WithFixedIV> fixed = Make<AesCtr256WithFixedIV>(key);
  std::unique_ptr<AesGcm256> gcm = Make<AesGcm256>(key);
  ASSERT_TRUE(ctr && fixed && gcm);

  // Exactly 16 bytes is an IV with no body and decrypts to empty bytes. Anything shorter is
  // INTERNAL here, while GCM's too-short input is INVALID_ARGUMENT.
  EXPECT_EQ(*ctr->Decrypt(std::string(16, 'i')), "");
  EXPECT_EQ(ctr->Decrypt(std::string(15, 'i')).status(),
            absl::InternalError("Ciphertext is too short."));
  EXPECT_EQ(ctr->Decrypt(absl::string_view()).status(),
            absl::InternalError("Ciphertext is too short."));

  // An empty ciphertext, with or without a buffer behind it, is empty bytes.
  EXPECT_EQ(*fixed->Decrypt(absl::string_view()), "");
  EXPECT_EQ(*fixed->Decrypt(""), "");
  EXPECT_EQ(*fixed->Encrypt(absl::string_view()), "");

  // Below 12 bytes there is no nonce, and the cipher refuses the input itself. From 12 to 27 bytes
  // there is a nonce but no whole tag, so the input reaches the library's open call, which fails
  // as INTERNAL.
  EXPECT_EQ(gcm->Decrypt(std::string(11, 'n')).status(),
            absl::InvalidArgumentError("Ciphertext is too short."));
  for (size_t size = 12; size < 28; ++size) {
    absl::Status status = gcm->Decrypt(std::string(size, 'n')).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << size;
    EXPECT_TRUE(absl::StartsWith(status.message(), "EVP_AEAD_CTX_open failed:")) << status;
  }
}

TEST(AesCiphersTest, AlteredCiphertexts) {
  const std::string key(32, 'k');
  std::unique_ptr<AesCtr256NoAuth> ctr = Make<AesCtr256NoAuth>(key);
  std::unique_ptr<AesCtr256WithFixedIV> fixed = Make<AesCtr256WithFixedIV>(key);
  std::unique_ptr<AesGcm256> gcm = Make<AesGcm256>(key);
  ASSERT_TRUE(ctr && fixed && gcm);
  const std::string plaintext = "attack at dawn";
  std::string expected = plaintext;
  // The expected plaintext has bit 0x10 of byte 3 flipped.
  expected[3] ^= 0x10;

  // CTR has no integrity: one flipped bit flips the same plaintext bit.
  std::string ctr_ciphertext = *ctr->Encrypt(plaintext);
  // Offset 16 skips the IV; the fixed-IV cipher has no IV, so it flips the same bit at index 3.
  ctr_ciphertext[16 + 3] ^= 0x10;
  EXPECT_EQ(*ctr->Decrypt(ctr_ciphertext), expected);
  std::string fixed_ciphertext = *fixed->Encrypt(plaintext);
  fixed_ciphertext[3] ^= 0x10;
  EXPECT_EQ(*fixed->Decrypt(fixed_ciphertext), expected);

  std::string gcm_ciphertext = *gcm->Encrypt(plaintext);
  // Offset 12 skips the nonce, so the flip lands in the body and the tag check rejects it.
  gcm_ciphertext[12 + 3] ^= 0x10;
  absl::Status status = gcm->Decrypt(gcm_ciphertext).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(absl::StartsWith(status.message(), "EVP_AEAD_CTX_open failed:")) << status;
  // The failure leaves the cipher usable.
  EXPECT_EQ(*gcm->Decrypt(*gcm->Encrypt(plaintext)), plaintext);
}

// A view longer than the cipher calls take, over address space that is reserved but never read.
class HugeInput {
 public:
  explicit HugeInput(size_t size) : size_(size) {
    // MAP_NORESERVE reserves address space without committing memory. The test relies on the
    // ciphers checking the length before reading any of the data.
    data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugeInput() {
    if (data_ != MAP_FAILED) munmap(data_, size_);
  }
  bool ok() const { return data_ != MAP_FAILED; }
  absl::string_view view() const { return absl::string_view(static_cast<char*>(data_), size_); }

 private:
  size_t size_;
  void* data_;
};

TEST(AesCiphersTest, RefusesInputsLongerThanTheCipherCallsTake) {
  // INT_MAX + 1 is the smallest length an int cannot hold.
  const size_t too_long = static_cast<size_t>(INT_MAX) + 1;
  // The 16 extra bytes let the random-IV cipher's Decrypt see a whole IV followed by a body of
  // exactly too_long bytes.
  HugeInput input(too_long + 16);
  ASSERT_TRUE(input.ok());
  const std::string key(32, 'k');
  std::unique_ptr<AesCtr256NoAuth> ctr = Make<AesCtr256NoAuth>(key);
  std::unique_ptr<AesCtr256WithFixedIV> fixed = Make<AesCtr256WithFixedIV>(key);
  ASSERT_TRUE(ctr && fixed);
  const absl::Status plaintext_too_long = absl::InvalidArgumentError("Plaintext is too long.");
  const absl::Status ciphertext_too_long = absl::InvalidArgumentError("Ciphertext is too long.");
  EXPECT_EQ(ctr->Encrypt(input.view().substr(0, too_long)).status(), plaintext_too_long);
  EXPECT_EQ(ctr->Decrypt(input.view()).status(), ciphertext_too_long);
  EXPECT_EQ(fixed->Encrypt(input.view().substr(0, too_long)).status(), plaintext_too_long);
  // The fixed-IV cipher has no IV, so its Decrypt is given too_long bytes in all.
  EXPECT_EQ(fixed->Decrypt(input.view().substr(0, too_long)).status(), ciphertext_too_long);
}

}  // namespace
}  // namespace private_membership
