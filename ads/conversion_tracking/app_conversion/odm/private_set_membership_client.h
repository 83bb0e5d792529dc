// ZIRPrivateSetMembershipClient: asks the membership service whether one identifier of the app's
// user (an e-mail address or a phone number, plain or already hashed with SHA-256) is in a
// server-side set, without revealing it, and turns the answer into one text value.
//
// The identifier is normalised, hashed and salted with the app ID; the blinders mini client builds
// the request (the salted hash as both the non-sensitive and the sensitive part, no dummies) and
// reads the response. The measurement controller posts payloadWithPSMRequest() to
// PSMRequestURLWithRetryCount() and hands the reply body to parsedPSMValueFromResponse(); it caches
// hashedInput() and inputType() to build later clients of the same user.
//
// Every failure is nullopt / nullptr; nothing here is logged, and identifiers, keys, payloads and
// values never are. A pre-hashed input must hold at least 32 bytes (only the first 32 are salted).
// Not thread-safe.
#ifndef ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_PRIVATE_SET_MEMBERSHIP_CLIENT_H_
#define ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_PRIVATE_SET_MEMBERSHIP_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/membership_interop.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

// A service's base URL: `defaultURL` unless tests set another (an empty `url` restores it).
void ZIRSetServiceBaseURL(std::string_view defaultURL, std::string url);
std::string ZIRServiceBaseURL(std::string_view defaultURL);

// The membership service's base URL ("https://..." without a trailing slash); tests point it at a
// loopback server. An empty value restores the default.
void ZIRSetMembershipServiceBaseURL(std::string url);
std::string ZIRMembershipServiceBaseURL();

// The two mail domains of the provider whose local parts ignore dots and confusable characters.
inline constexpr std::string_view kZIRMailProviderMainDomain = "duruzimail.com";
inline constexpr std::string_view kZIRMailProviderAlternativeDomain = "dmail.com";

std::optional<std::string> NormalizedEmailAddress(std::string_view email);
bool IsValidEmailAddress(std::string_view email);
std::optional<std::string> NormalizedPhoneNumber(std::string_view phone);
bool IsValidE164PhoneNumber(std::string_view phone);
std::string SHA256OfString(std::string_view text);
std::string SaltedSHA256OfString(std::string_view text, std::string_view appID);
// SHA-256 over the first 32 bytes of `hash` and the app ID; nullopt for a hash shorter than 32
// bytes.
std::optional<std::string> SaltedSHA256OfHash(std::string_view hash, std::string_view appID);

class ZIRPrivateSetMembershipClient : public APMPrivateSetMembershipClient {
 public:
  static constexpr int32_t kDefaultEmailPrefixBitLength = 14;
  static constexpr int32_t kDefaultPhonePrefixBitLength = 11;

  static std::shared_ptr<ZIRPrivateSetMembershipClient> initWithEmailAddress(
      std::string_view email, std::string_view appID);
  static std::shared_ptr<ZIRPrivateSetMembershipClient> initWithPhoneNumber(std::string_view phone,
                                                                            std::string_view appID);
  static std::shared_ptr<ZIRPrivateSetMembershipClient> initWithEmailAddress(
      std::string_view email, std::string_view appID, int32_t prefixBitLength);
  static std::shared_ptr<ZIRPrivateSetMembershipClient> initWithPhoneNumber(
      std::string_view phone, std::string_view appID, int32_t prefixBitLength);
  static std::shared_ptr<ZIRPrivateSetMembershipClient> initWithHashedEmailAddress(
      std::string_view hash, std::string_view appID, int32_t prefixBitLength);
  static std::shared_ptr<ZIRPrivateSetMembershipClient> initWithHashedPhoneNumber(
      std::string_view hash, std::string_view appID, int32_t prefixBitLength);
  static std::shared_ptr<ZIRPrivateSetMembershipClient> initWithHashedInput(
      std::string_view hash, int64_t inputType, std::string_view appID, int32_t prefixBitLength);

  std::string hashedInput() const override { return hashedInput_; }
  std::optional<std::string> payloadWithPSMRequest() override;
  int32_t prefixBitLength() const override { return prefixBitLength_; }
  int64_t inputType() const override { return inputType_; }
  std::optional<std::string> PSMRequestURLWithRetryCount(int32_t retryCount) const override;
  std::optional<std::string> parsedPSMValueFromResponse(const std::string& body) override;
  std::optional<std::string> debugKey() const override;

  // The request as web-safe Base64 without padding, built on first use and kept.
  std::optional<std::string> serializedRequestAsWebsafeBase64();

  int32_t blindersUseCase() const { return blindersUseCase_; }

 private:
  ZIRPrivateSetMembershipClient() = default;
  static std::shared_ptr<ZIRPrivateSetMembershipClient> make(
      std::string hashedInput, std::string psmInput, std::string_view appID, int64_t inputType,
      int32_t prefixBitLength, int32_t useCase);

  std::unique_ptr<private_membership::blinders::PrivateMembershipBlindersMiniClient>
      blindersClient_;
  int32_t blindersUseCase_ = 0;
  std::string serializedBlindersRequest_;
  std::string hashedInput_;
  std::string PSMInput_;
  std::string appID_;
  int64_t inputType_ = 0;
  int32_t prefixBitLength_ = 0;
};

// The membership value of a reply body for `client`: the JSON member "psm_response" (web-safe
// Base64 of the response message), decoded, processed, and the first member's non-empty value as
// web-safe Base64 without padding. Shared with the group client.
std::optional<std::string> ZIRParsePSMValueFromResponse(
    private_membership::blinders::PrivateMembershipBlindersMiniClient& client,
    const std::string& body);
// {"psm_request": request} as compact JSON, or nullopt for an empty request.
std::optional<std::string> ZIRPSMPayload(const std::string& request);

#endif  // ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_PRIVATE_SET_MEMBERSHIP_CLIENT_H_
