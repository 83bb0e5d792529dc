// The membership exchange over a real loopback server: the request travels as the clients send it
// (JSON {"psm_request": web-safe Base64} posted by the network object) to the test membership
// server, and its answer is read back through the clients' own parser
// (ZIRParsePSMValueFromResponse: strict web-safe Base64, the bridge and the mini client). Every
// canned fault of the server ends in a clear error or no member, never a crash or a false "member".
#include <chrono>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_client.h"
#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"
#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/utilities/network.h"
#include "testing/membership_peer.h"

namespace {

using private_membership::blinders::BlindersId;
using private_membership::blinders::PrivateMembershipBlindersMiniClient;
using testing_support::MembershipFault;
using testing_support::MembershipPeer;

// The road of one query as a membership client takes it; the member's value, nullopt for no
// member, or the reason the reply was refused.
absl::StatusOr<std::optional<std::string>> Query(MembershipPeer& peer, VUZAvavodu& network,
                                                 platform::dispatch::ManualRuntime& runtime,
                                                 const std::string& id) {
  auto client = PrivateMembershipBlindersMiniClient::Create(
      {BlindersId{.public_id = "app", .non_sensitive_id = id, .sensitive_id = id}},
      {.hashed_non_sensitive_id_prefix_bit_length = 4,
       .hash_type = 2,
       .max_hash_prefixes_count = 0});
  if (!client.ok()) return client.status();
  auto request = (*client)->CreateRequest(3);
  if (!request.ok()) return request.status();
  std::string text;
  absl::WebSafeBase64Escape(SerializePSMRequest(*request), &text);
  const std::string payload = ZIRPSMPayload(text).value_or("");

  std::optional<absl::StatusOr<std::string>> reply;
  network.postURL(peer.url("/pagead/conversion/app/psm?version=1.1&retry_count=0"), payload,
                  platform::dispatch::makeSerialQueue("replies"), false,
                  [&](const std::optional<VUZHTTPResponse>& response, const std::string& body,
                      const absl::Status& error) {
                    if (!error.ok()) {
                      reply = error;
                    } else if (!response || response->statusCode != 200) {
                      reply = absl::UnavailableError("HTTP status");
                    } else {
                      reply = body;
                    }
                  });
  runtime.runUntil([&] { return reply.has_value(); });
  if (!reply.has_value()) return absl::DeadlineExceededError("no reply");
  if (!reply->ok()) return reply->status();

  // The reply is read as the clients read it: the client's own parser, with its strict decoder.
  std::optional<std::string> value = ZIRParsePSMValueFromResponse(**client, **reply);
  if (!value.has_value()) return std::optional<std::string>();
  std::string bytes;
  if (!absl::WebSafeBase64Unescape(*value, &bytes)) {
    return absl::InternalError("the parser's value is not web-safe Base64");
  }
  return std::optional<std::string>(bytes);
}

class MembershipExchangeTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override {
    MembershipPeer::Options options;
    // A stalled answer waits until the server stops: only the client's own time limit can end
    // that row, however slowly the machine runs.
    options.stall = std::chrono::hours(1);
    options.oversize_body_bytes = size_t{3} << 20;
    peer_ = MembershipPeer::start(options).value();
    peer_->addMember({.non_sensitive_id = "alice@example.com", .sensitive_id = "alice@example.com"},
                     "group-7");
    network_->setMaximumResponseSize(size_t{2} << 20);
    // Generous for slow (sanitizer) builds; the stall row shortens it.
    network_->setTimeoutInterval(20);
  }

  std::unique_ptr<MembershipPeer> peer_;
  std::shared_ptr<VUZAvavodu> network_ = VUZAvavodu::initWithReachabilityHost("127.0.0.1");
};

TEST_F(MembershipExchangeTest, MemberGetsItsValueAndNonMemberNone) {
  auto member = Query(*peer_, *network_, *runtime_, "alice@example.com");
  ASSERT_TRUE(member.ok()) << member.status();
  EXPECT_EQ(*member, "group-7");
  auto stranger = Query(*peer_, *network_, *runtime_, "bob@example.com");
  ASSERT_TRUE(stranger.ok()) << stranger.status();
  EXPECT_EQ(*stranger, std::nullopt);
  EXPECT_EQ(peer_->answeredCount(), 2u);
}

TEST_F(MembershipExchangeTest, EveryCannedFaultIsAClearErrorOrNoMember) {
  // A reply that arrives but does not read gives no value (the parser's reasons are tested with
  // the bridge and the mini client); one that does not arrive whole is the network's error.
  struct Row {
    MembershipFault fault;
    absl::StatusCode code;  // kOk: the reply was read and gave no member
    const char* message;    // nullptr: any text
  } rows[] = {
      {MembershipFault::kNotJson, absl::StatusCode::kOk, nullptr},
      {MembershipFault::kWrongType, absl::StatusCode::kOk, nullptr},
      {MembershipFault::kBadBase64, absl::StatusCode::kOk, nullptr},
      {MembershipFault::kTruncated, absl::StatusCode::kOk, nullptr},
      {MembershipFault::kOversizeField, absl::StatusCode::kOk, nullptr},
      {MembershipFault::kInvalidPoint, absl::StatusCode::kOk, nullptr},
      {MembershipFault::kUnequalLists, absl::StatusCode::kOk, nullptr},
      {MembershipFault::kUnknownQueriedId, absl::StatusCode::kOk, nullptr},
      {MembershipFault::kTooManyIds, absl::StatusCode::kOk, nullptr},
      {MembershipFault::kOversizeBody, absl::StatusCode::kResourceExhausted, nullptr},
      {MembershipFault::kStall, absl::StatusCode::kDeadlineExceeded, nullptr},
      {MembershipFault::kServerError, absl::StatusCode::kUnavailable, "HTTP status"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.fault));
    peer_->setFault(row.fault);
    network_->setTimeoutInterval(row.fault == MembershipFault::kStall ? 1 : 20);
    auto result = Query(*peer_, *network_, *runtime_, "alice@example.com");
    EXPECT_EQ(result.status().code(), row.code) << result.status();
    if (result.ok()) {
      EXPECT_EQ(*result, std::nullopt);  // never a false "member"
    } else if (row.message != nullptr) {
      EXPECT_EQ(result.status().message(), row.message);
    }
  }
  // The server is still sound afterwards.
  peer_->setFault(MembershipFault::kNone);
  auto last = Query(*peer_, *network_, *runtime_, "alice@example.com");
  ASSERT_TRUE(last.ok()) << last.status();
  EXPECT_EQ(*last, "group-7");
}

}  // namespace
