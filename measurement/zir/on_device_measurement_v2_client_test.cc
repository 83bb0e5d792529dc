// The on-device measurement client: its matching id and key, and how it picks one value per
// grouping key from what the membership server returns (over the test membership server).
#include "measurement/zir/on_device_measurement_v2_client.h"

#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/membership_peer.h"

namespace ads::conversion_tracking::app_conversion::odm {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::MembershipPeer;

// URL-safe Base64 with '_' and padding; RunMatch unescapes it to the raw id the server stores as
// the non-sensitive id.
constexpr char kMatchingId[] = "bWF0Y2gtaWQ_Pw==";  // "match-id??"
constexpr char kDate[] = "2024-05-01";
constexpr char kBundle[] = "com.example.app";

// Each int becomes one char, so only values from 0 to 255 come through as written.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// An encoded OdmResponseUnencryptedMetadata.
std::string Metadata(int first, int second, int third) {
  return Bytes({0x08, first, 0x10, second, 0x18, third});
}

// Pins the digest of fixed inputs, so any change to the separators, the order of the parts or the
// hash changes this hex string.
TEST(OnDeviceMeasurementV2ClientTest, MatchingKeyDigestKnownAnswer) {
  std::string digest = OnDeviceMeasurementV2Client::MatchingKeyDigest("match-id??", kDate, kBundle);
  EXPECT_EQ(absl::BytesToHexString(digest),
            "fee9f8f688e558aa69d9cc351958d9f4966c88d045f84e9590a249100285f5d1");
}

// Each row gives a matching id and a prefix length, and expects either a client or that exact
// error message. Note that the empty id is accepted.
TEST(OnDeviceMeasurementV2ClientTest, CreateDecodesTheMatchingId) {
  struct Row {
    const char* matching_id;
    int32_t prefix;
    const char* error;  // nullptr: created
  } rows[] = {
      {"bWF0Y2gtaWQ_Pw==", 10, nullptr},
      {"bWF0Y2gtaWQ_Pw", 10, nullptr},  // padding optional
      {"", 10, nullptr},
      {"bWF0Y2gtaWQ/Pw==", 10, "matching_id_unescape_error"},  // '/' is not URL-safe
      {"bWF0Y2gtaWQ+Pw", 10, "matching_id_unescape_error"},
      {"bWF0 Y2g", 10, "matching_id_unescape_error"},
      {"bWF0Y", 10, "matching_id_unescape_error"},  // no whole byte in the last group
      {"bWF0Y2g===", 10, "matching_id_unescape_error"},
      {"bWF0Y2gtaWQ_Pw==", -1, "hashed_non_sensitive_id_prefix_bit_length must be non-negative."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.matching_id);
    auto client = OnDeviceMeasurementV2Client::Create(row.matching_id, kDate, kBundle, row.prefix,
                                                      ZIRDecodeUnencryptedMetadata);
    if (row.error == nullptr) {
      EXPECT_TRUE(client.ok()) << client.status();
    } else {
      // The last row's text comes from the mini client's parameter check, which runs after the id
      // has decoded.
      EXPECT_EQ(client.status().message(), row.error);
    }
  }
  // A '+' fails with code INTERNAL even though the callback is null, so the id is checked before
  // the callback is ever used.
  EXPECT_EQ(OnDeviceMeasurementV2Client::Create("a+", kDate, kBundle, 1, nullptr).status().code(),
            absl::StatusCode::kInternal);
}

// The client's request answered by a server holding `members` (value, metadata, grouping key) for
// the client's own id.
struct Member {
  std::string value;
  std::optional<std::string> metadata;
  std::optional<std::string> key;
};

// Runs the whole cycle: it registers each member under the same id pair the client queries, plus
// one decoy under another id, then creates the request, has the peer answer it, and processes the
// response.
absl::StatusOr<ZIRMVs> RunMatch(const std::vector<Member>& members,
                                MetadataCallback callback = ZIRDecodeUnencryptedMetadata) {
  auto peer = MembershipPeer::start({}).value();
  std::string id;
  // The status is ignored because kMatchingId is a fixed, valid constant.
  absl::WebSafeBase64Unescape(kMatchingId, &id);
  const std::string digest = OnDeviceMeasurementV2Client::MatchingKeyDigest(id, kDate, kBundle);
  for (const Member& m : members) {
    peer->addMember({.non_sensitive_id = id, .sensitive_id = digest}, m.value, m.metadata, m.key);
  }
  // The decoy's metadata would outrank every row's value, so its absence from the output shows
  // that only values for the client's own id are kept.
  peer->addMember({.non_sensitive_id = "someone else", .sensitive_id = "x"}, "other",
                  Metadata(9, 0, 1), "k");
  auto client =
      OnDeviceMeasurementV2Client::Create(kMatchingId, kDate, kBundle, 0, std::move(callback));
  if (!client.ok()) return client.status();
  auto request = (*client)->CreateRequest(35);
  if (!request.ok()) return request.status();
  // The use case passes unchanged into the request.
  EXPECT_EQ(request->use_case, 35u);
  // The request and answer go through their serialized forms, as they would between device and
  // server.
  auto answer = peer->answerRequest(SerializePSMRequest(*request));
  if (!answer.ok()) return answer.status();
  auto response = DeserializePSMResponse(*answer);
  if (!response.ok()) return response.status();
  return (*client)->ProcessResponse(*response);
}

// Members are added in row order, and within one key a later value competes against the value
// already kept. In "third field 1 wins", big (9,0,0) is kept until flag (1,0,1) arrives: the
// third-field test comes before the first-field comparison, so flag replaces it.
TEST(OnDeviceMeasurementV2ClientTest, KeepsTheHighestRankedValuePerGroupingKey) {
  struct Row {
    const char* name;
    std::vector<Member> members;
    std::vector<std::string> mvs;
  } rows[] = {
      {"greater first field wins, in either order",
       {{"v5", Metadata(5, 0, 0), "k"}, {"v7", Metadata(7, 0, 0), "k"}},
       {"v7"}},
      {"greater first field wins, stored first",
       {{"v7", Metadata(7, 0, 0), "k"}, {"v5", Metadata(5, 0, 0), "k"}},
       {"v7"}},
      {"equal first: second 1 replaces stored 2",
       {{"two", Metadata(5, 2, 0), "k"}, {"one", Metadata(5, 1, 0), "k"}},
       {"one"}},
      {"equal first: stored 1 stays against 2",
       {{"one", Metadata(5, 1, 0), "k"}, {"two", Metadata(5, 2, 0), "k"}},
       {"one"}},
      {"third field 1 wins over a greater first",
       {{"big", Metadata(9, 0, 0), "k"}, {"flag", Metadata(1, 0, 1), "k"}},
       {"flag"}},
      {"keys apart keep one value each, in first-seen order",
       {{"b1", Metadata(1, 0, 0), "b"},
        {"a1", Metadata(1, 0, 0), "a"},
        {"b2", Metadata(2, 0, 0), "b"}},
       {"b2", "a1"}},
      {"undecodable metadata is skipped, a later value of the key kept",
       {{"bad", std::string("\x0a\x05", 2), "k"}, {"good", Metadata(1, 0, 0), "k"}},
       {"good"}},
      {"a value without grouping key ends the walk",
       {{"first", Metadata(1, 0, 0), "k"},
        {"keyless", Metadata(1, 0, 0), std::nullopt},
        {"after", Metadata(1, 0, 0), "z"}},
       {"first"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto mvs = RunMatch(row.members);
    ASSERT_TRUE(mvs.ok()) << mvs.status();
    EXPECT_EQ(*mvs, row.mvs);
  }
}

// Neither an empty match nor a null callback is an error; both give an empty list.
TEST(OnDeviceMeasurementV2ClientTest, NoValuesWithoutMatchOrCallback) {
  auto none = RunMatch({});
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_THAT(*none, IsEmpty());
  auto no_callback = RunMatch({{"v", Metadata(1, 0, 0), "k"}}, nullptr);
  ASSERT_TRUE(no_callback.ok());
  EXPECT_THAT(*no_callback, IsEmpty());
}

TEST(ZIRSerializationTest, MVsAndUnencryptedMetadata) {
  // A value that is empty or holds a single NUL byte is still written as its own entry.
  EXPECT_EQ(ODCMVsToProtoString({}), "");
  EXPECT_EQ(ODCMVsToProtoString({"ab", "", std::string(1, '\0')}),
            Bytes({0x0a, 0x02, 'a', 'b', 0x0a, 0x00, 0x0a, 0x01, 0x00}));

  auto metadata = ZIRDecodeUnencryptedMetadata(
      Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,  // 1: -1
             0x10, 0x02, 0x18, 0x01}));
  ASSERT_TRUE(metadata.ok());
  EXPECT_EQ(*metadata, (ZIRUnencryptedMetadata{.first = -1, .second = 2, .third = 1}));
  // Empty bytes decode to the default record rather than to an error.
  EXPECT_EQ(*ZIRDecodeUnencryptedMetadata(""), ZIRUnencryptedMetadata{});
  // Input cut off after a tag fails with the shared INTERNAL text.
  EXPECT_EQ(ZIRDecodeUnencryptedMetadata(Bytes({0x08})).status(),
            absl::InternalError("Failed to deserialize the unencrypted Metadata."));
}

// A match's metadata holds its three numbers and, up to the field limit, fields this reader does
// not name (a newer server's): taken, the numbers read. One field more is refused.
TEST(ZIRSerializationTest, UnencryptedMetadataUpToItsFieldLimit) {
  // Its three numbers, then `unknown` fields a newer server might add (field 4), each counted as
  // several known ones.
  auto metadataOf = [](size_t unknown) {
    // The three known numbers, followed by `unknown` copies of one unnamed field.
    std::string bytes = Bytes({0x08, 0x07, 0x10, 0x02, 0x18, 0x01});
    for (size_t i = 0; i < unknown; ++i) bytes += Bytes({0x20, 0x01});
    return bytes;
  };
  // The largest number of unknown fields that still fits under the cap alongside the three known
  // ones; one more must go past it.
  const size_t unknownTaken =
      (kZIRMaxUnencryptedMetadataFields - 3) / measurement_messages::kDecodeFieldsPerUnknownField;
  auto taken = ZIRDecodeUnencryptedMetadata(metadataOf(unknownTaken));
  ASSERT_TRUE(taken.ok()) << taken.status();
  EXPECT_EQ(*taken, (ZIRUnencryptedMetadata{.first = 7, .second = 2, .third = 1}));
  EXPECT_EQ(ZIRDecodeUnencryptedMetadata(metadataOf(unknownTaken + 1)).status(),
            absl::InternalError("Failed to deserialize the unencrypted Metadata."));
}

}  // namespace
}  // namespace ads::conversion_tracking::app_conversion::odm
