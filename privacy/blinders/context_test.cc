/*
 * Tests Context with one fixture instance. The digests are compared with fixed hex vectors, and
 * the random oracle with precomputed outputs for two bounds and every hash type. The random draws
 * are checked for range and coprimality, the constants for their values, and the death tests for
 * the stop messages of broken preconditions. N and Hex build numbers bound to the fixture's
 * scratch space.
 */
#include "privacy/blinders/context.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "absl/strings/escaping.h"

namespace blinders {
namespace {

class ContextTest : public ::testing::Test {
 protected:
  BigNum N(uint64_t value) { return context_.CreateBigNum(value); }
  BigNum Hex(absl::string_view hex) { return context_.CreateBigNum(absl::HexStringToBytes(hex)); }

  Context context_;
};

constexpr char kMessage448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr char kMessage896[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
    "qrsmnopqrstnopqrstu";

// FIPS 180-4 examples.
TEST_F(ContextTest, DigestsMatchPublishedValues) {
  struct Case {
    // A member-function pointer lets one table cover all three digests, and it is called as
    // (context_.*c.hash).
    std::string (Context::*hash)(absl::string_view);
    const char* message;
    const char* digest;
  };
  const Case cases[] = {
      {&Context::HashSha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {&Context::HashSha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {&Context::HashSha256, kMessage448,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {&Context::HashSha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "8"
       "25a7"},
      {&Context::HashSha384, kMessage896,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa917"
       "4"
       "6039"},
      {&Context::HashSha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "e"
       "ebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {&Context::HashSha512, kMessage896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b"
       "5"
       "433ac7d329eeb6dd26545e96e55b874be909"},
  };
  for (const Case& c : cases) {
    // Comparing hex text shows the differing digest in a failure message.
    EXPECT_EQ(absl::BytesToHexString((context_.*c.hash)(c.message)), c.digest) << c.message;
  }
}

// Expected values from an independent implementation of the counter-prefixed construction.
TEST_F(ContextTest, RandomOracleConcatenatesCounterPrefixedDigests) {
  // The p256 bound has 256 bits, so with SHA-256 two digests are concatenated and nothing is
  // shifted off before the reduction.
  const BigNum p256 = Hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // 2^256 + 1: 257 bits, so three SHA-256 digests shifted right by 255 bits.
  const BigNum max257 = N(1).LShift(256).Add(N(1));
  struct Case {
    const BigNum* max;
    int hash_type;
    const char* expected;
  };
  const Case cases[] = {
      {&p256, 0, "61dc9806bb945ee04391b42cb8b4787bab19891d5a7b8ab187ac900028a8d0d7"},
      {&p256, 7, "61dc9806bb945ee04391b42cb8b4787bab19891d5a7b8ab187ac900028a8d0d7"},
      {&p256, 1, "927a9a96bbae0b02b93c9a0f2fe012dab690172e478638301cf36b6f8b29a8cf"},
      {&p256, 2, "0851f6e43b3562cba2a1027c26dab054468dbf89882f901e7626fc485f0f7a0d"},
      {&max257, 0, "e50482240258206774faaa00aad98bfb0f86aadd516d5f34935458c7cf79aecc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(context_.RandomOracle("abc", *c.max, c.hash_type), Hex(c.expected)) << c.hash_type;
  }
  // The named wrappers must pass hash types 0, 1 and 2 to RandomOracle.
  EXPECT_EQ(context_.RandomOracleSha256("abc", p256), context_.RandomOracle("abc", p256, 0));
  EXPECT_EQ(context_.RandomOracleSha384("abc", p256), context_.RandomOracle("abc", p256, 1));
  EXPECT_EQ(context_.RandomOracleSha512("abc", p256), context_.RandomOracle("abc", p256, 2));
}

TEST_F(ContextTest, RandomDrawsStayInRange) {
  // Twenty rounds repeat each draw, since a single draw could land in range by chance.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(context_.RandomBetween(N(1), N(2)), N(1));
    const BigNum r = context_.RandomLessThan(N(10));
    EXPECT_TRUE(r.IsNonNegative() && r < N(10));
    const BigNum coprime = context_.RandomCoprimeLessThan(N(12));
    // The coprime draws for 12 can only be 1, 5, 7 or 11.
    EXPECT_TRUE(coprime.Gcd(N(12)).IsOne());
  }
  // For m = 1, the only candidate is 0, and gcd(0, 1) = 1, so it is accepted.
  EXPECT_EQ(context_.RandomCoprimeLessThan(N(1)), N(0));
  EXPECT_EQ(context_.RandomBytes(0), "");
  EXPECT_EQ(context_.RandomBytes(32).size(), 32u);
  // Two independent 32-byte draws collide with probability 2^-256.
  EXPECT_NE(context_.RandomBytes(32), context_.RandomBytes(32));
}

TEST_F(ContextTest, ConstantsAreBoundToTheContext) {
  EXPECT_EQ(context_.Zero(), N(0));
  EXPECT_EQ(context_.One(), N(1));
  EXPECT_EQ(context_.Two(), N(2));
  EXPECT_EQ(context_.Three(), N(3));
  EXPECT_NE(context_.GetBnCtx(), nullptr);
}

using ContextDeathTest = ContextTest;

TEST_F(ContextDeathTest, BrokenPreconditionsStopTheProcess) {
  EXPECT_DEATH(context_.RandomBytes(-1),
               "Check failed: num_bytes >= 0 \\(-1 vs. 0\\) num_bytes must be nonnegative, "
               "provided value was -1.");
  EXPECT_DEATH(context_.RandomBetween(N(2), N(1)), "Check failed: start < end");
  // A 129537-bit maximum needs 129793 bits, 508 SHA-256 digests: 130048 bits, the limit.
  const BigNum huge = N(1).LShift(129536);
  EXPECT_DEATH(context_.RandomOracle("x", huge, 0),
               "Check failed: iter_count \\* hash_output_length < 130048 \\(130048 vs. 130048\\) "
               "The domain bit length must not be greater than 130048. Desired bit length: "
               "129793");
}

}  // namespace
}  // namespace blinders
