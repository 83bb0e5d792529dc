// The mini client: its parameter checks, the request it builds, and how it reads responses,
// against a server half made here from the same cryptography (a server key, re-encryption,
// lookup ids and value encryption).
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "privacy/blinders/ec_commutative_cipher.h"
#include "privacy/private_membership/blinders_crypto_utils.h"
#include "privacy/private_membership/crypto_utils.h"
#include "privacy/private_membership/hashed_bucket_id.h"

namespace private_membership::blinders {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

// Real ids carry the public id "app" and a sensitive part built from the name, so tests can tell
// them from dummies, whose public id is empty.
BlindersId Id(std::string name) {
  return {.public_id = "app", .non_sensitive_id = name, .sensitive_id = "s-" + name};
}

PrivateMembershipBlindersParameters Params(int32_t bits, int32_t hash_type, int32_t max) {
  return {.hashed_non_sensitive_id_prefix_bit_length = bits,
          .hash_type = hash_type,
          .max_hash_prefixes_count = max};
}

// Each case names the check it expects to trip. The first case gives both a negative length and
// hash type 0, to show that the length check comes first.
TEST(MiniClientCreateTest, ChecksParametersInOrder) {
  struct Case {
    const char* name;
    int32_t bits, hash_type, max;
    size_t ids;
    const char* error;  // nullptr: created
  } cases[] = {
      {"negative bit length first", -1, 0, 0, 1,
       "hashed_non_sensitive_id_prefix_bit_length must be non-negative."},
      {"hash type 0", 10, 0, 0, 1, "Hash Type must be declared."},
      {"hash type 3", 10, 3, 0, 1, "Hash Type must be declared."},
      {"max beyond 2^bits", 3, 1, 9, 1,
       "Max hash prefixes count must be less than or equal to "
       "2^hashed_non_sensitive_id_prefix_bit_length."},
      {"max equal to 2^bits", 3, 1, 8, 1, nullptr},
      {"wide prefix never overflows", 31, 2, 2147483647, 1, nullptr},
      {"more ids than max", 10, 2, 1, 2,
       "Number of IDs to query must be less than or equal to the max has prefix count."},
      {"max 0 does not limit ids", 1, 2, 0, 5, nullptr},
  };
  // The ids are numbered strings; only their count matters to these checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BlindersId> ids;
    for (size_t i = 0; i < c.ids; ++i) ids.push_back(Id(std::to_string(i)));
    auto client =
        PrivateMembershipBlindersMiniClient::Create(ids, Params(c.bits, c.hash_type, c.max));
    if (c.error == nullptr) {
      EXPECT_TRUE(client.ok()) << client.status();
    } else {
      EXPECT_EQ(client.status(), absl::InvalidArgumentError(c.error));
    }
  }
}

// A maximum of 0 adds no dummies and skips the sort. Entry i therefore belongs to ids[i], and the
// repeated "a" appears twice.
TEST(MiniClientRequestTest, WithoutDummiesOneEntryPerIdInIdOrder) {
  std::vector<BlindersId> ids = {Id("b"), Id("a"), Id("c"), Id("a")};
  auto client = PrivateMembershipBlindersMiniClient::Create(ids, Params(12, 2, 0));
  ASSERT_TRUE(client.ok());
  auto request = (*client)->CreateRequest(7);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->use_case, 7u);
  EXPECT_EQ(request->field_4, 0);
  EXPECT_EQ(request->field_6, "");
  EXPECT_EQ(request->parameters, Params(12, 2, 0));
  ASSERT_THAT(request->encrypted_request, SizeIs(4));
  ::blinders::Context context;
  for (size_t i = 0; i < ids.size(); ++i) {
    const EncryptedRequest& entry = request->encrypted_request[i];
    EXPECT_EQ(entry.public_id, "app");
    // The bucket id must equal what ComputeHashedBucketId gives for 12 bits and hash type 2,
    // computed with a separate Context.
    EXPECT_EQ(entry.hashed_bucket_id,
              ComputeHashedBucketId(ids[i].non_sensitive_id, 12, 2, &context)->hashed_bucket_id);
    EXPECT_EQ(entry.encrypted_id.size(), 33u);  // a compressed P-256 point
  }
  // Equal ids encrypt alike; the plaintext never appears.
  EXPECT_EQ(request->encrypted_request[1].encrypted_id, request->encrypted_request[3].encrypted_id);
  EXPECT_NE(request->encrypted_request[0].encrypted_id, request->encrypted_request[1].encrypted_id);
}

// One real id with a maximum of 4: dummies are drawn until 4 distinct buckets appear. The entries
// are then sorted by encrypted id, so the real entry is found by its public id, not by its place.
TEST(MiniClientRequestTest, DummiesFillDistinctBucketsAndAllEntriesAreSorted) {
  auto client = PrivateMembershipBlindersMiniClient::Create({Id("only")}, Params(10, 1, 4));
  ASSERT_TRUE(client.ok());
  auto request = (*client)->CreateRequest(3);
  ASSERT_TRUE(request.ok());
  std::set<std::string> buckets;
  for (const auto& entry : request->encrypted_request) buckets.insert(entry.hashed_bucket_id);
  // Dummies that land in a bucket already named are still sent, so the request may hold more than
  // 4 entries while the bucket count is exactly 4.
  EXPECT_GE(request->encrypted_request.size(), 4u);
  EXPECT_EQ(buckets.size(), 4u);
  EXPECT_TRUE(
      std::is_sorted(request->encrypted_request.begin(), request->encrypted_request.end(),
                     [](const auto& a, const auto& b) { return a.encrypted_id < b.encrypted_id; }));
  size_t real = std::count_if(request->encrypted_request.begin(), request->encrypted_request.end(),
                              [](const auto& e) { return e.public_id == "app"; });
  EXPECT_EQ(real, 1u);

  // Prefix length 0: the one bucket id is empty and already enough.
  auto single = PrivateMembershipBlindersMiniClient::Create({Id("only")}, Params(0, 1, 1));
  ASSERT_TRUE(single.ok());
  auto one = (*single)->CreateRequest(3);
  ASSERT_TRUE(one.ok());
  // 2^0 = 1 covers the maximum of 1, and the real id's empty bucket already fills it, so no dummy
  // is drawn.
  ASSERT_THAT(one->encrypted_request, SizeIs(1));
  EXPECT_EQ(one->encrypted_request[0].hashed_bucket_id, "");
}

// A random source that always draws the same bytes: dummies never reach a new bucket.
class StuckContext : public ::blinders::Context {
 public:
  // Every draw yields the same bytes, so every dummy hashes to the same bucket.
  std::string RandomBytes(int num_bytes) override { return std::string(num_bytes, '\x07'); }
};

// With 4 bits, the real id and the repeated dummy name at most 2 distinct buckets, never 4. The
// loop therefore runs to its bound of 4 × 32 = 128 dummies and fails.
TEST(MiniClientRequestTest, DummyDrawsAreBounded) {
  auto client = PrivateMembershipBlindersMiniClient::Create({Id("x")}, Params(4, 2, 4),
                                                            std::make_unique<StuckContext>());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->CreateRequest(1).status(),
            absl::InvalidArgumentError("Could not draw enough distinct dummy bucket ids."));
}

// The server half: its own key, and a set of ids with values.
class Server {
 public:
  // The server key uses the same curve number as the client's kCurveId.
  Server() : key_(*::blinders::ECCommutativeCipher::CreateWithNewKey(415, 0)) {}

  // Joins the two parts as the client does. The result equals what the client gets after stripping
  // its own layer from a re-encrypted id.
  std::string ServerEncrypted(const BlindersId& id) {
    return *key_->Encrypt(id.non_sensitive_id + id.sensitive_id);
  }
  std::string Lookup(const BlindersId& id) {
    return ComputeLookupId(ServerEncrypted(id), &context_);
  }
  // Encrypts a value under the key derived from the id's server encryption, so a value sealed for
  // one id fails GCM decryption under another id's key. Every scheme but AES_CTR_256_NO_AUTH gets
  // a four-byte length prefix first.
  std::string Seal(const BlindersId& id, std::string_view value, int32_t scheme = AES_GCM_256) {
    std::string key = *DeriveValueKey(ServerEncrypted(id), &context_);
    std::string plaintext(value);
    if (scheme != AES_CTR_256_NO_AUTH) {
      uint32_t n = static_cast<uint32_t>(value.size());
      plaintext = std::string(reinterpret_cast<const char*>(&n), 4) + plaintext;  // little-endian
    }
    return *(*CreateCipherForScheme(scheme, key))->Encrypt(plaintext);
  }
  // Pairs the client's encrypted id with its re-encryption under the server key, in the form a
  // response entry names it.
  DoublyEncryptedId Doubly(const EncryptedRequest& entry) {
    return {.queried_encrypted_id = entry.encrypted_id,
            .reencrypted_id = *key_->ReEncrypt(entry.encrypted_id)};
  }

 private:
  std::unique_ptr<::blinders::ECCommutativeCipher> key_;
  ::blinders::Context context_;
};

class MiniClientResponseTest : public testing::Test {
 protected:
  // A maximum of 0 keeps the request unsorted and free of dummies. Its entries are the member and
  // then the stranger, and results come back in that order.
  void SetUp() override {
    client_ = *PrivateMembershipBlindersMiniClient::Create({member_, stranger_}, Params(8, 2, 0));
    request_ = *client_->CreateRequest(3);
  }
  // One response entry naming both queried ids, with a plain bucket holding `bucket`.
  EncryptedResponse Entry(EncryptedBucket bucket, int32_t scheme = AES_GCM_256) {
    EncryptedResponse entry;
    // Naming every request entry uses up the two entries the request held, so one more name fails
    // the count check.
    for (const auto& e : request_.encrypted_request)
      entry.doubly_encrypted_id.push_back(server_.Doubly(e));
    entry.encrypted_bucket = std::move(bucket);
    entry.encryption_scheme = scheme;
    return entry;
  }

  BlindersId member_ = Id("member");
  BlindersId stranger_ = Id("stranger");
  Server server_;
  std::unique_ptr<PrivateMembershipBlindersMiniClient> client_;
  PrivateMembershipBlindersRequest request_;
};

TEST_F(MiniClientResponseTest, MemberGetsItsValuesAndNonMemberNothing) {
  std::string lookup = server_.Lookup(member_);
  EncryptedBucket bucket;
  // Two entries whose ids are prefixes of the member's lookup id, one that is not, and an entry
  // longer than the lookup id.
  bucket.encrypted_id = {lookup.substr(0, 8), "zzzzzzzz", lookup, lookup + "x"};
  // Entries 0 and 2 match the member's lookup, giving values first and second and metadata m0 and
  // m2. Entry 1 matches neither lookup, so its value, sealed for the stranger, is never decrypted.
  bucket.encrypted_value = {server_.Seal(member_, "first"), server_.Seal(stranger_, "other"),
                            server_.Seal(member_, "second"), server_.Seal(member_, "longer")};
  bucket.metadata = {{.field_1 = "m0"},
                     {.field_1 = "m1"},
                     {.field_1 = "m2", .unencrypted_metadata = "u"},
                     {.field_1 = "m3"}};
  PrivateMembershipBlindersResponse response;
  response.encrypted_response.push_back(Entry(bucket));
  auto results = client_->ProcessResponse(response);
  ASSERT_TRUE(results.ok()) << results.status();
  // The stranger's lookup matches no entry, so its result stays a non-member with no values.
  ASSERT_THAT(*results, SizeIs(2));
  const MembershipResult& member = (*results)[0];
  EXPECT_EQ(member.id, member_);
  EXPECT_TRUE(member.is_member);
  EXPECT_EQ(member.value, "first");
  EXPECT_THAT(member.values, ElementsAre("first", "second"));
  ASSERT_THAT(member.metadata, SizeIs(2));
  EXPECT_EQ(member.metadata[1].unencrypted_metadata, "u");
  const MembershipResult& stranger = (*results)[1];
  EXPECT_EQ(stranger.id, stranger_);
  EXPECT_FALSE(stranger.is_member);
  EXPECT_THAT(stranger.values, IsEmpty());
}

TEST_F(MiniClientResponseTest, ResponseMatrix) {
  const std::string lookup = server_.Lookup(member_);
  struct Case {
    const char* name;
    std::function<void(PrivateMembershipBlindersResponse&)> shape;
    absl::StatusCode code;  // kOk: processed
    const char* message;    // failure text, or nullptr
    bool member = false;    // for kOk: the member's result
    std::string value;
  } cases[] = {
      {"empty value makes a member without a value",
       [&](auto& r) {
         // The member's lookup matches, and the empty value makes it a member with no value; the
         // stranger's lookup matches nothing.
         r.encrypted_response.push_back(Entry({{lookup}, {""}, {}}));
       },
       absl::StatusCode::kOk, nullptr, true, ""},
      {"no response metadata: scheme 0 cannot decrypt",
       [&](auto& r) {
         // Scheme 0 is not a supported scheme, so DecryptValue refuses it as an invalid argument.
         r.encrypted_response.push_back(Entry({{lookup}, {server_.Seal(member_, "v")}, {}}, 0));
       },
       absl::StatusCode::kInvalidArgument, nullptr},
      {"unbinned value that fails to decrypt fails the call",
       [&](auto& r) {
         // The value is sealed under the stranger's key, so GCM rejects it under the member's key.
         // Without bins, that internal error ends the call.
         r.encrypted_response.push_back(Entry({{lookup}, {server_.Seal(stranger_, "v")}, {}}));
       },
       absl::StatusCode::kInternal, nullptr},
      {"binned: a value that fails to decrypt is skipped",
       [&](auto& r) {
         // The plain bucket stays empty; only the binned bucket, keyed by the member's 3-bit bin
         // index, is read.
         EncryptedResponse e = Entry({});
         e.num_bins = 8;
         e.binned_encrypted_bucket = {
             {*ComputeBinIndex(lookup, 8)}, {server_.Seal(stranger_, "v")}, {{.field_1 = "m"}}};
         r.encrypted_response.push_back(e);
       },
       absl::StatusCode::kOk, nullptr, false, ""},
      {"binned: the id's own value decrypts",
       [&](auto& r) {
         EncryptedResponse e = Entry({});
         e.num_bins = 8;
         std::string bin = *ComputeBinIndex(lookup, 8);
         // Both entries share the bin. The stranger's value fails and is skipped, while the
         // member's decrypts to "v".
         e.binned_encrypted_bucket = {
             {bin, bin}, {server_.Seal(stranger_, "x"), server_.Seal(member_, "v")}, {}};
         r.encrypted_response.push_back(e);
       },
       absl::StatusCode::kOk, nullptr, true, "v"},
      {"bins that are no power of two",
       [&](auto& r) {
         EncryptedResponse e = Entry({});
         // 6 is not a power of two, so computing the bin index fails before the empty bucket is
         // scanned.
         e.num_bins = 6;
         r.encrypted_response.push_back(e);
       },
       absl::StatusCode::kInvalidArgument, nullptr},
      {"queried id the request did not hold",
       [&](auto& r) {
         EncryptedResponse e = Entry({{lookup}, {""}, {}});
         // An id encrypted under a separate fresh key is absent from the map. It replaces the
         // stranger's entry, so the member is processed first, but the call still returns no
         // results.
         EncryptedRequest unknown{
             .encrypted_id =
                 *(*::blinders::ECCommutativeCipher::CreateWithNewKey(415, 0))->Encrypt("?")};
         e.doubly_encrypted_id[1] = server_.Doubly(unknown);
         r.encrypted_response.push_back(e);
       },
       absl::StatusCode::kInvalidArgument,
       "Processed response does not correspond to created request."},
      {"re-encrypted id that is no point",
       [&](auto& r) {
         EncryptedResponse e = Entry({});
         // Decrypt refuses this re-encrypted id, and the call fails before the map lookup.
         e.doubly_encrypted_id[0].reencrypted_id = std::string(1, '\x02') + std::string(32, '\xff');
         r.encrypted_response.push_back(e);
       },
       absl::StatusCode::kInvalidArgument, nullptr},
      {"values shorter than ids",
       [&](auto& r) {
         // Two ids against one value break the parallel lists.
         r.encrypted_response.push_back(Entry({{lookup, lookup}, {""}, {}}));
       },
       absl::StatusCode::kInvalidArgument, "Encrypted bucket lists differ in length."},
      {"metadata shorter than ids",
       [&](auto& r) {
         // A single metadata entry against two ids is neither empty nor the same length.
         r.encrypted_response.push_back(Entry({{lookup, lookup}, {"", ""}, {{}}}));
       },
       absl::StatusCode::kInvalidArgument, "Encrypted bucket lists differ in length."},
      {"unequal lists in the unused bucket",
       [&](auto& r) {
         EncryptedResponse e = Entry({{lookup}, {""}, {}});
         // The binned bucket is unused with num_bins at 0, but it is still checked.
         e.binned_encrypted_bucket.encrypted_id = {"a"};
         r.encrypted_response.push_back(e);
       },
       absl::StatusCode::kInvalidArgument, "Encrypted bucket lists differ in length."},
      {"a bucket at the entry bound is read",
       [&](auto& r) {
         // Exactly kMaxBucketEntries entries pass. Only the last id matches the member's lookup,
         // and its empty value needs no decryption.
         const size_t n = PrivateMembershipBlindersMiniClient::kMaxBucketEntries;
         EncryptedBucket bucket{std::vector<std::string>(n, "zz"), std::vector<std::string>(n), {}};
         bucket.encrypted_id.back() = lookup;
         r.encrypted_response.push_back(Entry(std::move(bucket)));
       },
       absl::StatusCode::kOk, nullptr, true, ""},
      {"a bucket beyond the entry bound is refused before any decryption",
       [&](auto& r) {
         const size_t n = PrivateMembershipBlindersMiniClient::kMaxBucketEntries + 1;
         // Empty ids match every lookup: each would cost a decryption.
         r.encrypted_response.push_back(
             Entry({std::vector<std::string>(n), std::vector<std::string>(n, "v"), {}}));
       },
       absl::StatusCode::kInvalidArgument, "Encrypted bucket holds too many entries."},
      {"a binned bucket beyond the entry bound",
       [&](auto& r) {
         // The binned bucket is bounded the same way even though the plain bucket is empty.
         const size_t n = PrivateMembershipBlindersMiniClient::kMaxBucketEntries + 1;
         EncryptedResponse e = Entry({});
         e.num_bins = 8;
         e.binned_encrypted_bucket = {std::vector<std::string>(n), std::vector<std::string>(n), {}};
         r.encrypted_response.push_back(e);
       },
       absl::StatusCode::kInvalidArgument, "Encrypted bucket holds too many entries."},
      {"more doubly encrypted ids than the request held",
       [&](auto& r) {
         EncryptedResponse e = Entry({{lookup}, {""}, {}});
         // Naming the member twice makes three named ids against the two entries sent.
         e.doubly_encrypted_id.push_back(e.doubly_encrypted_id[0]);
         r.encrypted_response.push_back(e);
       },
       absl::StatusCode::kInvalidArgument, "Response names more ids than the request held."},
  };
  // All cases run against the one client built in SetUp. ProcessResponse leaves its map and count
  // unchanged, so the cases do not affect one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateMembershipBlindersResponse response;
    c.shape(response);
    auto results = client_->ProcessResponse(response);
    if (c.code != absl::StatusCode::kOk) {
      EXPECT_EQ(results.status().code(), c.code) << results.status();
      if (c.message != nullptr) {
        EXPECT_EQ(results.status().message(), c.message);
      }
      continue;
    }
    ASSERT_TRUE(results.ok()) << results.status();
    // Result 0 belongs to the member, the first entry of the unsorted request.
    ASSERT_FALSE(results->empty());
    EXPECT_EQ((*results)[0].is_member, c.member);
    EXPECT_EQ((*results)[0].value, c.value);
  }
}

// A maximum of 3 adds dummies with empty public ids. The response names only those, so every
// lookup finds an entry without an index and is skipped.
TEST_F(MiniClientResponseTest, DummiesAndUnnamedIdsGiveNoResult) {
  auto client = *PrivateMembershipBlindersMiniClient::Create({member_}, Params(8, 2, 3));
  auto request = *client->CreateRequest(3);
  ASSERT_GE(request.encrypted_request.size(), 3u);
  EncryptedResponse entry;
  for (const auto& e : request.encrypted_request) {
    if (e.public_id.empty())
      entry.doubly_encrypted_id.push_back(server_.Doubly(e));  // dummies only
  }
  PrivateMembershipBlindersResponse response{.encrypted_response = {entry}};
  auto results = client->ProcessResponse(response);
  ASSERT_TRUE(results.ok()) << results.status();
  EXPECT_THAT(*results, IsEmpty());
  // An empty response: no results, no error.
  EXPECT_THAT(*client->ProcessResponse({}), IsEmpty());
}

// An id queried twice is sent twice; a server that answers every entry names it twice, which is
// within what the request held.
TEST_F(MiniClientResponseTest, RepeatedIdAnsweredForEachEntry) {
  // The repeated id encrypts to one point, so both named entries map to index 0, and both results
  // carry the member with value "v".
  auto client = *PrivateMembershipBlindersMiniClient::Create({member_, member_}, Params(8, 2, 0));
  auto request = *client->CreateRequest(3);
  ASSERT_EQ(request.encrypted_request.size(), 2u);
  EncryptedResponse entry;
  for (const auto& e : request.encrypted_request)
    entry.doubly_encrypted_id.push_back(server_.Doubly(e));
  // The request held 2 entries and the response names 2, so the count check passes.
  entry.encrypted_bucket = {{server_.Lookup(member_)}, {server_.Seal(member_, "v")}, {}};
  entry.encryption_scheme = AES_GCM_256;
  auto results = client->ProcessResponse({.encrypted_response = {entry}});
  ASSERT_TRUE(results.ok()) << results.status();
  ASSERT_THAT(*results, SizeIs(2));
  EXPECT_EQ((*results)[1].id, member_);
  EXPECT_EQ((*results)[1].value, "v");
}

}  // namespace
}  // namespace private_membership::blinders
