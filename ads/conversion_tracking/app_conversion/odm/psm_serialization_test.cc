// The bridge between the mini client's records and the membership messages: request bytes written
// by hand and read back with the independent reader, response bytes written by hand, and an
// in-process exchange with the test membership server.
#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"
#include "testing/membership_peer.h"
#include "testing/proto_reader.h"

namespace {

using private_membership::blinders::BlindersId;
using private_membership::blinders::PrivateMembershipBlindersMiniClient;
using private_membership::blinders::PrivateMembershipBlindersRequest;
using testing::ElementsAre;
using testing::SizeIs;
using testing_support::MembershipPeer;
using testing_support::ProtoMessage;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(PSMSerializationTest, RequestGoldenBytes) {
  PrivateMembershipBlindersRequest request;
  request.use_case = 3;
  request.field_6 = "never sent";
  request.parameters = {.hashed_non_sensitive_id_prefix_bit_length = 14,
                        .hash_type = 2,
                        .max_hash_prefixes_count = 9};
  request.encrypted_request = {
      {.public_id = "app", .hashed_bucket_id = Bytes({0x12, 0x34}), .encrypted_id = "E"},
      {.public_id = "", .hashed_bucket_id = "", .encrypted_id = "F"},
  };
  const std::string expected = Bytes({
      0x0a, 0x0c,                   // 1: encrypted_request
      0x0a, 0x02, 0x12, 0x34,       //   1: hashed_bucket_id
      0x12, 0x01, 'E',              //   2: encrypted_id
      0x1a, 0x03, 'a',  'p',  'p',  //   3: public_id
      0x0a, 0x03,                   // 1: encrypted_request, empty fields left out
      0x12, 0x01, 'F',              //   2: encrypted_id
      0x12, 0x04,                   // 2: parameters (no max_hash_prefixes_count)
      0x10, 0x02,                   //   2: hash_type
      0x18, 0x0e,                   //   3: prefix bit length
      0x18, 0x03,                   // 3: use_case; no field 4 or 6
  });
  const std::string bytes = SerializePSMRequest(request);
  EXPECT_EQ(bytes, expected);

  auto read = ProtoMessage::Parse(bytes);
  ASSERT_TRUE(read.ok());
  EXPECT_THAT(read->tags(), ElementsAre(1, 1, 2, 3));
  EXPECT_EQ(read->messages(1)->at(0).string(3).value(), "app");
  EXPECT_FALSE(read->messages(1)->at(1).has(3));
  EXPECT_EQ(read->message(2)->varint(3).value(), 14u);
}

TEST(PSMSerializationTest, EmptyRequestCarriesOnlyTheParameters) {
  EXPECT_EQ(SerializePSMRequest({}), Bytes({0x12, 0x00}));
  PrivateMembershipBlindersRequest large;
  large.use_case = 0xfffffffe;  // an unsigned 32-bit number: five bytes on the wire
  EXPECT_EQ(SerializePSMRequest(large), Bytes({0x12, 0x00, 0x18, 0xfe, 0xff, 0xff, 0xff, 0x0f}));
}

// A reply is refused at the first field past one of the reader's bounds, before it is decoded:
// encrypted responses and doubly encrypted ids over the whole reply, each list of the plain and of
// the binned bucket apart (over every occurrence of the bucket in one response, as the decoder
// merges them), and bucket entries over the whole reply. What follows the field past a bound is
// never looked at (here, bytes that would not decode). At each bound the reply decodes.
TEST(PSMSerializationTest, ARepliesListsPastTheirBoundsAreRefusedBeforeTheReplyIsDecoded) {
  constexpr size_t kBound =
      private_membership::blinders::PrivateMembershipBlindersMiniClient::kMaxBucketEntries;
  // A length-delimited field: key, varint length, body.
  auto delimited = [](int tag, const std::string& body) {
    std::string bytes(1, static_cast<char>(tag << 3 | 2));
    size_t length = body.size();
    while (length >= 0x80) {
      bytes += static_cast<char>((length & 0x7f) | 0x80);
      length >>= 7;
    }
    bytes += static_cast<char>(length);
    return bytes + body;
  };
  auto repeated = [](const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // `n` empty entries of one bucket list (1: ids, 2: values, 3: metadata).
  auto entries = [&](int list, size_t n) { return repeated(delimited(list, ""), n); };
  auto bucket = [&](const std::string& body) { return delimited(2, body); };
  auto binned = [&](const std::string& body) { return delimited(5, body); };
  auto named = [&](size_t n) { return repeated(delimited(1, delimited(1, "q")), n); };
  auto response = [&](const std::string& body) { return delimited(1, body); };
  const std::string garbage = Bytes({0x0a, 0x7f});  // a length past the end: does not decode
  const absl::Status pastList =
      absl::InvalidArgumentError("Encrypted bucket holds too many entries.");
  const absl::Status pastResponses =
      absl::InvalidArgumentError("Response holds too many encrypted responses.");
  const absl::Status pastNamed = absl::InvalidArgumentError("Response names too many ids.");
  const absl::Status pastEntries =
      absl::InvalidArgumentError("Response buckets hold too many entries.");
  // A bucket whose three lists are full: the reply's whole entry budget.
  const std::string fullBucket =
      bucket(entries(1, kBound) + entries(2, kBound) + entries(3, kBound));
  static_assert(kPSMMaxReplyBucketEntries == 3 * kBound);
  struct Row {
    const char* name;
    std::string bytes;
    absl::Status status;  // OK: decodes
  } rows[] = {
      {"responses at the bound", repeated(response(""), kPSMMaxEncryptedResponses), {}},
      {"one response past it, then garbage",
       repeated(response(""), kPSMMaxEncryptedResponses + 1) + garbage, pastResponses},
      {"named ids at the bound over two responses",
       response(named(1)) + response(named(kPSMMaxDoublyEncryptedIds - 1)),
       {}},
      {"one named id past it over two responses, then garbage",
       response(named(1)) + response(named(kPSMMaxDoublyEncryptedIds) + garbage), pastNamed},
      {"ids at the list bound", response(bucket(entries(1, kBound))), {}},
      {"ids past it, then garbage", response(bucket(entries(1, kBound + 1) + garbage)), pastList},
      {"ids split in two occurrences past it, then garbage",
       response(bucket(entries(1, kBound / 2)) + bucket(entries(1, kBound / 2 + 1)) + garbage),
       pastList},
      {"values past it, then garbage", response(bucket(entries(2, kBound + 1) + garbage)),
       pastList},
      {"metadata past it, then garbage", response(bucket(entries(3, kBound + 1) + garbage)),
       pastList},
      {"binned ids past it, then garbage", response(binned(entries(1, kBound + 1) + garbage)),
       pastList},
      {"binned metadata past it, then garbage", response(binned(entries(3, kBound + 1) + garbage)),
       pastList},
      {"plain and binned id lists each full",
       response(bucket(entries(1, kBound)) + binned(entries(1, kBound))),
       {}},
      {"two responses each with a full id bucket",
       response(bucket(entries(1, kBound))) + response(bucket(entries(1, kBound))),
       {}},
      {"one bucket with its three lists full", response(fullBucket), {}},
      {"one entry past the reply's budget, then garbage",
       response(fullBucket) + response(binned(entries(2, 1) + garbage)), pastEntries},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = DeserializePSMResponse(row.bytes);
    if (!row.status.ok()) {
      EXPECT_EQ(decoded.status(), row.status);
    } else {
      EXPECT_TRUE(decoded.ok()) << decoded.status();
    }
  }
}

// The largest reply an honest server sends is taken whole: a full bucket of entries, each an id,
// a value and a metadata item of its two fields (the match's three numbers inside), with as many
// encrypted responses and named ids as the reader allows, each response with both buckets' keys,
// its number and its metadata. One field more anywhere (here an unnamed field in one metadata
// item) passes the decoder's field limit and is refused as bytes that do not decode; one entry
// more in the bucket is refused by the list bound before anything is decoded.
TEST(PSMSerializationTest, TheLargestHonestReplyIsTakenAndOneFieldMoreIsRefused) {
  constexpr size_t kBound = PrivateMembershipBlindersMiniClient::kMaxBucketEntries;
  auto varint = [](uint64_t value) {
    std::string out;
    while (value >= 0x80) {
      out += static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    return out + static_cast<char>(value);
  };
  auto delimited = [&](int tag, const std::string& body) {
    return varint(static_cast<uint64_t>(tag << 3 | 2)) + varint(body.size()) + body;
  };
  auto number = [&](int tag, uint64_t value) {
    return varint(static_cast<uint64_t>(tag << 3)) + varint(value);
  };
  // The match's metadata: three numbers, the first a full 64-bit one.
  const std::string matchMetadata =
      number(1, ~uint64_t{0} >> 1) + number(2, 0x7fffffff) + number(3, 0x7fffffff);
  auto entries = [&](size_t n, bool extraField) {
    std::string ids, values, metadata;
    for (size_t i = 0; i < n; ++i) {
      ids += delimited(1, std::string(32, static_cast<char>('a' + i % 26)));
      values += delimited(2, std::string(16, 'v'));
      std::string item = delimited(1, "f") + delimited(3, matchMetadata);
      if (extraField && i + 1 == n) item += number(2, 1);
      metadata += delimited(3, item);
    }
    return ids + values + metadata;
  };
  // The rest of a response: both buckets' keys (the binned one empty), its number and metadata.
  const std::string responseRest = number(6, 9) + delimited(7, number(2, 16) + number(3, 2));
  auto reply = [&](size_t bucketEntries, bool extraField) {
    std::string named;
    for (size_t i = 0; i < kPSMMaxDoublyEncryptedIds; ++i) {
      named +=
          delimited(1, delimited(1, std::string(33, 'q')) + delimited(2, std::string(33, 'r')));
    }
    std::string bytes = delimited(1, named + delimited(2, entries(bucketEntries, extraField)) +
                                         delimited(5, "") + responseRest);
    for (size_t i = 1; i < kPSMMaxEncryptedResponses; ++i) {
      bytes += delimited(1, delimited(2, "") + delimited(5, "") + responseRest);
    }
    return bytes;
  };
  static_assert(kPSMMaxReplyFields ==
                kBound * kPSMFieldsPerBucketEntry +
                    kPSMMaxEncryptedResponses * kPSMFieldsPerEncryptedResponse +
                    kPSMMaxDoublyEncryptedIds * kPSMFieldsPerDoublyEncryptedId);

  const std::string largest = reply(kBound, false);
  auto taken = DeserializePSMResponse(largest);
  ASSERT_TRUE(taken.ok()) << taken.status();
  ASSERT_THAT(taken->encrypted_response, SizeIs(kPSMMaxEncryptedResponses));
  const auto& bucket = taken->encrypted_response[0].encrypted_bucket;
  EXPECT_THAT(bucket.encrypted_id, SizeIs(kBound));
  EXPECT_THAT(bucket.encrypted_value, SizeIs(kBound));
  ASSERT_THAT(bucket.metadata, SizeIs(kBound));
  EXPECT_EQ(bucket.metadata.back().unencrypted_metadata, matchMetadata);
  EXPECT_THAT(taken->encrypted_response[0].doubly_encrypted_id, SizeIs(kPSMMaxDoublyEncryptedIds));
  EXPECT_EQ(taken->encrypted_response.back().num_bins, 16);

  EXPECT_EQ(DeserializePSMResponse(reply(kBound, true)).status(),
            absl::InternalError("Failed to deserialize PSM Response."));
  EXPECT_EQ(DeserializePSMResponse(reply(kBound + 1, false)).status(),
            absl::InvalidArgumentError("Encrypted bucket holds too many entries."));
}

TEST(PSMSerializationTest, ResponseRecordsFromHandWrittenBytes) {
  const std::string metadata_pair = Bytes({0x0a, 0x01, 'f', 0x1a, 0x02, 'u', 'm'});
  const std::string bucket =
      Bytes({0x0a, 0x02, 'i', '1', 0x0a, 0x00, 0x12, 0x01, 'v', 0x12, 0x00, 0x1a, 0x07}) +
      metadata_pair + Bytes({0x1a, 0x00});
  std::string entry = Bytes({0x0a, 0x06, 0x0a, 0x01, 'q', 0x12, 0x01, 'r'});
  entry += Bytes({0x2a, static_cast<int>(bucket.size())}) + bucket;  // 5: binned bucket only
  entry += Bytes({0x30, 0x09});                                      // 6: field_6, not read
  entry += Bytes({0x3a, 0x04, 0x10, 0x04, 0x18, 0x02});              // 7: 4 bins, scheme 2
  const std::string bytes = Bytes({0x0a, static_cast<int>(entry.size())}) + entry +
                            Bytes({0x0a, 0x00});  // a second, empty encrypted response

  auto response = DeserializePSMResponse(bytes);
  ASSERT_TRUE(response.ok()) << response.status();
  ASSERT_THAT(response->encrypted_response, SizeIs(2));
  const auto& first = response->encrypted_response[0];
  ASSERT_THAT(first.doubly_encrypted_id, SizeIs(1));
  EXPECT_EQ(first.doubly_encrypted_id[0].queried_encrypted_id, "q");
  EXPECT_EQ(first.doubly_encrypted_id[0].reencrypted_id, "r");
  EXPECT_EQ(first.encrypted_bucket, private_membership::blinders::EncryptedBucket{});
  EXPECT_THAT(first.binned_encrypted_bucket.encrypted_id, ElementsAre("i1", ""));
  EXPECT_THAT(first.binned_encrypted_bucket.encrypted_value, ElementsAre("v", ""));
  ASSERT_THAT(first.binned_encrypted_bucket.metadata, SizeIs(2));
  EXPECT_EQ(first.binned_encrypted_bucket.metadata[0].field_1, "f");
  EXPECT_EQ(first.binned_encrypted_bucket.metadata[0].unencrypted_metadata, "um");
  // An absent unencrypted metadata still sets the member, to empty bytes.
  EXPECT_EQ(first.binned_encrypted_bucket.metadata[1].unencrypted_metadata, "");
  EXPECT_EQ(first.field_6, 0);
  EXPECT_EQ(first.num_bins, 4);
  EXPECT_EQ(first.encryption_scheme, 2);
  EXPECT_EQ(response->encrypted_response[1], private_membership::blinders::EncryptedResponse{});

  auto none = DeserializePSMResponse("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->encrypted_response.empty());
  for (const std::string& broken : {Bytes({0x0a, 0x05, 0x0a}), Bytes({0x0a, 0x02, 0x08, 0x01}),
                                    Bytes({0x0a, 0x02, 0x0a, 0x7f})}) {
    EXPECT_EQ(DeserializePSMResponse(broken).status(),
              absl::InternalError("Failed to deserialize PSM Response."));
  }
}

// The whole exchange without HTTP: the mini client's request through the bridge to the test
// server, its answer back through the bridge into the mini client.
TEST(PSMSerializationTest, InProcessMemberAndNonMember) {
  for (int32_t num_bins : {0, 16}) {
    SCOPED_TRACE(num_bins);
    MembershipPeer::Options options;
    options.num_bins = num_bins;
    auto peer = MembershipPeer::start(options).value();
    const BlindersId member{.public_id = "app", .non_sensitive_id = "alice", .sensitive_id = "A"};
    const BlindersId stranger{.public_id = "app", .non_sensitive_id = "bob", .sensitive_id = "B"};
    peer->addMember({.non_sensitive_id = "alice", .sensitive_id = "A"}, "value-of-alice", "meta");
    peer->addMember({.non_sensitive_id = "carol", .sensitive_id = "C"}, "value-of-carol");

    auto client = PrivateMembershipBlindersMiniClient::Create(
        {member, stranger}, {.hashed_non_sensitive_id_prefix_bit_length = 0,
                             .hash_type = 2,
                             .max_hash_prefixes_count = 0});
    ASSERT_TRUE(client.ok());
    auto request = (*client)->CreateRequest(7);
    ASSERT_TRUE(request.ok());
    auto answer = peer->answerRequest(SerializePSMRequest(*request));
    ASSERT_TRUE(answer.ok()) << answer.status();
    auto response = DeserializePSMResponse(*answer);
    ASSERT_TRUE(response.ok()) << response.status();
    auto results = (*client)->ProcessResponse(*response);
    ASSERT_TRUE(results.ok()) << results.status();
    ASSERT_THAT(*results, SizeIs(2));
    EXPECT_EQ((*results)[0].id, member);
    EXPECT_TRUE((*results)[0].is_member);
    EXPECT_EQ((*results)[0].value, "value-of-alice");
    ASSERT_THAT((*results)[0].metadata, SizeIs(1));
    EXPECT_EQ((*results)[0].metadata[0].unencrypted_metadata, "meta");
    EXPECT_EQ((*results)[1].id, stranger);
    EXPECT_FALSE((*results)[1].is_member);
  }
}

}  // namespace
