/*
 * Looks up a group ID for a hashed identifier: the hash is used unsalted as both parts of a
 * one-entry blinders request, which is serialised to web-safe Base64 once when the client is made.
 * fetchGroupIDWithNetwork posts that payload to the group service, with the app ID percent-encoded
 * in the URL, and receives the reply on the client's serial queue. A success status hands the body
 * to the parser shared with the membership client; any other outcome becomes a status error and
 * raises an atomic retry count, which the next request's URL carries. The service base URL can be
 * swapped through the shared base-URL setter.
 */
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_group_client.h"

#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_client.h"
#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"
#include "platform/utilities/network.h"

namespace {

using private_membership::blinders::BlindersId;
using private_membership::blinders::PrivateMembershipBlindersMiniClient;
using private_membership::blinders::PrivateMembershipBlindersParameters;

constexpr char kDefaultGroupServiceBaseURL[] = "https://groupid-psm.duruzi.com";

// A query value: unreserved characters stay, every other byte is percent-encoded.
std::string PercentEncoded(std::string_view text) {
  std::string out;
  // Reading the bytes as unsigned char makes bytes 0x80 and above encode as two hex digits instead
  // of as negative values.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += absl::StrFormat("%%%02X", c);
    }
  }
  return out;
}

// Only 200, 304 and 204 count as success; 204 and 304 usually carry no body, which parses to no
// value but still completes without an error.
bool IsSuccessStatus(int status) {
  return status == kVUZAvavoduHTTPStatusOK || status == kVUZAvavoduHTTPStatusNotModified ||
         status == kVUZAvavoduHTTPStatusNoContent;
}

}  // namespace

void ZIRSetGroupIDServiceBaseURL(std::string url) {
  ZIRSetServiceBaseURL(kDefaultGroupServiceBaseURL, std::move(url));
}

std::string ZIRGroupIDServiceBaseURL() { return ZIRServiceBaseURL(kDefaultGroupServiceBaseURL); }

std::shared_ptr<ZIRPrivateSetMembershipGroupClient>
ZIRPrivateSetMembershipGroupClient::initWithHashedInput(std::string_view hash, int64_t inputType,
                                                        std::string_view appID,
                                                        int32_t prefixBitLength) {
  // Only emptiness is checked here; no minimum hash length is required.
  if (hash.empty()) return nullptr;
  BlindersId id{
      .public_id = "", .non_sensitive_id = std::string(hash), .sensitive_id = std::string(hash)};
  PrivateMembershipBlindersParameters parameters{
      .hashed_non_sensitive_id_prefix_bit_length = prefixBitLength,
      .hash_type = 2,
      .max_hash_prefixes_count = 0};
  auto mini = PrivateMembershipBlindersMiniClient::Create({std::move(id)}, parameters);
  // A failure to create the mini client or its request yields nullptr, so a non-null client always
  // has a serialised request.
  if (!mini.ok()) return nullptr;
  auto request = (*mini)->CreateRequest(kUseCase);
  if (!request.ok()) return nullptr;
  std::shared_ptr<ZIRPrivateSetMembershipGroupClient> client(
      new ZIRPrivateSetMembershipGroupClient());
  client->blindersClient_ = std::move(*mini);
  // The request is serialised once here, so every fetch and every retry sends identical bytes.
  absl::WebSafeBase64Escape(SerializePSMRequest(*request), &client->serializedBlindersRequest_);
  client->hashedInput_ = std::string(hash);
  client->appID_ = std::string(appID);
  client->inputType_ = inputType;
  client->prefixBitLength_ = prefixBitLength;
  // Both network replies and the failure for a missing network complete on this queue.
  client->serialQueue_ = platform::dispatch::makeSerialQueue("ZIRGroupClient");
  return client;
}

std::optional<std::string> ZIRPrivateSetMembershipGroupClient::payloadWithPSMRequest() const {
  // An empty serialised request would give nullopt; the fetch then posts an empty body.
  return ZIRPSMPayload(serializedBlindersRequest_);
}

std::string ZIRPrivateSetMembershipGroupClient::PSMRequestURLWithRetryCount(
    int32_t retryCount) const {
  return absl::StrFormat("%s/muf/psm/groupids?version=1.0&bundle_id=%s&retry_count=%d",
                         ZIRGroupIDServiceBaseURL(), PercentEncoded(appID_), retryCount);
}

std::optional<std::string> ZIRPrivateSetMembershipGroupClient::parsedPSMValueFromResponse(
    const std::string& body) {
  return ZIRParsePSMValueFromResponse(*blindersClient_, body);
}

void ZIRPrivateSetMembershipGroupClient::fetchGroupIDWithNetwork(
    std::shared_ptr<VUZAvavodu> network, Completion completion) {
  // The count is read when the fetch starts, so the URL reports the failures that came before it.
  const std::string url = PSMRequestURLWithRetryCount(retryCount_.load());
  std::optional<std::string> payload = payloadWithPSMRequest();
  if (network == nullptr) {
    // The missing network is reported asynchronously on the queue, raising the count like any
    // other failure, so callers always get their completion later and never inside this call.
    serialQueue_->async([self = shared_from_this(), completion = std::move(completion)] {
      self->retryCount_.fetch_add(1);
      if (completion) completion(std::nullopt, absl::FailedPreconditionError("no network object"));
    });
    return;
  }
  // The handler holds the client, so it lives while the reply is outstanding.
  network->postURL(
      url, payload.value_or(std::string()), serialQueue_, /*usingBackgroundSession=*/false,
      [self = shared_from_this(), completion = std::move(completion)](
          const std::optional<VUZHTTPResponse>& response, const std::string& body,
          const absl::Status& error) {
        // Success leaves the retry count untouched.
        if (error.ok() && response.has_value() && IsSuccessStatus(response->statusCode)) {
          std::optional<std::string> value = self->parsedPSMValueFromResponse(body);
          if (completion) completion(value, absl::OkStatus());
          return;
        }
        // Every failure raises the count before completing, so the next URL reports it.
        self->retryCount_.fetch_add(1);
        // A body refused for its size keeps its status: an error page past the cap fails as its
        // status does.
        const bool errorPage = absl::IsResourceExhausted(error) && response.has_value() &&
                               !IsSuccessStatus(response->statusCode);
        // A transport error without an error status is passed through unchanged: ResourceExhausted
        // with status 200, a timeout, a dropped connection. An error status, alone or refused for
        // its size, becomes Unavailable "HTTP status 503"; with no response the status reads 0.
        absl::Status failure =
            !error.ok() && !errorPage
                ? error
                : absl::UnavailableError(absl::StrFormat(
                      "HTTP status %d", response.has_value() ? response->statusCode : 0));
        if (completion) completion(std::nullopt, failure);
      });
}
