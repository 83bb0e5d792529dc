// The membership clients: how identifiers are normalised and hashed, what the request carries, and
// a member and a non-member over the test membership server, with every canned fault answered by
// "no value" and no crash. Also the group client's status handling, retries and timeout, and the
// registration with the host.
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_client.h"

#include <chrono>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/time/time.h"
#include "ads/conversion_tracking/app_conversion/odm/membership_registration.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_group_client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/host/host_app.h"
#include "platform/utilities/network.h"
#include "testing/loopback_server.h"
#include "testing/membership_peer.h"
#include "testing/proto_reader.h"

namespace {

using testing::HasSubstr;
using testing_support::MembershipFault;
using testing_support::MembershipPeer;
using testing_support::ProtoMessage;
using testing_support::Reply;

// App ID used by every client in these tests; the group tests use a different ID that needs
// percent-encoding.
constexpr char kAppID[] = "com.example.vault";

// Digests are compared as lowercase hex so that a failing expectation prints something readable.
std::string Hex(const std::string& bytes) { return absl::BytesToHexString(bytes); }

TEST(PSMNormalizationTest, EmailAddresses) {
  struct Row {
    const char* in;
    std::optional<std::string> out;
  } rows[] = {
      {"Some.One+1@Example.COM", "some.one+1@example.com"},  // other domains: only lowercased
      {"J.oI1i0o25x@duruzimail.com", "jollloozsx@duruzimail.com"},
      {"J.oI1i0o25x@DMail.com", "jollloozsx@duruzimail.com"},  // the alternative domain
      {"a@duruzimail", std::nullopt},                          // no dot after the at sign
      {"a@b@c.com", std::nullopt},
      {"plain", std::nullopt},
      {"", std::nullopt},
      {"a b@c.com", std::nullopt},
      {"ÄNN@Example.com", "änn@example.com"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    // Comparing whole optionals also checks the rows that expect nullopt, so a rejected address
    // must give nullopt rather than an empty string.
    EXPECT_EQ(NormalizedEmailAddress(row.in), row.out);
  }
}

TEST(PSMNormalizationTest, PhoneNumbers) {
  struct Row {
    const char* in;
    std::optional<std::string> out;
  } rows[] = {
      {"(555) 123-4567", "+5551234567"},
      {"+49 30/123.456\t7", "+49301234567"},
      {"+0123456", std::nullopt},          // first digit after + is 0
      {"1234567890123456", std::nullopt},  // 16 digits
      {"+12", "+12"},                      // two digits are enough
      {"+1", std::nullopt},
      {"555-CALL-NOW", std::nullopt},
      {"555\n1234", std::nullopt},  // line breaks are not removed
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    // As with e-mail, a row expecting nullopt passes only when the number is refused; "+12" shows
    // that two digits after the plus sign pass.
    EXPECT_EQ(NormalizedPhoneNumber(row.in), row.out);
  }
}

TEST(PSMNormalizationTest, Hashes) {
  // Checked against a known SHA-256 test value, so the helper returns the raw 32 digest bytes, not
  // text.
  EXPECT_EQ(Hex(SHA256OfString("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string hash = SHA256OfString("a@b.com");
  // SHA-256 of the 32 digest bytes of "a@b.com" followed by the app ID, worked out apart from
  // this code.
  EXPECT_EQ(Hex(SaltedSHA256OfString("a@b.com", kAppID)),
            "90f6b52c38bed21e70524160e996950e9adc6f8b51684e38d7ed994a29a2ebed");
  // Salting a string equals salting its digest, so SaltedSHA256OfString first hashes the text and
  // then salts that hash.
  EXPECT_EQ(SaltedSHA256OfString("a@b.com", kAppID), SaltedSHA256OfHash(hash, kAppID));
  // Only the first 32 bytes are salted, so 32 trailing bytes leave the result unchanged.
  EXPECT_EQ(SaltedSHA256OfHash(hash + std::string(32, 'x'), kAppID),
            SaltedSHA256OfHash(hash, kAppID));
  // One byte short of a digest: refused with nullopt instead of being padded or read past its end.
  EXPECT_EQ(SaltedSHA256OfHash(hash.substr(0, 31), kAppID), std::nullopt);
}

TEST(PSMClientTest, InitialisersSetKindUseCaseAndInputs) {
  const std::string email = "a@b.com";
  const std::string hash = SHA256OfString(email);
  // A 64-byte input; the "cached phone" row shows initWithHashedInput keeps all of it as
  // hashedInput() rather than cutting it to 32 bytes.
  const std::string longHash = hash + std::string(32, '\x01');
  struct Row {
    const char* name;
    std::shared_ptr<ZIRPrivateSetMembershipClient> client;
    int64_t type;
    int32_t useCase;
    int32_t prefix;
    std::string hashedInput;
  } rows[] = {
      {"e-mail", ZIRPrivateSetMembershipClient::initWithEmailAddress("A@B.com", kAppID), 1, 3, 14,
       hash},
      {"phone", ZIRPrivateSetMembershipClient::initWithPhoneNumber("+1 555", kAppID), 2, 7, 11,
       SHA256OfString("+1555")},
      {"e-mail, prefix", ZIRPrivateSetMembershipClient::initWithEmailAddress(email, kAppID, 9), 1,
       3, 9, hash},
      {"hashed e-mail", ZIRPrivateSetMembershipClient::initWithHashedEmailAddress(hash, kAppID, 12),
       3, 3, 12, hash},
      {"hashed phone", ZIRPrivateSetMembershipClient::initWithHashedPhoneNumber(hash, kAppID, 12),
       4, 7, 12, hash},
      {"cached phone", ZIRPrivateSetMembershipClient::initWithHashedInput(longHash, 4, kAppID, 11),
       4, 48, 11, longHash},
      {"cached e-mail", ZIRPrivateSetMembershipClient::initWithHashedInput(hash, 1, kAppID, 13), 1,
       47, 13, hash},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // ASSERT stops the whole test at the first null client, so the later rows only run after the
    // earlier initialisers succeed.
    ASSERT_NE(row.client, nullptr);
    EXPECT_EQ(row.client->inputType(), row.type);
    EXPECT_EQ(row.client->blindersUseCase(), row.useCase);
    EXPECT_EQ(row.client->prefixBitLength(), row.prefix);
    EXPECT_EQ(row.client->hashedInput(), row.hashedInput);
  }
  // A cached input made from an e-mail client queries the same value: same debug key.
  EXPECT_EQ(rows[0].client->debugKey(),
            ZIRPrivateSetMembershipClient::initWithHashedInput(hash, 1, kAppID, 13)->debugKey());
}

TEST(PSMClientTest, InitialisersAnswerNilForBadInput) {
  const std::string hash = SHA256OfString("a@b.com");
  // An empty app ID is refused even when the address is valid.
  EXPECT_EQ(ZIRPrivateSetMembershipClient::initWithEmailAddress("a@b.com", ""), nullptr);
  EXPECT_EQ(ZIRPrivateSetMembershipClient::initWithEmailAddress("not an address", kAppID), nullptr);
  EXPECT_EQ(ZIRPrivateSetMembershipClient::initWithPhoneNumber("+0", kAppID), nullptr);
  EXPECT_EQ(ZIRPrivateSetMembershipClient::initWithHashedEmailAddress("", kAppID, 14), nullptr);
  EXPECT_EQ(ZIRPrivateSetMembershipClient::initWithHashedPhoneNumber(hash, "", 14), nullptr);
  // initWithHashedInput refuses an empty hash before any salting.
  EXPECT_EQ(ZIRPrivateSetMembershipClient::initWithHashedInput("", 1, kAppID, 14), nullptr);
  // Shorter than a SHA-256 hash: refused instead of read past its end.
  EXPECT_EQ(ZIRPrivateSetMembershipClient::initWithHashedInput(hash.substr(0, 31), 1, kAppID, 14),
            nullptr);
  // A negative prefix bit length is refused.
  EXPECT_EQ(ZIRPrivateSetMembershipClient::initWithEmailAddress("a@b.com", kAppID, -1), nullptr);
}

TEST(PSMClientTest, RequestPayloadUrlAndDebugKey) {
  auto client = ZIRPrivateSetMembershipClient::initWithEmailAddress("a@b.com", kAppID, 10);
  ASSERT_NE(client, nullptr);
  // The default prefix is overridden with 10, which reappears below inside the request and as the
  // 2-byte prefix.
  std::optional<std::string> payload = client->payloadWithPSMRequest();
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(client->payloadWithPSMRequest(), payload);  // made once
  nlohmann::json json = nlohmann::json::parse(*payload);
  // The payload object has exactly one member, "psm_request".
  ASSERT_EQ(json.size(), 1u);
  std::string bytes;
  ASSERT_TRUE(absl::WebSafeBase64Unescape(json["psm_request"].get<std::string>(), &bytes));
  // The check runs on the whole JSON text, so no '=' may appear anywhere, including in the Base64
  // value.
  EXPECT_EQ(payload->find('='), std::string::npos);  // no padding
  // The request is read field by field with the test proto reader, with no generated message type,
  // so these checks follow field numbers only.
  auto request = ProtoMessage::Parse(bytes);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->varint(3).value(), 3u);  // use case
  EXPECT_EQ(request->message(2)->varint(2).value(), 2u);
  // The prefix bit length passed to the initialiser is carried at field 3 of field 2.
  EXPECT_EQ(request->message(2)->varint(3).value(), 10u);
  auto entries = request->messages(1);
  // The request has no dummy entries: exactly one entry for the one identifier.
  ASSERT_EQ(entries->size(), 1u);
  // The entry carries the app ID in field 3.
  EXPECT_EQ(entries->at(0).string(3).value(), kAppID);
  EXPECT_EQ(entries->at(0).string(1).value().size(), 2u);  // 10 bits
  EXPECT_EQ(entries->at(0).string(2).value().size(), 33u);
  // The identifier never appears in the payload.
  EXPECT_THAT(*payload, testing::Not(HasSubstr("a@b.com")));

  // The base URL is global, so it is set for this check and restored with an empty string straight
  // away, which keeps other tests on the default.
  ZIRSetMembershipServiceBaseURL("https://psm.test");
  EXPECT_EQ(client->PSMRequestURLWithRetryCount(2),
            "https://psm.test/pagead/conversion/app/psm?version=1.1&retry_count=2");
  ZIRSetMembershipServiceBaseURL("");

  std::string key;
  ASSERT_TRUE(absl::WebSafeBase64Unescape(*client->debugKey(), &key));
  const std::string psmInput = SaltedSHA256OfString("a@b.com", kAppID);
  // The debug key decodes to the salted hash twice: once for the non-sensitive part and once for
  // the sensitive part of the request.
  EXPECT_EQ(key, psmInput + psmInput);
}

// Posts through the network object to the test server on the manual runtime.
class PSMExchangeTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override {
    MembershipPeer::Options options;
    // The peer's stall lasts 4 seconds: longer than the 1-second timeout used by the stall cases,
    // and shorter than the 20-second timeout used everywhere else.
    options.stall = std::chrono::seconds(4);
    peer_ = MembershipPeer::start(options).value();
    const std::string psmInput = SaltedSHA256OfString("member@example.com", kAppID);
    // The membership client queries with the app-salted hash as both ids, so the member is stored
    // under that value.
    peer_->addMember({.non_sensitive_id = psmInput, .sensitive_id = psmInput}, "value-1");
    // The group client queries with the unsalted hash as both ids, so the group member is stored
    // under the plain SHA-256 digest.
    peer_->addMember({.non_sensitive_id = SHA256OfString("member@example.com"),
                      .sensitive_id = SHA256OfString("member@example.com")},
                     "group-9");
    network_->setTimeoutInterval(20);  // generous for slow (sanitizer) builds
    // Both services point at the same loopback peer, which tells them apart by request path.
    ZIRSetMembershipServiceBaseURL(peer_->url(""));
    ZIRSetGroupIDServiceBaseURL(peer_->url(""));
  }
  void TearDown() override {
    // Empty strings restore the default base URLs, because these setters are global and would
    // otherwise leak into later tests.
    ZIRSetMembershipServiceBaseURL("");
    ZIRSetGroupIDServiceBaseURL("");
  }

  // The controller's road for one client: post, then parse the body of a successful reply.
  std::optional<std::string> Query(APMPrivateSetMembershipClient& client) {
    // A failed post (transport error or a status other than 200) yields nullopt before parsing, so
    // Query cannot tell a fault from a non-member.
    std::optional<std::string> body = Post(client);
    if (!body) return std::nullopt;
    return client.parsedPSMValueFromResponse(*body);
  }

  // The body of a successful reply to the client's request.
  std::optional<std::string> Post(APMPrivateSetMembershipClient& client) {
    std::optional<std::string> body;
    bool done = false;
    // The URL and the payload are dereferenced without a check, so the client must already have
    // produced both.
    network_->postURL(*client.PSMRequestURLWithRetryCount(0), *client.payloadWithPSMRequest(),
                      platform::dispatch::makeSerialQueue("worker"), false,
                      [&](const std::optional<VUZHTTPResponse>& response, const std::string& data,
                          const absl::Status& error) {
                        // Only status 200 counts as success here; the group client also accepts
                        // 204 and 304.
                        if (error.ok() && response && response->statusCode == 200) body = data;
                        done = true;
                      });
    // Replies are delivered on the "worker" queue of the manual runtime, so the runtime is pumped
    // until the handler sets done.
    runtime_->runUntil([&] { return done; });
    return body;
  }

  std::unique_ptr<MembershipPeer> peer_;
  // The network object is created once per fixture with the loopback address as its reachability
  // host.
  std::shared_ptr<VUZAvavodu> network_ = VUZAvavodu::initWithReachabilityHost("127.0.0.1");
};

TEST_F(PSMExchangeTest, MemberGetsItsValueAndNonMemberNil) {
  auto member = ZIRPrivateSetMembershipClient::initWithEmailAddress("Member@Example.com", kAppID);
  // The value is the member's stored bytes as web-safe Base64 without padding.
  EXPECT_EQ(Query(*member), absl::WebSafeBase64Escape("value-1"));
  auto cached =
      ZIRPrivateSetMembershipClient::initWithHashedInput(member->hashedInput(), 1, kAppID, 13);
  EXPECT_EQ(Query(*cached), absl::WebSafeBase64Escape("value-1"));
  auto stranger = ZIRPrivateSetMembershipClient::initWithEmailAddress("other@example.com", kAppID);
  // A non-member gets nullopt, the same as every fault in the next test.
  EXPECT_EQ(Query(*stranger), std::nullopt);
  // Index 0 is the first member query, so it carries retry count 0.
  ASSERT_EQ(peer_->server().requests()[0].path, "/pagead/conversion/app/psm");
  EXPECT_EQ(peer_->server().requests()[0].query, "version=1.1&retry_count=0");
}

TEST_F(PSMExchangeTest, HostileRepliesGiveNoValue) {
  auto member = ZIRPrivateSetMembershipClient::initWithEmailAddress("member@example.com", kAppID);
  for (MembershipFault fault :
       {MembershipFault::kNotJson, MembershipFault::kWrongType, MembershipFault::kBadBase64,
        MembershipFault::kTruncated, MembershipFault::kInvalidPoint, MembershipFault::kUnequalLists,
        MembershipFault::kUnknownQueriedId, MembershipFault::kTooManyIds,
        MembershipFault::kOversizeField, MembershipFault::kServerError, MembershipFault::kStall}) {
    SCOPED_TRACE(static_cast<int>(fault));
    peer_->setFault(fault);
    // The 1-second timeout is shorter than the peer's 4-second stall, so the stalled request fails
    // by timeout; every other fault keeps 20 seconds.
    network_->setTimeoutInterval(fault == MembershipFault::kStall ? 1 : 20);
    EXPECT_EQ(Query(*member), std::nullopt);
  }
  // These bodies go straight to the parser: none is an object with a non-empty string
  // "psm_response", so each yields nullopt.
  for (const char* body : {"", "[]", "{}", "{\"psm_response\": 5}", "{\"psm_response\": null}",
                           "{\"psm_response\": \"\"}"}) {
    EXPECT_EQ(member->parsedPSMValueFromResponse(body), std::nullopt) << body;
  }
  peer_->setFault(MembershipFault::kNone);
  // After the faults are cleared, the same client still gets its value, so a failed reply leaves
  // no state behind in the client.
  EXPECT_EQ(Query(*member), absl::WebSafeBase64Escape("value-1"));
}

// The member's reply padded with JSON values up to the reply bound still gives the value; one value
// more and the reply gives none.
TEST_F(PSMExchangeTest, AReplyPastTheJSONValueBoundGivesNoValue) {
  auto member = ZIRPrivateSetMembershipClient::initWithEmailAddress("member@example.com", kAppID);
  std::optional<std::string> body = Post(*member);
  ASSERT_TRUE(body.has_value());
  // The real reply opens with "psm_response" as its first member; the padding below relies on
  // this.
  ASSERT_EQ(body->substr(0, 17), "{\"psm_response\":\"");
  // The reply is an object and one string; the padding adds an array of zeros.
  auto padded = [&](size_t values) {
    std::string zeros;
    // The loop counts the object, the "pad" array and the string as the first three values; for
    // values = 5 it adds "0,0", giving 1 object + 1 array + 2 zeros + 1 string = 5 JSON values.
    for (size_t i = 3; i < values; ++i) zeros += zeros.empty() ? "0" : ",0";
    // Dropping the reply's leading brace places "pad" as the first member of the same object.
    return "{\"pad\":[" + zeros + "]," + body->substr(1);
  };
  EXPECT_EQ(member->parsedPSMValueFromResponse(padded(kZIRMaxReplyJSONValues)),
            absl::WebSafeBase64Escape("value-1"));
  // One zero more puts the reply one value past kZIRMaxReplyJSONValues, and the parser then
  // refuses the whole body.
  EXPECT_EQ(member->parsedPSMValueFromResponse(padded(kZIRMaxReplyJSONValues + 1)), std::nullopt);
}

// The group client, its status handling and its retry count.
class GroupClientTest : public PSMExchangeTest {
 protected:
  struct Outcome {
    std::optional<std::string> value;
    absl::Status error;
  };
  Outcome Fetch(ZIRPrivateSetMembershipGroupClient& client) {
    std::optional<Outcome> outcome;
    client.fetchGroupIDWithNetwork(
        network_, [&](const std::optional<std::string>& value, const absl::Status& error) {
          outcome = Outcome{value, error};
        });
    runtime_->runUntil([&] { return outcome.has_value(); });
    // If the runtime stops before the completion runs, a DeadlineExceeded outcome is returned, so
    // the test fails on its checks instead of reading an empty optional.
    return outcome.value_or(Outcome{std::nullopt, absl::DeadlineExceededError("no completion")});
  }
  std::shared_ptr<ZIRPrivateSetMembershipGroupClient> NewClient() {
    return ZIRPrivateSetMembershipGroupClient::initWithHashedInput(
        SHA256OfString("member@example.com"), 1, "com.example.vault&x=1", 22);
  }
};

TEST_F(GroupClientTest, MemberGetsItsGroupId) {
  // The group client refuses an empty hash as well.
  EXPECT_EQ(ZIRPrivateSetMembershipGroupClient::initWithHashedInput("", 1, kAppID, 22), nullptr);
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  Outcome outcome = Fetch(*client);
  EXPECT_TRUE(outcome.error.ok()) << outcome.error;
  EXPECT_EQ(outcome.value, absl::WebSafeBase64Escape("group-9"));
  // A successful fetch leaves the retry count at 0.
  EXPECT_EQ(client->retryCount(), 0);
  auto request = peer_->server().requests().back();
  EXPECT_EQ(request.path, "/muf/psm/groupids");
  // The app ID arrives as "com.example.vault%26x%3D1", so its '&' and '=' cannot split the query.
  EXPECT_EQ(request.query, "version=1.0&bundle_id=com.example.vault%26x%3D1&retry_count=0");
}

TEST_F(GroupClientTest, StatusTable) {
  struct Row {
    int status;
    std::string body;
    bool success;
  } rows[] = {
      {200, "", true}, {204, "", true}, {304, "", true}, {500, "", false}, {404, "{}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    auto client = NewClient();
    // The canned reply replaces the peer's real answer for the next request on this path only.
    peer_->server().enqueueReply("/muf/psm/groupids", Reply(row.status, row.body));
    Outcome outcome = Fetch(*client);
    EXPECT_EQ(outcome.value, std::nullopt);
    if (row.success) {
      EXPECT_TRUE(outcome.error.ok()) << outcome.error;
      EXPECT_EQ(client->retryCount(), 0);
    } else {
      // A failed status is an error, never "no match".
      EXPECT_EQ(outcome.error.code(), absl::StatusCode::kUnavailable);
      EXPECT_THAT(outcome.error.message(), HasSubstr(std::to_string(row.status)));
      // Each client is new, so one failure raises its count from 0 to 1.
      EXPECT_EQ(client->retryCount(), 1);
    }
  }
}

// A reply past the membership network's cap: an error page fails as its status does, a success
// for its size; either is a failure that raises the retry count. Read as the server sends it (its
// status with a body of 8 MiB, announced or chunked, over a tight link), no more than the cap and
// what the link's buffers hold was sent before the network stopped reading.
TEST_F(GroupClientTest, AReplyPastTheCapFailsAsItsStatusSays) {
  struct RestoreBuffer {
    // The destructor restores the receive buffer even when an ASSERT leaves the test early.
    ~RestoreBuffer() { VUZAvavodu::setReceiveBufferForTesting(std::nullopt); }
  } restore;
  VUZAvavodu::setReceiveBufferForTesting(testing_support::kTightLinkBufferBytes);
  MembershipPeer::Options tight;
  tight.send_buffer_bytes = testing_support::kTightLinkBufferBytes;
  // Replacing peer_ stops the fixture's peer; this one has a tight send buffer, so the bytes the
  // server manages to send show when the network stopped reading.
  peer_ = MembershipPeer::start(tight).value();
  // Only the group service is repointed at the new peer, because only the group client is used
  // here.
  ZIRSetGroupIDServiceBaseURL(peer_->url(""));
  network_->setMaximumResponseSize(kZIRMaxResponseBytes);
  // One byte past the cap is enough to trip it.
  const std::string pastTheCap(kZIRMaxResponseBytes + 1, 'x');
  using Length = Reply::Length;
  // 8 << 20 = 8,388,608 bytes, far past the cap.
  constexpr size_t kMade = 8 << 20;
  struct Row {
    const char* name;
    Reply reply;
    absl::StatusCode code;
    std::shared_ptr<testing_support::SentBytes> sent;
  };
  std::vector<Row> rows = {
      {"503", Reply(503, pastTheCap), absl::StatusCode::kUnavailable, nullptr},
      {"429", Reply(429, pastTheCap), absl::StatusCode::kUnavailable, nullptr},
      {"200", Reply(200, pastTheCap), absl::StatusCode::kResourceExhausted, nullptr},
  };
  for (const auto& [name, status, length, code] :
       std::initializer_list<std::tuple<const char*, int, Length, absl::StatusCode>>{
           {"500 with its length", 500, Length::kAnnounced, absl::StatusCode::kUnavailable},
           {"500 chunked", 500, Length::kUnannounced, absl::StatusCode::kUnavailable},
           {"404 with its length", 404, Length::kAnnounced, absl::StatusCode::kUnavailable},
           {"404 chunked", 404, Length::kUnannounced, absl::StatusCode::kUnavailable},
           {"200 chunked", 200, Length::kUnannounced, absl::StatusCode::kResourceExhausted}}) {
    auto sent = std::make_shared<testing_support::SentBytes>();
    // A generated body of kMade bytes, sent with or without a length header; the shared counter
    // records how many bytes actually left the server.
    rows.push_back({name, Reply::made(status, kMade, length).countingSent(sent), code, sent});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = NewClient();
    peer_->server().enqueueReply("/muf/psm/groupids", row.reply);
    Outcome outcome = Fetch(*client);
    EXPECT_EQ(outcome.value, std::nullopt);
    EXPECT_EQ(outcome.error.code(), row.code) << outcome.error;
    if (row.code == absl::StatusCode::kUnavailable) {
      // Only an Unavailable failure carries the status in its message.
      EXPECT_THAT(outcome.error.message(), HasSubstr(std::to_string(row.reply.status)));
    }
    // Every row, whatever its code, raises a new client's count to exactly 1.
    EXPECT_EQ(client->retryCount(), 1);
    if (row.sent) {
      // The count is read only after the server has finished sending, bounded by 30 seconds, so it
      // is final.
      ASSERT_TRUE(row.sent->ended.WaitForNotificationWithTimeout(absl::Seconds(30)));
      // At most the cap plus what the tight link can hold in flight was sent, so the client
      // stopped reading instead of draining 8 MiB.
      EXPECT_LE(row.sent->bytes.load(),
                kZIRMaxResponseBytes + testing_support::kTightLinkInFlightBytes);
    }
  }
}

TEST_F(GroupClientTest, FailuresRaiseTheRetryCountOfTheNextAttempt) {
  auto client = NewClient();
  peer_->server().enqueueReply("/muf/psm/groupids", Reply(500));
  // First failure: a status error; the retry count becomes 1.
  EXPECT_FALSE(Fetch(*client).error.ok());
  peer_->server().enqueueReply("/muf/psm/groupids", Reply::dropConnection());
  // Second failure: a dropped connection surfaces as Unavailable; the count becomes 2.
  EXPECT_EQ(Fetch(*client).error.code(), absl::StatusCode::kUnavailable);
  peer_->setFault(MembershipFault::kStall);
  network_->setTimeoutInterval(1);
  // Third failure: the 1-second timeout fires during the 4-second stall and gives
  // DeadlineExceeded; the count becomes 3.
  EXPECT_EQ(Fetch(*client).error.code(), absl::StatusCode::kDeadlineExceeded);
  network_->setTimeoutInterval(20);
  peer_->setFault(MembershipFault::kNone);
  Outcome outcome = Fetch(*client);
  EXPECT_EQ(outcome.value, absl::WebSafeBase64Escape("group-9"));
  // Success does not raise the count, so it stays at the three failures.
  EXPECT_EQ(client->retryCount(), 3);
  auto requests = peer_->server().requests();
  ASSERT_EQ(requests.size(), 4u);
  // The fourth request was sent with the count as it stood then: three failures.
  EXPECT_THAT(requests[3].query, HasSubstr("retry_count=3"));
  // Every attempt sends the same request.
  EXPECT_EQ(requests[0].body, requests[3].body);
}

TEST(MembershipRegistrationTest, HostHandsOutTheFactories) {
  // The host registry is global: it is reset before this test and again at the end, so no
  // registration leaks into other tests.
  VURApp::resetForTesting();
  ZIRRegisterMembershipClients();
  ASSERT_TRUE(VURApp::configureWithOptions(VUROptions{}));
  auto factory = VURApp::defaultApp()->component<ZIRPrivateSetMembershipClientFactory>(
      kZIRPrivateSetMembershipClientProtocol);
  ASSERT_NE(factory, nullptr);
  auto client = factory->initWithEmailAddressPrefix("a@b.com", kAppID, 14);
  ASSERT_NE(client, nullptr);
  // A factory-made e-mail client has input type 1, as the direct e-mail initialisers do.
  EXPECT_EQ(client->inputType(), 1);
  // A number the normaliser refuses makes the factory return null as well.
  EXPECT_EQ(factory->initWithPhoneNumber("nope", kAppID), nullptr);
  auto groups = VURApp::defaultApp()->component<ZIRPrivateSetMembershipGroupClientFactory>(
      kZIRPrivateSetMembershipGroupClientProtocol);
  ASSERT_NE(groups, nullptr);
  EXPECT_NE(groups->initWithHashedInput(SHA256OfString("a@b.com"), 1, kAppID, 22), nullptr);
  VURApp::resetForTesting();
}

}  // namespace
