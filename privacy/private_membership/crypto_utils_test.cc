/*
 * Checks the byte-level helpers that the membership client decrypts with: hash truncation to a bit
 * length, padding with '0' characters, reading a four-byte little-endian length prefix, picking a
 * cipher by scheme number, and unpacking that depends on the scheme after decryption. Each test
 * walks a table of inputs and compares either the result or the exact status, so a changed error
 * message fails here.
 */
#include "privacy/private_membership/crypto_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "absl/strings/escaping.h"

namespace private_membership {
namespace {

std::string HexBytes(absl::string_view hex) { return absl::HexStringToBytes(hex); }

TEST(TruncateHashTest, KeepsTheLeadingBits) {
  const std::string hash = HexBytes("abcdef12");
  struct Case {
    int bit_length;
    const char* expected_hex;
  };
  // Bits past the length are cleared in the last kept byte. For 13 bits, 0xab stays and the top
  // five bits 11001 of 0xcd give 0xc8. For 3 bits, 101 of 0xab gives 0xa0.
  const Case cases[] = {
      {0, ""}, {3, "a0"}, {8, "ab"}, {12, "abc0"}, {13, "abc8"}, {31, "abcdef12"}, {32, "abcdef12"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> truncated = TruncateHash(hash, c.bit_length);
    ASSERT_TRUE(truncated.ok()) << c.bit_length;
    EXPECT_EQ(absl::BytesToHexString(*truncated), c.expected_hex) << c.bit_length;
  }
  // The four-byte hash has 32 bits, so 33 is one past the end and -1 is below zero; both are
  // refused.
  for (int bit_length : {-1, 33}) {
    EXPECT_EQ(TruncateHash(hash, bit_length).status(),
              absl::InvalidArgumentError("Truncation bit length out of bounds."))
        << bit_length;
  }
}

TEST(PadOrTruncateTest, PadsWithZeroCharacters) {
  EXPECT_EQ(PadOrTruncate("abcdef", 4), "abcd");
  // Padding appends the character '0', not a zero byte, so "ab" widened to 5 becomes "ab000".
  EXPECT_EQ(PadOrTruncate("ab", 5), "ab000");
  EXPECT_EQ(PadOrTruncate("", 0), "");
}

TEST(DeserializeLengthPrefixedBytesTest, ReadsTheLittleEndianLength) {
  struct Case {
    std::string bytes;
    absl::StatusOr<std::string> expected;
  };
  // Each input is a four-byte little-endian length followed by the payload. Bytes past the payload
  // are dropped, so "abc" under length 2 gives "ab". The last case reads 0x01 0x01 as 1 + 256 =
  // 257.
  const Case cases[] = {
      {std::string("\0\0\0\0", 4), std::string()},
      {std::string("\x02\0\0\0abc", 7), std::string("ab")},
      {std::string("\x03\0\0\0ab", 6), absl::InvalidArgumentError("Incorrect bytes length.")},
      {std::string("\0\0\0", 3),
       absl::InvalidArgumentError("Invalid bytes does not encode length.")},
      {"", absl::InvalidArgumentError("Invalid bytes does not encode length.")},
      // A length near 2^32 must not wrap around when four is added.
      {std::string("\xfe\xff\xff\xff"
                   "abc",
                   7),
       absl::InvalidArgumentError("Incorrect bytes length.")},
      {std::string("\x01\x01\0\0", 4) + std::string(257, 'v'), std::string(257, 'v')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeserializeLengthPrefixedBytes(c.bytes), c.expected)
        << absl::BytesToHexString(c.bytes);
  }
}

TEST(CreateCipherForSchemeTest, KnowsThreeSchemes) {
  const std::string key(32, 'k');
  for (int32_t scheme : {1, 2, 3}) {
    EXPECT_TRUE(CreateCipherForScheme(scheme, key).ok()) << scheme;
  }
  EXPECT_EQ(CreateCipherForScheme(7, key).status(),
            absl::InvalidArgumentError("Unsupported encryption scheme: 7"));
  EXPECT_EQ(CreateCipherForScheme(0, key).status(),
            absl::InvalidArgumentError("Unsupported encryption scheme: 0"));
  // Key-size errors of the ciphers pass through.
  EXPECT_EQ(CreateCipherForScheme(1, "short").status(),
            absl::InvalidArgumentError("Key size is invalid."));
}

TEST(DecryptWithSchemeTest, UnpacksLengthPrefixedValuesExceptForScheme2) {
  const std::string key(32, 'k');
  // A length of 5 followed by 17 bytes makes 21. Schemes 1 and 3 keep only the 5 bytes the prefix
  // names, while scheme 2 returns the whole decrypted buffer.
  const std::string framed = std::string("\x05\0\0\0value-and-padding", 21);
  for (int32_t scheme : {1, 3}) {
    std::unique_ptr<Cipher> cipher = *CreateCipherForScheme(scheme, key);
    EXPECT_EQ(*DecryptWithScheme(key, *cipher->Encrypt(framed), scheme), "value") << scheme;
  }
  std::unique_ptr<Cipher> cipher = *CreateCipherForScheme(2, key);
  EXPECT_EQ(*DecryptWithScheme(key, *cipher->Encrypt(framed), 2), framed);
  EXPECT_EQ(DecryptWithScheme(key, "", 3).status(),
            absl::InvalidArgumentError("Ciphertext is too short."));
}

}  // namespace
}  // namespace private_membership
