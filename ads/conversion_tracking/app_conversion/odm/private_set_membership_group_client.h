// ZIRPrivateSetMembershipGroupClient: the group-id membership query. From the SHA-256 of the user's
// normalised e-mail address (cached by the controller from an earlier membership client) it asks
// the group-id service, with the same private-set-membership exchange, for the user's group
// identifier. Unlike the membership client it builds its request once, at creation, sends it itself
// through the network object it is given, and counts its failed attempts: each failure raises the
// retry count that the next attempt's URL carries. Replies are handled on its own serial queue
// "ZIRGroupClient". Nothing is logged here; the controller decides on retries.
#ifndef ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_PRIVATE_SET_MEMBERSHIP_GROUP_CLIENT_H_
#define ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_PRIVATE_SET_MEMBERSHIP_GROUP_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/host/membership_interop.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

// The group-id service's base URL; tests point it at a loopback server. Empty restores the default.
void ZIRSetGroupIDServiceBaseURL(std::string url);
std::string ZIRGroupIDServiceBaseURL();

class ZIRPrivateSetMembershipGroupClient
    : public ZIRPrivateSetMembershipGroupClientProtocol,
      public std::enable_shared_from_this<ZIRPrivateSetMembershipGroupClient> {
 public:
  static constexpr int32_t kUseCase = 46;

  // nullptr for an empty hash or when the request cannot be made.
  static std::shared_ptr<ZIRPrivateSetMembershipGroupClient> initWithHashedInput(
      std::string_view hash, int64_t inputType, std::string_view appID, int32_t prefixBitLength);

  std::string hashedInput() const override { return hashedInput_; }
  int32_t prefixBitLength() const override { return prefixBitLength_; }
  int64_t inputType() const override { return inputType_; }
  void fetchGroupIDWithNetwork(std::shared_ptr<VUZAvavodu> network, Completion completion) override;

  std::optional<std::string> payloadWithPSMRequest() const;
  std::string PSMRequestURLWithRetryCount(int32_t retryCount) const;
  std::optional<std::string> parsedPSMValueFromResponse(const std::string& body);
  int32_t retryCount() const { return retryCount_.load(); }

 private:
  ZIRPrivateSetMembershipGroupClient() = default;

  std::unique_ptr<private_membership::blinders::PrivateMembershipBlindersMiniClient>
      blindersClient_;
  std::string serializedBlindersRequest_;
  std::string hashedInput_;
  std::string appID_;
  int64_t inputType_ = 0;
  int32_t prefixBitLength_ = 0;
  platform::dispatch::QueuePtr serialQueue_;
  std::atomic<int32_t> retryCount_{0};
};

#endif  // ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_PRIVATE_SET_MEMBERSHIP_GROUP_CLIENT_H_
