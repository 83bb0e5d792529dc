/*
 * Tests ECGroup mainly on P-256, whose fixture group is rebuilt for each test around one shared
 * Context. It checks the group's parameters, the range of private keys and try-and-rehash hashing
 * against independently computed points, including on P-224 for the general square-root path. It
 * also checks the attempt limit using a context whose oracle never succeeds, and compressed and
 * uncompressed decoding. Further tests cover the refusal of malformed points and bad coordinates,
 * the point at infinity, point arithmetic and the RFC 9380 hashing vector.
 */
#include "privacy/blinders/ec_group.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/nid.h>

#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "privacy/blinders/context.h"

namespace blinders {
namespace {

// The P-256 domain parameters (SEC 2, FIPS 186-4 D.1.2.3).
constexpr char kP256P[] = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
constexpr char kP256A[] = "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc";
constexpr char kP256B[] = "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b";
constexpr char kP256Order[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// context_ is declared before group_, so group_ is destroyed first and the context outlives it, as
// the group requires. group_ sits behind a pointer because ECGroup has no default constructor and
// can only be built in SetUp.
class ECGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<ECGroup> group = ECGroup::CreateGroup(NID_X9_62_prime256v1, &context_);
    ASSERT_TRUE(group.ok()) << group.status();
    group_ = std::make_unique<ECGroup>(*std::move(group));
  }

  BigNum Hex(absl::string_view hex) { return context_.CreateBigNum(absl::HexStringToBytes(hex)); }

  // The compressed encoding: prefix 02 for an even y or 03 for an odd y, followed by the x bytes.
  std::string Compressed(const char* x_hex, bool odd) {
    return absl::StrCat(std::string(1, odd ? '\x03' : '\x02'), absl::HexStringToBytes(x_hex));
  }

  // The uncompressed encoding 04 || x || y.
  std::string Uncompressed(const ECPoint& point) {
    uint8_t buffer[65];
    // EC_POINT_point2oct returns 0 on failure, so a point that cannot be encoded yields an empty
    // string.
    const size_t length = EC_POINT_point2oct(group_->GetECGroup(), point.GetConstPointPtr(),
                                             POINT_CONVERSION_UNCOMPRESSED, buffer, sizeof(buffer),
                                             context_.GetBnCtx());
    return std::string(reinterpret_cast<const char*>(buffer), length);
  }

  Context context_;
  std::unique_ptr<ECGroup> group_;
};

// P-256's cofactor is one, so every point on it has the group order. A later test relies on this.
TEST_F(ECGroupTest, CreatesP256WithItsParameters) {
  EXPECT_EQ(group_->GetOrder(), Hex(kP256Order));
  EXPECT_TRUE(group_->GetCofactor().IsOne());
  EXPECT_EQ(group_->GetP(), Hex(kP256P));
  EXPECT_EQ(group_->GetA(), Hex(kP256A));
  EXPECT_EQ(group_->GetB(), Hex(kP256B));
  EXPECT_EQ(group_->GetCurveId(), 415);
}

// Curve id 0 is refused when the library group is created, the first step, so the status is
// INTERNAL.
TEST_F(ECGroupTest, UnknownCurveIsRefused) {
  absl::StatusOr<ECGroup> group = ECGroup::CreateGroup(0, &context_);
  EXPECT_EQ(group.status().code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(absl::StartsWith(group.status().message(),
                               "ECGroup::CreateGroup() - Could not create group. "))
      << group.status();
  // The library's reason follows the fixed text.
  EXPECT_GT(group.status().message().size(),
            std::string("ECGroup::CreateGroup() - Could not create group. ").size());
}

// Sixteen draws check both bounds: no key is zero or below, and none reaches the order.
TEST_F(ECGroupTest, PrivateKeysLieBetweenOneAndTheOrder) {
  for (int i = 0; i < 16; ++i) {
    const BigNum key = group_->GeneratePrivateKey();
    EXPECT_TRUE(key >= context_.One() && key < group_->GetOrder());
  }
}

// Expected points from an independent implementation of the random oracle and try-and-rehash
// ("abc" under SHA-256 needs five candidates on P-256; on P-224, whose prime is 1 mod 4, two).
TEST_F(ECGroupTest, TryAndRehashGivesTheEvenRootPoint) {
  struct Case {
    const char* m;
    // A pointer to a member function lets one loop run all three digests through the same checks.
    absl::StatusOr<ECPoint> (ECGroup::*hash)(absl::string_view) const;
    const char* x;
    const char* y;
  };
  const Case cases[] = {
      {"", &ECGroup::GetPointByHashingToCurveSha256,
       "6b51b9d722460e1f8073e65a824ebe2282f2d7d945491f150c1c04e6e553bb23",
       "a59c7852c395ab1411948ea4c733dfeaac8157f3a4ab509d42922f7f7dc0bdc0"},
      {"abc", &ECGroup::GetPointByHashingToCurveSha256,
       "4a7bcb50c5b44beff90f58600a36aab7c4f606587ed715496be543139bf899a5",
       "dd27a5c563d74146ceda25976f2964630819f7620601b3de17aebac72dbc3e6e"},
      {"abc", &ECGroup::GetPointByHashingToCurveSha384,
       "927a9a96bbae0b02b93c9a0f2fe012dab690172e478638301cf36b6f8b29a8cf",
       "45c22b4d64952faa8c059fe9cb186f71dc482d2ca4ce15d5ef20b5bbd00833a2"},
      {"abc", &ECGroup::GetPointByHashingToCurveSha512,
       "185ab11551436ea9b769e0127710d48a3ee4f900df29649bad5406643d0bce27",
       "ed77148d1913507361fbcb88cc9877ec092bb0f8a23e02d5eaa898c3c9de4b6e"},
  };
  for (const Case& c : cases) {
    // The result is compared with the expected point, which CreateECPoint also checks lies on the
    // curve.
    absl::StatusOr<ECPoint> point = ((*group_).*c.hash)(c.m);
    ASSERT_TRUE(point.ok()) << point.status();
    absl::StatusOr<ECPoint> expected = group_->CreateECPoint(Hex(c.x), Hex(c.y));
    ASSERT_TRUE(expected.ok());
    EXPECT_TRUE(point->CompareTo(*expected)) << c.m;
    // Compressed form of an even y starts with 02.
    EXPECT_EQ(*point->ToBytes(), Compressed(c.x, false));
  }

  // Because P-224's prime is 1 mod 4, this case goes through the Euler-criterion and ModSqrt path
  // rather than the (p + 1) / 4 exponent.
  absl::StatusOr<ECGroup> p224 = ECGroup::CreateGroup(NID_secp224r1, &context_);
  ASSERT_TRUE(p224.ok());
  absl::StatusOr<ECPoint> point = p224->GetPointByHashingToCurveSha256("abc");
  ASSERT_TRUE(point.ok()) << point.status();
  absl::StatusOr<ECPoint> expected =
      p224->CreateECPoint(Hex("582fb7a81ad7c1a020b3bea420696388969a031946aa7d681cfbbcac"),
                          Hex("9fdbad7252b07775caead707110b5715b2e0c10bde5516becdf05ea0"));
  ASSERT_TRUE(expected.ok());
  EXPECT_TRUE(point->CompareTo(*expected));
}

// A context whose random oracle only ever names x = 1, which has no point on P-256.
class StuckOracleContext : public Context {
 public:
  // Each call is counted, and x = 1 is returned every time, so every candidate fails and the loop
  // runs to its limit.
  BigNum RandomOracle(absl::string_view, const BigNum&, int) override {
    ++calls;
    return CreateBigNum(uint64_t{1});
  }
  int calls = 0;
};

// The group is built around the stub context, so hashing draws from the stub's oracle instead of
// the real one.
TEST(ECGroupStandaloneTest, TryAndRehashGivesUpAfterItsAttemptLimit) {
  StuckOracleContext context;
  absl::StatusOr<ECGroup> group = ECGroup::CreateGroup(NID_X9_62_prime256v1, &context);
  ASSERT_TRUE(group.ok());
  absl::StatusOr<ECPoint> point = group->GetPointByHashingToCurveSha256("m");
  EXPECT_EQ(point.status(), absl::InternalError("Could not hash x to the curve."));
  // The first draw and one rehash after each failed candidate.
  EXPECT_EQ(context.calls, ECGroup::kMaxHashToCurveAttempts + 1);
}

// The hashed point is encoded in compressed form and then decoded from both the compressed and the
// uncompressed encodings.
TEST_F(ECGroupTest, DecodesWhatItEncodes) {
  absl::StatusOr<ECPoint> point = group_->GetPointByHashingToCurveSha256("round trip");
  ASSERT_TRUE(point.ok());
  absl::StatusOr<std::string> bytes = point->ToBytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 33u);
  absl::StatusOr<ECPoint> decoded = group_->CreateECPoint(*bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.status();
  EXPECT_TRUE(decoded->CompareTo(*point));
  absl::StatusOr<ECPoint> from_uncompressed = group_->CreateECPoint(Uncompressed(*point));
  ASSERT_TRUE(from_uncompressed.ok()) << from_uncompressed.status();
  EXPECT_TRUE(from_uncompressed->CompareTo(*point));
}

TEST_F(ECGroupTest, RefusesMalformedPoints) {
  absl::StatusOr<ECPoint> valid = group_->GetPointByHashingToCurveSha256("valid");
  ASSERT_TRUE(valid.ok());
  const std::string compressed = *valid->ToBytes();
  std::string off_curve = Uncompressed(*valid);
  // Flipping y's lowest bit changes y but keeps it below p, so the point leaves the curve while
  // its encoding stays well formed.
  off_curve.back() ^= 1;
  std::string bad_prefix = compressed;
  bad_prefix[0] = '\x05';

  const std::string decode_failure = "ECGroup::CreateECPoint(string) - Could not decode point.\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"bad prefix", bad_prefix, decode_failure},
      {"x equal to p", Compressed(kP256P, false), decode_failure},
      {"x above p",
       Compressed("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true),
       decode_failure},
      // x = 1 has no point on P-256.
      {"x without a point",
       Compressed("0000000000000000000000000000000000000000000000000000000000000001", false),
       decode_failure},
      {"off the curve", off_curve, decode_failure},
      {"empty", "", decode_failure},
      {"truncated", compressed.substr(0, 32), decode_failure},
      {"too long", compressed + "x", decode_failure},
      // The library refuses the encoding of the point at infinity itself; the check after
      // decoding would refuse it otherwise.
      {"identity", std::string(1, '\0'), "ECGroup::CreateECPoint(string) - "},
  };
  // Every case except the identity must fail in the library's decoding, since they share the
  // decode-failure prefix. A refusal that came only from the validity check would not match that
  // prefix.
  for (const Case& c : cases) {
    absl::StatusOr<ECPoint> point = group_->CreateECPoint(c.bytes);
    EXPECT_EQ(point.status().code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_TRUE(absl::StartsWith(point.status().message(), c.message_prefix))
        << c.name << ": " << point.status();
  }
}

TEST_F(ECGroupTest, CoordinatesOffTheCurveAreRefusedWithAStatus) {
  // x = 1 and y = 2 do not satisfy the curve equation, so the library refuses them.
  absl::StatusOr<ECPoint> point = group_->CreateECPoint(context_.One(), context_.Two());
  EXPECT_EQ(point.status(),
            absl::InvalidArgumentError("ECGroup::CreateECPoint(x,y) - The point is not valid."));
  // The refusal leaves no stale library error behind.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(ECGroupTest, PointAtInfinityHasNoEncoding) {
  absl::StatusOr<ECPoint> infinity = group_->GetPointAtInfinity();
  ASSERT_TRUE(infinity.ok());
  EXPECT_TRUE(infinity->IsPointAtInfinity());
  absl::StatusOr<std::string> bytes = infinity->ToBytes();
  EXPECT_EQ(bytes.status().code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(absl::StartsWith(bytes.status().message(), "EC_POINT_point2oct failed:"));

  // Multiplying any P-256 point by the group order gives the point at infinity, so arithmetic can
  // produce a point that cannot be encoded.
  absl::StatusOr<ECPoint> point = group_->GetPointByHashingToCurveSha256("order");
  ASSERT_TRUE(point.ok());
  absl::StatusOr<ECPoint> times_order = point->Mul(group_->GetOrder());
  ASSERT_TRUE(times_order.ok());
  EXPECT_TRUE(times_order->IsPointAtInfinity());
  EXPECT_FALSE(times_order->ToBytes().ok());
}

// P + P must equal 2P, and doubling must actually move the point away from P.
TEST_F(ECGroupTest, MultiplicationAgreesWithAddition) {
  absl::StatusOr<ECPoint> point = group_->GetPointByHashingToCurveSha256("add");
  ASSERT_TRUE(point.ok());
  absl::StatusOr<ECPoint> doubled = point->Add(*point);
  absl::StatusOr<ECPoint> times_two = point->Mul(context_.Two());
  ASSERT_TRUE(doubled.ok() && times_two.ok());
  EXPECT_TRUE(doubled->CompareTo(*times_two));
  EXPECT_FALSE(doubled->CompareTo(*point));
}

TEST_F(ECGroupTest, SswuHashingMatchesTheRfcSuiteAndNeedsASupportedCurve) {
  // RFC 9380 J.1.1, msg "abc".
  absl::StatusOr<ECPoint> point =
      group_->HashToCurveSswuRo("abc", "QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_RO_");
  ASSERT_TRUE(point.ok()) << point.status();
  absl::StatusOr<ECPoint> expected = group_->CreateECPoint(
      Hex("0bb8b87485551aa43ed54f009230450b492fead5f1cc91658775dac4a3388a0f"),
      Hex("5c41b3d0731a27a7b14bc0bf0ccded2d8751f83493404c84a88e71ffd424212e"));
  ASSERT_TRUE(expected.ok());
  EXPECT_TRUE(point->CompareTo(*expected));

  // Creating the P-224 group succeeds; only SSWU hashing on it is refused, with INVALID_ARGUMENT.
  absl::StatusOr<ECGroup> p224 = ECGroup::CreateGroup(NID_secp224r1, &context_);
  ASSERT_TRUE(p224.ok());
  EXPECT_EQ(p224->HashToCurveSswuRo("abc", "dst").status(),
            absl::InvalidArgumentError("Curve does not support HashToCurveSswuRo."));
}

}  // namespace
}  // namespace blinders
