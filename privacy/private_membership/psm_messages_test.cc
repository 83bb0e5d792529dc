// The membership messages on the wire: field order and presence, the request's out-of-order ids,
// decoding of the response's nesting, and the bytes-field limit. Expected bytes are written by hand
// from the message definitions; what the classes encode is read back with the independent reader.
#include "privacy/private_membership/psm_messages.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/bytes.h"
#include "testing/proto_reader.h"

namespace {

using testing::ElementsAre;
using testing_support::ProtoMessage;

using testing_support::bytes;

// Reads back every schema, then checks two instance names and the per-field kinds of three
// messages that mix repeated, message, bytes and integer fields.
TEST(PSMMessagesTest, ClassesNameTheirMessages) {
  std::vector<std::string> ids;
  // PSMAllMessageSchemas lists the schemas in the order of the proto file, so the expected IDs
  // below follow that order and drop the PSM prefix.
  for (const auto* schema : PSMAllMessageSchemas()) ids.push_back(schema->messageID);
  EXPECT_THAT(
      ids, ElementsAre("PrivateMembershipBlindersRequest", "EncryptedRequest",
                       "PrivateMembershipBlindersParameters", "PrivateMembershipBlindersResponse",
                       "EncryptedResponse", "DoublyEncryptedId", "EncryptedBucket",
                       "PrivateMembershipBlindersIdValuePairMetadata", "EncryptedResponseMetadata",
                       "MVs", "OdmResponseUnencryptedMetadata"));
  EXPECT_STREQ(PSMMVs().messageID(), "MVs");
  EXPECT_STREQ(PSMMVs().className(), "PSMMVs");
  // The kinds the accessors test, by field id.
  const auto& request = PSMPrivateMembershipBlindersRequest::classSchema();
  // The kinds array holds fieldCount entries indexed by field id, not by tag. In the request,
  // entry 3 is therefore the tag-6 string and entry 4 the tag-4 int64.
  EXPECT_THAT(std::vector<int32_t>(request.kinds, request.kinds + request.fieldCount),
              ElementsAre(0x4008, 0x4002, 0x102, 0x2002, 0x202));
  const auto& bucket = PSMEncryptedBucket::classSchema();
  EXPECT_THAT(std::vector<int32_t>(bucket.kinds, bucket.kinds + bucket.fieldCount),
              ElementsAre(0x8008, 0x8008, 0x4008));
  const auto& metadata = PSMEncryptedResponseMetadata::classSchema();
  EXPECT_THAT(std::vector<int32_t>(metadata.kinds, metadata.kinds + metadata.fieldCount),
              ElementsAre(0x82, 0x42));
}

// The encoder emits fields in tag order, not id order, and it emits a field that was explicitly
// set even when its value is zero.
TEST(PSMMessagesTest, RequestWritesFieldsInTagOrderAndFieldFourBeforeSix) {
  PSMEncryptedRequest item;
  NANOSetBytes(item, PSMEncryptedRequest::kHashedBucketId, bytes({0x12, 0x34}));
  NANOSetBytes(item, PSMEncryptedRequest::kEncryptedId, "E");
  NANOSetBytes(item, PSMEncryptedRequest::kPublicId, "app");
  PSMPrivateMembershipBlindersParameters parameters;
  NANOSetInt32(parameters, PSMPrivateMembershipBlindersParameters::kHashType, 2);
  NANOSetInt32(parameters,
               PSMPrivateMembershipBlindersParameters::kHashedNonSensitiveIdPrefixBitLength, 14);
  PSMPrivateMembershipBlindersRequest request;
  NANOSetArray(request, PSMPrivateMembershipBlindersRequest::kEncryptedRequest,
               std::vector<PSMEncryptedRequest>{item});
  NANOSetMessage(request, PSMPrivateMembershipBlindersRequest::kParameters, parameters);
  NANOSetInt32(request, PSMPrivateMembershipBlindersRequest::kUseCase, 3);
  // Because field id 4 is set, it appears on the wire as 0x20 0x00. A field that was never set,
  // like id 3 here, writes nothing.
  NANOSetInt64(request, PSMPrivateMembershipBlindersRequest::kField4, 0);  // set, though zero

  // Worked lengths: the item is 4 + 3 + 5 = 12 bytes, and the parameters are 2 + 2 = 4 bytes. Each
  // key byte is tag << 3 | wire type, so tag 3 as a varint is 0x18 and tag 4 is 0x20.
  const std::string expected = bytes({
      0x0a, 0x0c,                   // 1: encrypted_request, 12 bytes
      0x0a, 0x02, 0x12, 0x34,       //   1: hashed_bucket_id
      0x12, 0x01, 'E',              //   2: encrypted_id
      0x1a, 0x03, 'a',  'p',  'p',  //   3: public_id
      0x12, 0x04,                   // 2: parameters, 4 bytes
      0x10, 0x02,                   //   2: hash_type 2
      0x18, 0x0e,                   //   3: prefix bit length 14
      0x18, 0x03,                   // 3: use_case 3
      0x20, 0x00,                   // 4: field_4 0 (no field 6)
  });
  EXPECT_EQ(request.protoBuffer(), expected);
  auto read = ProtoMessage::Parse(*request.protoBuffer());
  ASSERT_TRUE(read.ok());
  // The independent reader sees tags 1, 2, 3 and 4 only. This confirms that the unset tag-6 field
  // is absent rather than empty.
  EXPECT_THAT(read->tags(), ElementsAre(1, 2, 3, 4));

  // Setting field id 3 (tag 6) puts it last on the wire.
  NANOSetBytes(request, PSMPrivateMembershipBlindersRequest::kField6, "x");
  // Tag 6 length-delimited has key 6 << 3 | 2 = 0x32. It comes after tag 4 even though its field
  // id (3) is smaller, because the encoder orders fields by tag.
  EXPECT_EQ(request.protoBuffer(), expected + bytes({0x32, 0x01, 'x'}));
}

// A negative int32 is sign-extended to 64 bits before varint encoding. The value -1 thus takes
// nine 0xff bytes plus 0x01 after key 0x10. An empty repeated field writes no bytes, while an
// empty element inside a repeated field still writes its key and a zero length.
TEST(PSMMessagesTest, NegativeIntegersTakeTenBytesAndEmptyArraysNothing) {
  PSMOdmResponseUnencryptedMetadata metadata;
  NANOSetInt32(metadata, PSMOdmResponseUnencryptedMetadata::kField2, -1);
  EXPECT_EQ(metadata.protoBuffer(),
            bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  PSMMVs values;
  NANOSetArray(values, PSMMVs::kOdm2Values, std::vector<std::string>{});
  EXPECT_EQ(values.protoBuffer(), "");
  NANOSetArray(values, PSMMVs::kOdm2Values, std::vector<std::string>{"a", ""});
  EXPECT_EQ(values.protoBuffer(), bytes({0x0a, 0x01, 'a', 0x0a, 0x00}));
}

// Hand-written response: three encrypted responses of two doubly encrypted ids each; the first
// has only a plain bucket, the second only a binned one and metadata, the third neither.
std::string ThreeResponses() {
  // Each doubly encrypted id is 8 bytes: key 0x0a and length 6, then tag 1 = q and tag 2 = r, each
  // carrying one byte.
  auto doubly = [](char q, char r) { return bytes({0x0a, 0x06, 0x0a, 0x01, q, 0x12, 0x01, r}); };
  // Size of first: 8 + 8 + 8 = 24. Its tag-2 bucket carries encrypted_id "i" under tag 1 and
  // encrypted_value "v" under tag 2.
  std::string first =
      doubly('a', 'A') + doubly('b', 'B') + bytes({0x12, 0x06, 0x0a, 0x01, 'i', 0x12, 0x01, 'v'});
  std::string second = doubly('c', 'C') + doubly('d', 'D') +
                       bytes({0x2a, 0x03, 0x0a, 0x01, 'j'}) +        // 5: binned bucket
                       bytes({0x3a, 0x04, 0x10, 0x08, 0x18, 0x03});  // 7: 8 bins, scheme 3
  // Size of second: 16 + 5 + 6 = 27 bytes. Size of third: 16 bytes.
  std::string third = doubly('e', 'E') + doubly('f', 'F');
  std::string out;
  for (const std::string* r : {&first, &second, &third}) {
    out.push_back(0x0a);
    // A single length byte is only a valid varint while each inner message stays below 128 bytes.
    // This holds for 24, 27 and 16.
    out.push_back(static_cast<char>(r->size()));
    out += *r;
  }
  return out;
}

// Decodes the hand-written bytes and checks that nested repeated messages keep wire order. It also
// checks that an absent optional submessage reads as nullopt rather than as an empty message.
TEST(PSMMessagesTest, ResponseDecodesNestingInWireOrder) {
  auto response = PSMPrivateMembershipBlindersResponse::initWithBuffer(
      ThreeResponses(), measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(response.has_value());
  auto items = NANOGetArray<PSMEncryptedResponse>(
      *response, PSMPrivateMembershipBlindersResponse::kEncryptedResponse);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  std::string order;
  for (const auto& item : *items) {
    auto ids = NANOGetArray<PSMDoublyEncryptedId>(item, PSMEncryptedResponse::kDoublyEncryptedId);
    ASSERT_EQ(ids->size(), 2u);
    for (const auto& id : *ids) {
      order += *NANOGetBytes(id, PSMDoublyEncryptedId::kQueriedEncryptedId);
      order += *NANOGetBytes(id, PSMDoublyEncryptedId::kReencryptedId);
    }
  }
  // The pairs interleave query and reencrypted ids across all three responses. Both levels of the
  // repeated nesting therefore preserve their order.
  EXPECT_EQ(order, "aAbBcCdDeEfF");

  const PSMEncryptedResponse& first = (*items)[0];
  auto bucket = NANOGetMessage<PSMEncryptedBucket>(first, PSMEncryptedResponse::kEncryptedBucket);
  ASSERT_TRUE(bucket.has_value());
  EXPECT_THAT(*NANOGetArray<std::string>(*bucket, PSMEncryptedBucket::kEncryptedValue),
              ElementsAre("v"));
  // The first response has no tag-5 or tag-7 field, so both getters return nullopt.
  EXPECT_EQ(NANOGetMessage<PSMEncryptedBucket>(first, PSMEncryptedResponse::kBinnedEncryptedBucket),
            std::nullopt);
  EXPECT_EQ(
      NANOGetMessage<PSMEncryptedResponseMetadata>(first, PSMEncryptedResponse::kResponseMetadata),
      std::nullopt);

  const PSMEncryptedResponse& second = (*items)[1];
  EXPECT_EQ(NANOGetMessage<PSMEncryptedBucket>(second, PSMEncryptedResponse::kEncryptedBucket),
            std::nullopt);
  auto metadata =
      NANOGetMessage<PSMEncryptedResponseMetadata>(second, PSMEncryptedResponse::kResponseMetadata);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(NANOGetInt32(*metadata, PSMEncryptedResponseMetadata::kNumBins), 8);
  EXPECT_EQ(NANOGetInt32(*metadata, PSMEncryptedResponseMetadata::kEncryptionScheme), 3);

  // Decoding and encoding again gives the same bytes.
  EXPECT_EQ(response->protoBuffer(), ThreeResponses());
}

// Covers empty input, repeated singular fields, unknown tags, foreign records, truncation and
// wrong wire types.
TEST(PSMMessagesTest, DecodeEdgeCases) {
  // Empty bytes: an empty message.
  auto empty =
      PSMEncryptedBucket::initWithBuffer("", measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(empty.has_value());
  // A repeated field that is missing from the wire reads back as an empty array, not as nullopt.
  EXPECT_EQ(NANOGetArray<std::string>(*empty, PSMEncryptedBucket::kEncryptedId)->size(), 0u);

  // A singular bytes field that repeats keeps its first value; unknown fields are skipped.
  auto twice = PSMDoublyEncryptedId::initWithBuffer(
      bytes({0x0a, 0x01, 'x', 0x0a, 0x01, 'y', 0x78, 0x05, 0x12, 0x01, 'z'}),
      measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(NANOGetBytes(*twice, PSMDoublyEncryptedId::kQueriedEncryptedId), "x");
  EXPECT_EQ(NANOGetBytes(*twice, PSMDoublyEncryptedId::kReencryptedId), "z");

  // A record of another message is refused.
  PSMEncryptedRequest other;
  // A message record belonging to a different class yields nullopt instead of a reinterpreted
  // value.
  EXPECT_EQ(PSMDoublyEncryptedId::initWithMessageInfo(other.messageInfo()), std::nullopt);

  // Truncated bytes and a wrong wire type for a bytes field fail.
  EXPECT_EQ(PSMDoublyEncryptedId::initWithBuffer(bytes({0x0a, 0x05, 'x'}),
                                                 measurement_messages::kDecodeLimitsForOwnBytes),
            std::nullopt);
  // Key 0x08 is tag 1 with varint wire type, but tag 1 of DoublyEncryptedId is bytes, so the
  // decode fails.
  EXPECT_EQ(PSMDoublyEncryptedId::initWithBuffer(bytes({0x08, 0x01}),
                                                 measurement_messages::kDecodeLimitsForOwnBytes),
            std::nullopt);
}

// Exactly 1,048,576 bytes (2^20) in a bytes field decode successfully, while one byte more fails.
// The failure also occurs when the oversized field is nested inside another message.
TEST(PSMMessagesTest, BytesFieldsAreLimitedToOneMebibyte) {
  auto field = [](size_t size) {
    std::string out = bytes({0x12});  // DoublyEncryptedId field 2, length-delimited
    size_t n = size;
    // Base-128 varint, low 7 bits first. For 1048576 the loop emits 0x80 and 0x80, leaving 64,
    // which is written as 0x40. For 1048577 the first byte becomes 0x81.
    while (n >= 0x80) {
      out.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<char>(n));
    return out + std::string(size, 'r');
  };
  auto fits = PSMDoublyEncryptedId::initWithBuffer(field(1048576),
                                                   measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(NANOGetBytes(*fits, PSMDoublyEncryptedId::kReencryptedId)->size(), 1048576u);
  EXPECT_EQ(PSMDoublyEncryptedId::initWithBuffer(field(1048577),
                                                 measurement_messages::kDecodeLimitsForOwnBytes),
            std::nullopt);

  // Inside the response's nesting too.
  std::string doubly = field(1048577);
  std::string wrapped;
  // The loop runs once and wraps the oversized DoublyEncryptedId as tag 1 (key 0x0a) of an
  // EncryptedResponse, with its multi-byte length prefix.
  for (const std::string* inner : {&doubly}) {
    std::string entry = bytes({0x0a});
    size_t n = inner->size();
    while (n >= 0x80) {
      entry.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    entry.push_back(static_cast<char>(n));
    wrapped = entry + *inner;
  }
  // The limit applies to the inner field while the outer message is decoded, so the whole
  // EncryptedResponse decode returns nullopt.
  EXPECT_EQ(
      PSMEncryptedResponse::initWithBuffer(wrapped, measurement_messages::kDecodeLimitsForOwnBytes),
      std::nullopt);
}

}  // namespace
