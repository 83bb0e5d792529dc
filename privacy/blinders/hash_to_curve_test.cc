// The test vectors of RFC 9380, appendices K.1, J.1.1, J.1.2 and J.2.1.
#include "privacy/blinders/hash_to_curve.h"

#include <gtest/gtest.h>
#include <openssl/digest.h>
#include <openssl/nid.h>

#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "privacy/blinders/context.h"

namespace blinders {
namespace hash_to_curve {
namespace {

// Long messages of the vectors: a short prefix followed by 128 'q' or 512 'a' characters, so kA512
// spans several SHA-256 input blocks.
const std::string kQ128 = "q128_" + std::string(128, 'q');
const std::string kA512 = "a512_" + std::string(512, 'a');

// Checks expand_message_xmd against the published outputs under one fixed tag. A length of 0x20 is
// a single SHA-256 block (ell = 1), and 0x80 takes four blocks (ell = 4).
TEST(ExpandMessageXmdTest, MatchesRfc9380Sha256Vectors) {
  const std::string dst = "QUUX-V01-CS02-with-expander-SHA256-128";
  struct Case {
    std::string msg;
    size_t len_in_bytes;
    const char* uniform_bytes;
  };
  // The longer expected outputs are split over adjacent string literals, which the compiler joins
  // into one hex string.
  const Case cases[] = {
      {"", 0x20, "68a985b87eb6b46952128911f2a4412bbc302a9d759667f87f7a21d803f07235"},
      {"abc", 0x20, "d8ccab23b5985ccea865c6c97b6e5b8350e794e603b4b97902f53a8a0d605615"},
      {"abcdef0123456789", 0x20,
       "eff31487c770a893cfb36f912fbfcbff40d5661771ca4b2cb4eafe524333f5c1"},
      {kQ128, 0x20, "b23a1d2b4d97b2ef7785562a7e8bac7eed54ed6e97e29aa51bfe3f12ddad1ff9"},
      {kA512, 0x20, "4623227bcc01293b8c130bf771da8c298dede7383243dc0993d2d94823958c4c"},
      {"", 0x80,
       "af84c27ccfd45d41914fdff5df25293e221afc53d8ad2ac06d5e3e29485dadbee0d121587713a3e0dd4d5e69e93"
       "e"
       "b7cd4f5df4cd103e188cf60cb02edc3edf18eda8576c412b18ffb658e3dd6ec849469b979d444cf7b26911a08e6"
       "3"
       "cf31f9dcc541708d3491184472c2c29bb749d4286b004ceb5ee6b9a7fa5b646c993f0ced"},
      {"abc", 0x80,
       "abba86a6129e366fc877aab32fc4ffc70120d8996c88aee2fe4b32d6c7b6437a647e6c3163d40b76a73cf6a5674"
       "e"
       "f1d890f95b664ee0afa5359a5c4e07985635bbecbac65d747d3d2da7ec2b8221b17b0ca9dc8a1ac1c07ea6a1e60"
       "5"
       "83e2cb00058e77b7b72a298425cd1b941ad4ec65e8afc50303a22c0f99b0509b4c895f40"},
  };
  // The outputs are compared as lowercase hex, so a mismatch prints readably. At most the first 16
  // characters of the message are shown, to tell the cases apart.
  for (const Case& c : cases) {
    absl::StatusOr<std::string> uniform =
        ExpandMessageXmd(EVP_sha256(), c.msg, dst, c.len_in_bytes);
    ASSERT_TRUE(uniform.ok()) << uniform.status();
    EXPECT_EQ(absl::BytesToHexString(*uniform), c.uniform_bytes)
        << c.msg.substr(0, 16) << " " << c.len_in_bytes;
  }
}

// 255 is the longest tag whose length fits in the single length byte appended to the tag, so 256
// bytes is refused and 255 bytes passes.
TEST(ExpandMessageXmdTest, RefusesOversizedTagsAndOutputs) {
  EXPECT_EQ(ExpandMessageXmd(EVP_sha256(), "m", std::string(256, 'd'), 32).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(ExpandMessageXmd(EVP_sha256(), "m", std::string(255, 'd'), 32).ok());
  // 256 blocks of 32 bytes is one block more than the length byte can count.
  EXPECT_EQ(ExpandMessageXmd(EVP_sha256(), "m", "d", 255 * 32 + 1).status().code(),
            absl::StatusCode::kInvalidArgument);
  // 255 * 32 = 8160 bytes is exactly 255 SHA-256 blocks, the largest count the block index byte
  // can number.
  EXPECT_EQ(ExpandMessageXmd(EVP_sha256(), "m", "d", 255 * 32)->size(), 255u * 32);
}

// One published vector: the message and the expected affine x and y in hex.
struct Vector {
  std::string msg;
  const char* x;
  const char* y;
};

class HashToCurveVectorsTest : public ::testing::Test {
 protected:
  struct GroupDeleter {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
  };
  struct PointDeleter {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
  };

  // Hashes every vector's message and compares the affine coordinates of the result.
  void CheckVectors(int curve_id, const std::string& dst, bool random_oracle,
                    const std::vector<Vector>& vectors) {
    // A fresh group is made for each call. An ASSERT failing inside this void helper only returns
    // from the helper, and the calling test is still marked failed.
    std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(curve_id));
    ASSERT_NE(group, nullptr);
    for (const Vector& v : vectors) {
      // Each vector gets its own output point, so nothing written for one vector can carry into
      // the next check.
      std::unique_ptr<EC_POINT, PointDeleter> point(EC_POINT_new(group.get()));
      ASSERT_TRUE(
          HashToCurveSswu(group.get(), context_.GetBnCtx(), v.msg, dst, random_oracle, point.get())
              .ok());
      // The coordinates are compared as BigNums, so leading zero digits in the expected hex make
      // no difference.
      BigNum::BignumPtr x(BN_new()), y(BN_new());
      ASSERT_EQ(1, EC_POINT_get_affine_coordinates_GFp(group.get(), point.get(), x.get(), y.get(),
                                                       context_.GetBnCtx()));
      EXPECT_EQ(context_.CreateBigNum(std::move(x)), Hex(v.x)) << v.msg.substr(0, 16);
      EXPECT_EQ(context_.CreateBigNum(std::move(y)), Hex(v.y)) << v.msg.substr(0, 16);
    }
  }

  // Parses hex text into bytes and reads them as a BigNum in the test's context.
  BigNum Hex(absl::string_view hex) { return context_.CreateBigNum(absl::HexStringToBytes(hex)); }

  Context context_;
};

// The random-oracle suite on P-256: two field elements per message, each mapped to a point, and
// the two points added.
TEST_F(HashToCurveVectorsTest, P256RandomOracleSuite) {
  CheckVectors(
      NID_X9_62_prime256v1, "QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_RO_", true,
      {
          {"", "2c15230b26dbc6fc9a37051158c95b79656e17a1a920b11394ca91c44247d3e4",
           "8a7a74985cc5c776cdfe4b1f19884970453912e9d31528c060be9ab5c43e8415"},
          {"abc", "0bb8b87485551aa43ed54f009230450b492fead5f1cc91658775dac4a3388a0f",
           "5c41b3d0731a27a7b14bc0bf0ccded2d8751f83493404c84a88e71ffd424212e"},
          {"abcdef0123456789", "65038ac8f2b1def042a5df0b33b1f4eca6bff7cb0f9c6c1526811864e544ed80",
           "cad44d40a656e7aff4002a8de287abc8ae0482b5ae825822bb870d6df9b56ca3"},
          {kQ128, "4be61ee205094282ba8a2042bcb48d88dfbb609301c49aa8b078533dc65a0b5d",
           "98f8df449a072c4721d241a3b1236d3caccba603f916ca680f4539d2bfb3c29e"},
          {kA512, "457ae2981f70ca85d8e24c308b14db22f3e3862c5ea0f652ca38b5e49cd64bc5",
           "ecb9f0eadc9aeed232dabc53235368c1394c78de05dd96893eefa62b0f4757dc"},
      });
}

// Checks hash_to_field alone. Under the same tag and a count of 2, these are the elements
// HashToCurve maps for the same messages in the random-oracle test.
TEST_F(HashToCurveVectorsTest, P256FieldElements) {
  std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const std::string dst = "QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_RO_";
  struct Case {
    const char* msg;
    const char* u0;
    const char* u1;
  };
  const Case cases[] = {
      {"", "ad5342c66a6dd0ff080df1da0ea1c04b96e0330dd89406465eeba11582515009",
       "8c0f1d43204bd6f6ea70ae8013070a1518b43873bcd850aafa0a9e220e2eea5a"},
      {"abc", "afe47f2ea2b10465cc26ac403194dfb68b7f5ee865cda61e9f3e07a537220af1",
       "379a27833b0bfe6f7bdca08e1e83c760bf9a338ab335542704edcd69ce9e46e0"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::vector<BigNum>> u =
        HashToField(group.get(), context_.GetBnCtx(), c.msg, dst, 2);
    ASSERT_TRUE(u.ok()) << u.status();
    ASSERT_EQ(u->size(), 2u);
    EXPECT_EQ((*u)[0], Hex(c.u0)) << c.msg;
    EXPECT_EQ((*u)[1], Hex(c.u1)) << c.msg;
  }
}

// The nonuniform suite maps a single field element: the simplified SWU map alone.
TEST_F(HashToCurveVectorsTest, P256MapAlone) {
  // The nonuniform tag differs from the random-oracle tag, so these points are unrelated to the
  // random-oracle vectors even for the same messages.
  CheckVectors(
      NID_X9_62_prime256v1, "QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_NU_", false,
      {
          {"", "f871caad25ea3b59c16cf87c1894902f7e7b2c822c3d3f73596c5ace8ddd14d1",
           "87b9ae23335bee057b99bac1e68588b18b5691af476234b8971bc4f011ddc99b"},
          {"abc", "fc3f5d734e8dce41ddac49f47dd2b8a57257522a865c124ed02b92b5237befa4",
           "fe4d197ecf5a62645b9690599e1d80e82c500b22ac705a0b421fac7b47157866"},
          {"abcdef0123456789", "f164c6674a02207e414c257ce759d35eddc7f55be6d7f415e2cc177e5d8faa84",
           "3aa274881d30db70485368c0467e97da0e73c18c1d00f34775d012b6fcee7f97"},
          {kQ128, "324532006312be4f162614076460315f7a54a6f85544da773dc659aca0311853",
           "8d8197374bcd52de2acfefc8a54fe2c8d8bebd2a39f16be9b710e4b1af6ef883"},
          {kA512, "5c4bad52f81f39c8e8de1260e9a06d72b8b00a0829a8ea004a610b0691bea5d9",
           "c801e7c0782af1f74f24fc385a8555da0582032a3ce038de637ccdcb16f7ef7b"},
      });
}

// P-384 runs the same path with SHA-384 and 72-byte field elements.
TEST_F(HashToCurveVectorsTest, P384RandomOracleSuite) {
  CheckVectors(NID_secp384r1, "QUUX-V01-CS02-with-P384_XMD:SHA-384_SSWU_RO_", true,
               {
                   {"",
                    "eb9fe1b4f4e14e7140803c1d99d0a93cd823d2b024040f9c067a8eca1f5a2eeac9ad604973527a"
                    "356f3fa3aeff0e4d83",
                    "0c21708cff382b7f4643c07b105c2eaec2cead93a917d825601e63c8f21f6abd9abc22c93c2bed"
                    "6f235954b25048bb1a"},
                   {"abc",
                    "e02fc1a5f44a7519419dd314e29863f30df55a514da2d655775a81d413003c4d4e7fd59af0826d"
                    "faad4200ac6f60abe1",
                    "01f638d04d98677d65bef99aef1a12a70a4cbb9270ec55248c04530d8bc1f8f90f8a6a859a7c1f"
                    "1ddccedf8f96d675f6"},
                   {"abcdef0123456789",
                    "bdecc1c1d870624965f19505be50459d363c71a699a496ab672f9a5d6b78676400926fbceee6fc"
                    "d1780fe86e62b2aa89",
                    "57cf1f99b5ee00f3c201139b3bfe4dd30a653193778d89a0accc5e0f47e46e4e4b85a0595da29c"
                    "9494c1814acafe183c"},
                   {kQ128,
                    "03c3a9f401b78c6c36a52f07eeee0ec1289f178adf78448f43a3850e0456f5dd7f7633dd31676d"
                    "990eda32882ab486c0",
                    "cc183d0d7bdfd0a3af05f50e16a3f2de4abbc523215bf57c848d5ea662482b8c1f43dc453a93b9"
                    "4a8026db58f3f5d878"},
                   {kA512,
                    "7b18d210b1f090ac701f65f606f6ca18fb8d081e3bc6cbd937c5604325f1cdea4c15c10a54ef30"
                    "3aabf2ea58bd9947a4",
                    "ea857285a33abb516732915c353c75c576bf82ccc96adb63c094dde580021eddeafd91f8c0bfee"
                    "6f636528f3d0c47fd2"},
               });
}

// secp224r1 has no suite. The status is checked in full, code and text, and IsSupportedCurve must
// agree for all three curves.
TEST_F(HashToCurveVectorsTest, RefusesCurvesWithoutASuite) {
  std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_secp224r1));
  // The point is never written, because SswuMap::Create fails before any mapping.
  std::unique_ptr<EC_POINT, PointDeleter> point(EC_POINT_new(group.get()));
  const absl::Status status =
      HashToCurveSswu(group.get(), context_.GetBnCtx(), "abc", "dst", true, point.get());
  EXPECT_EQ(status, absl::InvalidArgumentError("Curve does not support HashToCurveSswuRo."));
  EXPECT_FALSE(IsSupportedCurve(NID_secp224r1));
  EXPECT_TRUE(IsSupportedCurve(NID_X9_62_prime256v1));
  EXPECT_TRUE(IsSupportedCurve(NID_secp384r1));
}

}  // namespace
}  // namespace hash_to_curve
}  // namespace blinders
