/*
 * Tests bucket-id computation against a reference hash, the record overload, and whether hash
 * types 1 and 2 agree. It also tests bin indices, and the lookup id, value key and value
 * decryption against fixed vectors made outside this code. The fixture supplies the Context that
 * hashing goes through.
 */
#include "privacy/private_membership/hashed_bucket_id.h"

#include <gtest/gtest.h>

#include <string>

#include "absl/strings/escaping.h"
#include "privacy/private_membership/blinders_crypto_utils.h"

namespace private_membership {
namespace blinders {
namespace {

// SHA-256 of the bucket-id prefix followed by "user@example.com", from an independent tool.
constexpr char kUserHash[] = "882c8c9c149d1d44c23c95edc3d0d1064d6d7c0b3d6f4c6aad14694f5f428c13";

class HashedBucketIdTest : public ::testing::Test {
 protected:
  ::blinders::Context context_;
};

TEST_F(HashedBucketIdTest, CutsTheIdHashToTheBitLength) {
  struct Case {
    int32_t bit_length;
    int32_t hash_type;
    absl::StatusOr<std::string> expected_hex;
  };
  // The cases trace the reference hash. For 3 bits, 0x88 (10001000) keeps 100 and gives 0x80. 16
  // bits give the first two bytes, 256 bits give the whole hash, and 257 overruns it. Length 0
  // accepts any hash type because it returns before hashing.
  const Case cases[] = {
      {0, 0, std::string()},
      {0, 9, std::string()},
      {1, 9, absl::InvalidArgumentError("Specified an invalid hash type.")},
      {-1, 1, absl::InvalidArgumentError("Hash prefix length must be non-negative.")},
      {3, 1, std::string("80")},
      {16, 1, std::string("882c")},
      {16, 2, std::string("882c")},
      {256, 1, std::string(kUserHash)},
      {257, 1, absl::InvalidArgumentError("Truncation bit length out of bounds.")},
  };
  for (const Case& c : cases) {
    absl::StatusOr<HashedBucketId> id =
        ComputeHashedBucketId("user@example.com", c.bit_length, c.hash_type, &context_);
    // Failures compare the whole status, message included.
    if (!c.expected_hex.ok()) {
      EXPECT_EQ(id.status(), c.expected_hex.status()) << c.bit_length << "/" << c.hash_type;
      continue;
    }
    ASSERT_TRUE(id.ok()) << id.status();
    EXPECT_EQ(*id,
              (HashedBucketId{absl::HexStringToBytes(*c.expected_hex), c.bit_length, c.hash_type}));
  }
}

TEST_F(HashedBucketIdTest, RecordFormHashesTheNonSensitivePart) {
  const BlindersId id{"public", "user@example.com", "sensitive"};
  const PrivateMembershipBlindersParameters parameters{12, 2, 0};
  absl::StatusOr<HashedBucketId> bucket = ComputeHashedBucketId(id, parameters, &context_);
  ASSERT_TRUE(bucket.ok());
  EXPECT_EQ(*bucket, (HashedBucketId{absl::HexStringToBytes("8820"), 12, 2}));
}

TEST_F(HashedBucketIdTest, HashTypesOneAndTwoAgree) {
  EXPECT_EQ(*HashNonSensitiveId(1, "x", &context_), *HashNonSensitiveId(2, "x", &context_));
  EXPECT_EQ(HashNonSensitiveId(0, "x", &context_).status(),
            absl::InvalidArgumentError("Specified an invalid hash type."));
}

TEST(BinIndexTest, NeedsAPowerOfTwo) {
  const std::string hash = absl::HexStringToBytes("f0f0");
  struct Case {
    int32_t bins;
    absl::StatusOr<std::string> expected;
  };
  // The bin index keeps the leading log2(bins) bits of the hash. With 8 bins, the index keeps 111
  // of 0xf0, which gives 0xe0. With 1024 bins it keeps ten bits, 0xf0 and then 11 from the second
  // byte, which gives 0xf0c0. 131072 bins need 17 bits of a 16-bit hash.
  const Case cases[] = {
      {1, std::string()},
      {2, std::string("\x80", 1)},
      {8, std::string("\xe0", 1)},
      {1024, absl::HexStringToBytes("f0c0")},
      {65536, hash},
      {131072, absl::InvalidArgumentError("Truncation bit length out of bounds.")},
      {0, absl::InvalidArgumentError("Number of bins must be greater than 0.")},
      {-4, absl::InvalidArgumentError("Number of bins must be greater than 0.")},
      {6, absl::InvalidArgumentError("Number of bins that is not a power of 2 isn't supported.")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeBinIndex(hash, c.bins), c.expected) << c.bins;
  }
}

// Keys and ciphertexts made with an independent tool: the value key is SHA-256 of the value-key
// prefix and "server-id"; schemes 1 and 3 carry the length-prefixed "member value" followed by
// "trailing", scheme 2 the bare value (IV 00..0f, GCM nonce 00..0b).
TEST(ValueDecryptionTest, DecryptsValuesUnderTheDerivedKey) {
  ::blinders::Context context;
  EXPECT_EQ(absl::BytesToHexString(ComputeLookupId("server-id", &context)),
            "48b0911503d2f76106768f86ec8450c53661d2d170618a6e159c511496ed5f95");
  // Both values come from the same server id yet differ, so the lookup id and the value key are
  // separate derivations.
  EXPECT_EQ(absl::BytesToHexString(*DeriveValueKey("server-id", &context)),
            "625a2aef9c248f76ab22ca939ffd2cd096bd9e27abf3840e2e9a384c78e3a0fe");
  struct Case {
    int32_t scheme;
    const char* ciphertext;
  };
  const Case cases[] = {
      {1, "7591c7a0ce4466bb6c37f88b0fd8d3d543bda3a481ff13fb"},
      {2, "000102030405060708090a0b0c0d0e0fa044424c0d4a507263d1d854"},
      {3,
       "000102030405060708090a0bb1099f0d13344a728973be6e84ac60e9abcc4f0adb83876ac0b18d8e46816a389b9"
       "f"
       "384387583272"},
  };
  // Every scheme must recover the same value under the key derived from "server-id". For schemes 1
  // and 3, the trailing bytes after the framed value are dropped.
  for (const Case& c : cases) {
    absl::StatusOr<std::string> value =
        DecryptValue("server-id", absl::HexStringToBytes(c.ciphertext), c.scheme, &context);
    ASSERT_TRUE(value.ok()) << c.scheme << ": " << value.status();
    EXPECT_EQ(*value, "member value") << c.scheme;
  }
  EXPECT_EQ(DecryptValue("server-id", "abc", 0, &context).status(),
            absl::InvalidArgumentError("Unsupported encryption scheme: 0"));
  // Under another id's key GCM refuses the value.
  EXPECT_EQ(DecryptValue("other-id", absl::HexStringToBytes(cases[2].ciphertext), 3, &context)
                .status()
                .code(),
            absl::StatusCode::kInternal);
}

}  // namespace
}  // namespace blinders
}  // namespace private_membership
