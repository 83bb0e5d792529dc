/*
 * Tests ECCommutativeCipher on P-256 and P-384 with each hash type. The parameterized fixture
 * gives every test two ciphers, a_ and b_, each with its own fresh random key. Those tests check
 * that encryption is deterministic per key, that the two keys commute, that decryption leaves the
 * hashed point, and that malformed ciphertexts are refused. The remaining tests check construction
 * errors and known hashed points, which they recover through Encrypt followed by Decrypt under the
 * same key, so the random key does not affect the expected values.
 */
#include "privacy/blinders/ec_commutative_cipher.h"

#include <gtest/gtest.h>
#include <openssl/nid.h>

#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"

namespace blinders {
namespace {

// Records a non-fatal failure and returns null when creation fails, so each caller must assert the
// result is non-null before using it.
std::unique_ptr<ECCommutativeCipher> NewCipher(int hash_type, int curve_id = NID_X9_62_prime256v1) {
  absl::StatusOr<std::unique_ptr<ECCommutativeCipher>> cipher =
      ECCommutativeCipher::CreateWithNewKey(curve_id, hash_type);
  EXPECT_TRUE(cipher.ok()) << cipher.status();
  return cipher.ok() ? *std::move(cipher) : nullptr;
}

struct CipherParam {
  int curve_id;
  int hash_type;
  // The length of a compressed point: one prefix byte plus the field size, so 1 + 32 = 33 on P-256
  // and 1 + 48 = 49 on P-384.
  size_t ciphertext_size;
};

class ECCommutativeCipherTest : public ::testing::TestWithParam<CipherParam> {
 protected:
  // Both keys are drawn again for every test and every parameter, so no test depends on the key
  // another test used.
  void SetUp() override {
    a_ = NewCipher(GetParam().hash_type, GetParam().curve_id);
    b_ = NewCipher(GetParam().hash_type, GetParam().curve_id);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
  }

  // Returns the empty string on failure, after recording it, so the caller's comparisons fail
  // visibly instead of the test stopping.
  std::string Encrypt(ECCommutativeCipher& cipher, absl::string_view m) {
    absl::StatusOr<std::string> ciphertext = cipher.Encrypt(m);
    EXPECT_TRUE(ciphertext.ok()) << ciphertext.status();
    return ciphertext.value_or("");
  }

  std::unique_ptr<ECCommutativeCipher> a_;
  std::unique_ptr<ECCommutativeCipher> b_;
};

// The empty message is included to show it gets a full-size ciphertext like any other.
TEST_P(ECCommutativeCipherTest, EncryptionIsDeterministicPerKey) {
  for (absl::string_view m : {absl::string_view(""), absl::string_view("user@example.com")}) {
    const std::string once = Encrypt(*a_, m);
    EXPECT_EQ(once.size(), GetParam().ciphertext_size);
    EXPECT_EQ(Encrypt(*a_, m), once);
    // A different key must give a different ciphertext for the same message, and a one-character
    // change to the message must do the same.
    EXPECT_NE(Encrypt(*b_, m), once);
    EXPECT_NE(Encrypt(*a_, std::string(m) + "."), once);
  }
}

TEST_P(ECCommutativeCipherTest, KeysCommute) {
  for (absl::string_view m : {absl::string_view(""), absl::string_view("+15551234567")}) {
    // Each ordering encrypts under one key and then re-encrypts the result under the other.
    const std::string a_then_b = *b_->ReEncrypt(Encrypt(*a_, m));
    const std::string b_then_a = *a_->ReEncrypt(Encrypt(*b_, m));
    EXPECT_EQ(a_then_b, b_then_a);
    // Removing a's key leaves the encryption under b alone.
    EXPECT_EQ(*a_->Decrypt(a_then_b), Encrypt(*b_, m));
    // The symmetric case: removing b's key leaves the encryption under a alone.
    EXPECT_EQ(*b_->Decrypt(a_then_b), Encrypt(*a_, m));
  }
}

// Decrypting with the same key that encrypted removes the only key, so the result is the encoding
// of HashToCurve(m).
TEST_P(ECCommutativeCipherTest, DecryptUndoesEncryptToTheHashedPoint) {
  const std::string m = "member";
  absl::StatusOr<ECPoint> hashed = a_->HashToCurve(m);
  ASSERT_TRUE(hashed.ok()) << hashed.status();
  absl::StatusOr<std::string> decrypted = a_->Decrypt(Encrypt(*a_, m));
  ASSERT_TRUE(decrypted.ok()) << decrypted.status();
  EXPECT_EQ(*decrypted, *hashed->ToBytes());
}

// Each case is derived from a real ciphertext so that it differs from a valid input in exactly one
// way.
TEST_P(ECCommutativeCipherTest, MalformedCiphertextsAreRefused) {
  std::string valid = Encrypt(*a_, "valid");
  std::string bad_prefix = valid;
  bad_prefix[0] = '\x07';
  std::string x_too_large = valid;
  // Keeps the valid prefix byte but sets every coordinate byte to 0xff, which puts x at or above
  // the field prime of either curve.
  std::fill(x_too_large.begin() + 1, x_too_large.end(), '\xff');
  struct Case {
    const char* name;
    std::string ciphertext;
  };
  const Case cases[] = {
      {"bad prefix", bad_prefix},
      {"x not below p", x_too_large},
      {"identity", std::string(1, '\0')},
      {"empty", ""},
      {"truncated", valid.substr(0, valid.size() - 1)},
  };
  // Both entry points that take a ciphertext must reject each case as bad input
  // (INVALID_ARGUMENT), not as an internal failure.
  for (const Case& c : cases) {
    EXPECT_EQ(a_->Decrypt(c.ciphertext).status().code(), absl::StatusCode::kInvalidArgument)
        << c.name;
    EXPECT_EQ(a_->ReEncrypt(c.ciphertext).status().code(), absl::StatusCode::kInvalidArgument)
        << c.name;
  }
  // A failure leaves the cipher usable.
  EXPECT_EQ(Encrypt(*a_, "valid"), valid);
}

// Pairs each curve with the hash types it is tested under; the third field is the expected
// ciphertext length for that curve.
INSTANTIATE_TEST_SUITE_P(
    HashTypes, ECCommutativeCipherTest,
    ::testing::Values(CipherParam{NID_X9_62_prime256v1, ECCommutativeCipher::SHA256, 33},
                      CipherParam{NID_X9_62_prime256v1, ECCommutativeCipher::SHA384, 33},
                      CipherParam{NID_X9_62_prime256v1, ECCommutativeCipher::SHA512, 33},
                      CipherParam{NID_X9_62_prime256v1, ECCommutativeCipher::SSWU_RO, 33},
                      CipherParam{NID_secp384r1, ECCommutativeCipher::SHA256, 49},
                      CipherParam{NID_secp384r1, ECCommutativeCipher::SSWU_RO, 49}),
    [](const ::testing::TestParamInfo<CipherParam>& info) {
      // Any curve other than P-384 is labelled P256. Test names must be unique, and they are,
      // because no curve appears twice with the same hash type.
      return std::string(info.param.curve_id == NID_secp384r1 ? "P384" : "P256") + "HashType" +
             std::to_string(info.param.hash_type);
    });

// Both in-range and out-of-range integers outside the defined hash types must get the exact
// "Invalid hash type." error.
TEST(ECCommutativeCipherCreateTest, RefusesUnknownHashTypesAndCurves) {
  for (int hash_type : {4, -1, 100}) {
    EXPECT_EQ(ECCommutativeCipher::CreateWithNewKey(NID_X9_62_prime256v1, hash_type).status(),
              absl::InvalidArgumentError("Invalid hash type."))
        << hash_type;
  }
  // The group is made first, so an unknown curve reports the group's error.
  absl::Status status = ECCommutativeCipher::CreateWithNewKey(12345, 99).status();
  // The code is INTERNAL rather than INVALID_ARGUMENT because the status comes from group
  // creation, which treats a missing curve as a library failure.
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(
      absl::StartsWith(status.message(), "ECGroup::CreateGroup() - Could not create group. "));
}

// Creation on P-224 succeeds with this hash type, and the refusal only appears at the first
// Encrypt.
TEST(ECCommutativeCipherCreateTest, SswuHashingNeedsASupportedCurve) {
  std::unique_ptr<ECCommutativeCipher> cipher =
      NewCipher(ECCommutativeCipher::SSWU_RO, NID_secp224r1);
  ASSERT_NE(cipher, nullptr);
  EXPECT_EQ(cipher->Encrypt("m").status(),
            absl::InvalidArgumentError("Curve does not support HashToCurveSswuRo."));
}

// With hash type 3 the hashed point is RFC 9380's P256_XMD:SHA-256_SSWU_RO_ hash under the tag
// "ECCommutativeCipher" (expected encodings from an independent implementation of the suite).
TEST(ECCommutativeCipherCreateTest, SswuHashTypeUsesTheCipherTag) {
  std::unique_ptr<ECCommutativeCipher> cipher = NewCipher(ECCommutativeCipher::SSWU_RO);
  ASSERT_NE(cipher, nullptr);
  struct Case {
    const char* m;
    const char* point;
  };
  const Case cases[] = {
      {"abc", "03a410a7c7d0d396b336434bca18682dd0a7a581473632f296d9b846ae11d4c0ce"},
      {"", "025048a7ca0d21800e8a7bb296c76bc0b487d136376e34dfbdd022bd694dbeffae"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> encrypted = cipher->Encrypt(c.m);
    ASSERT_TRUE(encrypted.ok()) << encrypted.status();
    // The cipher's key is random, but Decrypt removes it again, so the hex comparison checks only
    // the hashing.
    EXPECT_EQ(absl::BytesToHexString(*cipher->Decrypt(*encrypted)), c.point) << c.m;
  }
}

// Hash types 0, 1 and 2 hash by try-and-rehash over the random oracle of SHA-256, SHA-384 and
// SHA-512. Each point below was computed apart from this code, with plain integer arithmetic and
// Python's hashlib (tools/try_and_rehash_vectors.py).
TEST(ECCommutativeCipherCreateTest, TryAndRehashHashTypesUseTheirOwnDigest) {
  struct Case {
    int curve_id;
    int hash_type;
    const char* m;
    const char* point;
  };
  const Case cases[] = {
      {NID_X9_62_prime256v1, ECCommutativeCipher::SHA256, "",
       "026b51b9d722460e1f8073e65a824ebe2282f2d7d945491f150c1c04e6e553bb23"},
      {NID_X9_62_prime256v1, ECCommutativeCipher::SHA256, "user@example.com",
       "02803759759cb0aca8870a570db791745c323f354a5874581996d496713d1f804d"},
      {NID_X9_62_prime256v1, ECCommutativeCipher::SHA384, "",
       "025ec484ed638e8e5a709d32d3332d31b2f4048236d8a560316505d8d82b009abb"},
      {NID_X9_62_prime256v1, ECCommutativeCipher::SHA384, "user@example.com",
       "02903e1ee4ea8e7cc3511637a5ef52527c49521601e23763585f8a94c75e86c0cc"},
      {NID_X9_62_prime256v1, ECCommutativeCipher::SHA512, "",
       "02993ad6551597bfe9a23a1252fe93073aa6b5921f9db5176d8c59e8da53348a62"},
      {NID_X9_62_prime256v1, ECCommutativeCipher::SHA512, "user@example.com",
       "02b29e8e38609dad65e979e870c98818627fdb16a99c5e1ee843c0cb9eb7ab73be"},
      {NID_secp384r1, ECCommutativeCipher::SHA256, "abc",
       "02aeb347aaa41e954aebfade7f1676335705723219fd6e0fc8d7429ccb4a37c261aae4abdfe70b4b19a34d78fbc"
       "7"
       "23d50f"},
  };
  for (const Case& c : cases) {
    // Labels any failure inside the loop with the case's hash type and message.
    SCOPED_TRACE(testing::Message() << "hash type " << c.hash_type << " \"" << c.m << "\"");
    std::unique_ptr<ECCommutativeCipher> cipher = NewCipher(c.hash_type, c.curve_id);
    ASSERT_NE(cipher, nullptr);
    absl::StatusOr<ECPoint> hashed = cipher->HashToCurve(c.m);
    ASSERT_TRUE(hashed.ok()) << hashed.status();
    // Checks the hashed point directly and then again through an Encrypt and Decrypt round trip,
    // so both paths must agree with the vector.
    EXPECT_EQ(absl::BytesToHexString(*hashed->ToBytes()), c.point);
    absl::StatusOr<std::string> encrypted = cipher->Encrypt(c.m);
    ASSERT_TRUE(encrypted.ok()) << encrypted.status();
    EXPECT_EQ(absl::BytesToHexString(*cipher->Decrypt(*encrypted)), c.point);
  }
}

// The separate context and group are used only to re-encode a ciphertext in uncompressed form; the
// cipher is never given them.
TEST(ECCommutativeCipherCreateTest, DecryptAcceptsUncompressedPointsAndAnswersCompressed) {
  std::unique_ptr<ECCommutativeCipher> a = NewCipher(ECCommutativeCipher::SHA256);
  ASSERT_NE(a, nullptr);
  Context context;
  absl::StatusOr<ECGroup> group = ECGroup::CreateGroup(NID_X9_62_prime256v1, &context);
  ASSERT_TRUE(group.ok());
  const std::string compressed = *a->Encrypt("uncompressed");
  absl::StatusOr<ECPoint> point = group->CreateECPoint(compressed);
  ASSERT_TRUE(point.ok());
  // On P-256 the uncompressed form is the 04 prefix followed by the 32-byte x and the 32-byte y:
  // 65 bytes.
  uint8_t buffer[65];
  ASSERT_EQ(65u, EC_POINT_point2oct(group->GetECGroup(), point->GetConstPointPtr(),
                                    POINT_CONVERSION_UNCOMPRESSED, buffer, sizeof(buffer),
                                    context.GetBnCtx()));
  absl::StatusOr<std::string> from_uncompressed =
      a->Decrypt(std::string(reinterpret_cast<const char*>(buffer), sizeof(buffer)));
  ASSERT_TRUE(from_uncompressed.ok()) << from_uncompressed.status();
  // Whatever encoding it is given, Decrypt answers with the 33-byte compressed form.
  EXPECT_EQ(from_uncompressed->size(), 33u);
  EXPECT_EQ(*from_uncompressed, *a->Decrypt(compressed));
}

TEST(ECCommutativeCipherCreateTest, UndecodableCiphertextNamesTheLibraryReason) {
  std::unique_ptr<ECCommutativeCipher> a = NewCipher(ECCommutativeCipher::SHA256);
  ASSERT_NE(a, nullptr);
  // A 33-byte input whose first byte is neither compressed prefix (02 or 03) fails in decoding,
  // before any point validation.
  const absl::Status status = a->Decrypt(std::string(33, '\x05')).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  const std::string prefix = "ECGroup::CreateECPoint(string) - Could not decode point.\n";
  EXPECT_TRUE(absl::StartsWith(status.message(), prefix)) << status;
  // The library's reason is appended after the fixed text, so the message is longer than the
  // prefix alone.
  EXPECT_GT(status.message().size(), prefix.size());
}

}  // namespace
}  // namespace blinders
