/*
 * Builds private-set-membership clients from an email address, a phone number, or an existing hash
 * of either. Plain inputs are normalized and hashed, and each input is salted with the app ID
 * before it goes to a blinders mini client. A client turns its input into a web-safe base64
 * request, which ZIRPSMPayload wraps as {"psm_request": …} and which is sent to the URL from
 * PSMRequestURLWithRetryCount. The reply body is then passed to parsedPSMValueFromResponse, which
 * hands it to the same blinders client that created the request. The service base URL can be
 * overridden for the whole process through a mutex-guarded map keyed by each service's default
 * URL. Failures surface as nullptr or nullopt, without error detail.
 */
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_client.h"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/json.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"
#include "security/util/sha256.h"

namespace {

using private_membership::blinders::BlindersId;
using private_membership::blinders::MembershipResult;
using private_membership::blinders::PrivateMembershipBlindersMiniClient;
using private_membership::blinders::PrivateMembershipBlindersParameters;

constexpr char kDefaultServiceBaseURL[] = "https://conversion-psm.duruzi.com";
// This is the SHA-256 digest length. Hashed inputs shorter than this are refused, and longer ones
// are cut to it before salting.
constexpr size_t kHashBytes = 32;
// These are use-case values passed to the blinders client's CreateRequest. The plain and hashed
// email and phone factories use the first pair, and initWithHashedInput uses the cached pair.
constexpr int32_t kEmailUseCase = 3;
constexpr int32_t kPhoneUseCase = 7;
constexpr int32_t kCachedEmailUseCase = 47;
constexpr int32_t kCachedPhoneUseCase = 48;

struct ServiceURLs {
  absl::Mutex mu;
  // std::less<> allows lookup by string_view without building a key string. Entries exist only for
  // overridden services.
  std::map<std::string, std::string, std::less<>> urls ABSL_GUARDED_BY(mu);
};
ServiceURLs& serviceURLs() {
  static ServiceURLs* const urls = new ServiceURLs();  // never destroyed: read at any time
  return *urls;
}

std::string WebSafeBase64(std::string_view bytes) {
  std::string out;
  absl::WebSafeBase64Escape(absl::string_view(bytes.data(), bytes.size()), &out);
  return out;
}

// A pattern of this file; they are constants, so a failure to compile is a programming error
// answered by refusing every input.
const platform::text::Regex* Pattern(std::string_view pattern, bool literal = false,
                                     bool case_insensitive = false) {
  absl::StatusOr<platform::text::Regex> regex = platform::text::Regex::compileConstant(
      pattern, {.case_insensitive = case_insensitive, .literal = literal});
  // Each caller stores the result in a function-local static, so a pattern is compiled once on
  // first use and the Regex is never freed.
  return regex.ok() ? new platform::text::Regex(std::move(*regex)) : nullptr;
}

std::string Sha256(std::string_view bytes) {
  security::SHA256 sha;
  sha.Update(absl::string_view(bytes.data(), bytes.size()));
  return sha.Digest();
}

}  // namespace

void ZIRSetServiceBaseURL(std::string_view defaultURL, std::string url) {
  ServiceURLs& services = serviceURLs();
  absl::MutexLock lock(&services.mu);
  // Passing an empty URL removes the override, so the service returns to its default URL rather
  // than using an empty base.
  if (url.empty()) {
    services.urls.erase(std::string(defaultURL));
  } else {
    services.urls.insert_or_assign(std::string(defaultURL), std::move(url));
  }
}

std::string ZIRServiceBaseURL(std::string_view defaultURL) {
  ServiceURLs& services = serviceURLs();
  absl::MutexLock lock(&services.mu);
  auto it = services.urls.find(defaultURL);
  // A copy is returned under the lock, so a later override cannot change a URL a caller already
  // holds.
  return it == services.urls.end() ? std::string(defaultURL) : it->second;
}

void ZIRSetMembershipServiceBaseURL(std::string url) {
  ZIRSetServiceBaseURL(kDefaultServiceBaseURL, std::move(url));
}

std::string ZIRMembershipServiceBaseURL() { return ZIRServiceBaseURL(kDefaultServiceBaseURL); }

bool IsValidEmailAddress(std::string_view email) {
  static const platform::text::Regex* const kEmail = Pattern(R"(^\S+@\S+\.\S+$)");
  return kEmail != nullptr && kEmail->search(email).value_or(false);
}

std::optional<std::string> NormalizedEmailAddress(std::string_view email) {
  if (email.empty()) return std::nullopt;
  absl::StatusOr<std::string> lower = platform::text::toLower(email);
  if (!lower.ok()) return std::nullopt;
  // Splitting on '@' must give exactly two parts. An address with no '@' or with several is
  // refused, not guessed at.
  std::vector<std::string> parts = absl::StrSplit(*lower, '@');
  if (parts.size() != 2) return std::nullopt;
  std::string local = parts[0];
  std::string domain = parts[1];
  // The alternative domain is folded into the main one, so both spellings of an address normalize
  // to the same text and thus the same hash.
  if (domain == kZIRMailProviderAlternativeDomain) domain = kZIRMailProviderMainDomain;
  if (domain == kZIRMailProviderMainDomain) {
    // Each pattern is literal and case-insensitive, so "." matches only a dot, and the "I" entry
    // removes both cases. Traced on "Ji.m15": dots are removed to give "jim15", i becomes l for
    // "jlm15", 1 becomes l for "jlml5", and 5 becomes s for "jlmls".
    static const std::pair<const platform::text::Regex*, const char*> kRewrites[] = {
        {Pattern(".", true, true), ""},  {Pattern("I", true, true), "l"},
        {Pattern("i", true, true), "l"}, {Pattern("1", true, true), "l"},
        {Pattern("0", true, true), "o"}, {Pattern("2", true, true), "z"},
        {Pattern("5", true, true), "s"}};
    for (const auto& [pattern, replacement] : kRewrites) {
      // If any rewrite pattern failed to compile, every main-domain address is refused, rather
      // than being hashed in a form that only some rewrites produced.
      if (pattern == nullptr) return std::nullopt;
      absl::StatusOr<std::string> rewritten = pattern->replacingAll(local, replacement);
      if (!rewritten.ok()) return std::nullopt;
      local = std::move(*rewritten);
    }
  }
  std::string result = local + "@" + domain;
  // Validity is checked after normalization. This also catches a local part that the rewrites
  // emptied entirely, such as "...@" on the main domain.
  if (!IsValidEmailAddress(result)) return std::nullopt;
  return result;
}

bool IsValidE164PhoneNumber(std::string_view phone) {
  // The E.164 form is "+", a nonzero digit, then 1 to 14 more digits, for 2 to 15 digits in total.
  static const platform::text::Regex* const kE164 = Pattern(R"(^\+[1-9]\d{1,14}$)");
  return kE164 != nullptr && kE164->search(phone).value_or(false);
}

std::optional<std::string> NormalizedPhoneNumber(std::string_view phone) {
  if (phone.empty()) return std::nullopt;
  // The separators removed are hyphen, parentheses, slash, dot, tab and any Unicode space
  // separator. Other characters stay in and make the number fail validation.
  static const platform::text::Regex* const kSeparators = Pattern(R"([-()/.\t\p{Zs}])");
  if (kSeparators == nullptr) return std::nullopt;
  absl::StatusOr<std::string> stripped = kSeparators->replacingAll(phone, "");
  if (!stripped.ok()) return std::nullopt;
  std::string number = std::move(*stripped);
  // A missing "+" is added, so "(650) 555-0100" becomes "6505550100" and then "+6505550100". A
  // leading "00" becomes "+00…", which fails because the first digit must be nonzero.
  if (number.empty() || number.front() != '+') number.insert(number.begin(), '+');
  if (!IsValidE164PhoneNumber(number)) return std::nullopt;
  return number;
}

std::string SHA256OfString(std::string_view text) { return Sha256(text); }

// The text is hashed first and the app ID is appended to that digest, so this matches
// SaltedSHA256OfHash when given the same leading hash bytes.
std::string SaltedSHA256OfString(std::string_view text, std::string_view appID) {
  std::string salted = Sha256(text);
  salted.append(appID);
  return Sha256(salted);
}

std::optional<std::string> SaltedSHA256OfHash(std::string_view hash, std::string_view appID) {
  // Only the first 32 bytes are salted. A hash input that begins with the bytes SHA256OfString
  // gives for some text therefore salts exactly like that text.
  if (hash.size() < kHashBytes) return std::nullopt;
  std::string salted(hash.substr(0, kHashBytes));
  salted.append(appID);
  return Sha256(salted);
}

std::optional<std::string> ZIRPSMPayload(const std::string& request) {
  if (request.empty()) return std::nullopt;
  // An empty request is refused, so a payload never carries an empty psm_request.
  return nlohmann::json{{"psm_request", request}}.dump();
}

std::optional<std::string> ZIRParsePSMValueFromResponse(PrivateMembershipBlindersMiniClient& client,
                                                        const std::string& body) {
  if (body.empty()) return std::nullopt;
  // The reply is read with the module's reply limits. The reader's error detail is not requested,
  // since every failure here returns nullopt.
  const std::optional<platform::Value> json = ZIRValueFromReplyJSON(body, nullptr);
  const platform::Value::Dictionary* object = json ? json->asDictionary() : nullptr;
  if (object == nullptr || object->empty()) return std::nullopt;
  auto member = object->find("psm_response");
  if (member == object->end() || !member->second.isString()) return std::nullopt;
  std::string bytes;
  // The value must decode as URL-safe base64 before the serialized response is rebuilt from it.
  if (!platform::decodeURLSafeBase64(*member->second.asString(), &bytes)) return std::nullopt;
  auto response = DeserializePSMResponse(bytes);
  if (!response.ok()) return std::nullopt;
  auto results = client.ProcessResponse(*response);
  if (!results.ok()) return std::nullopt;
  for (const MembershipResult& result : *results) {
    // The first result marked as a member with a non-empty value wins, and its bytes are
    // re-encoded as web-safe base64. If no result qualifies, the outcome is the same nullopt as a
    // failure.
    if (result.is_member && !result.value.empty()) return WebSafeBase64(result.value);
  }
  return std::nullopt;
}

std::shared_ptr<ZIRPrivateSetMembershipClient> ZIRPrivateSetMembershipClient::make(
    std::string hashedInput, std::string psmInput, std::string_view appID, int64_t inputType,
    int32_t prefixBitLength, int32_t useCase) {
  // The app ID goes out as a C string would: up to its first NUL.
  std::string_view publicID = appID.substr(0, appID.find('\0'));
  // The salted input serves as both the non-sensitive and the sensitive identifier.
  BlindersId id{
      .public_id = std::string(publicID), .non_sensitive_id = psmInput, .sensitive_id = psmInput};
  PrivateMembershipBlindersParameters parameters{
      .hashed_non_sensitive_id_prefix_bit_length = prefixBitLength,
      .hash_type = 2,
      .max_hash_prefixes_count = 0};
  auto mini = PrivateMembershipBlindersMiniClient::Create({std::move(id)}, parameters);
  // A blinders client that cannot be created yields nullptr, so every factory shares this failure
  // path.
  if (!mini.ok()) return nullptr;
  std::shared_ptr<ZIRPrivateSetMembershipClient> client(new ZIRPrivateSetMembershipClient());
  client->blindersClient_ = std::move(*mini);
  client->blindersUseCase_ = useCase;
  client->hashedInput_ = std::move(hashedInput);
  client->PSMInput_ = std::move(psmInput);
  client->appID_ = std::string(appID);
  client->inputType_ = inputType;
  client->prefixBitLength_ = prefixBitLength;
  return client;
}

std::shared_ptr<ZIRPrivateSetMembershipClient> ZIRPrivateSetMembershipClient::initWithEmailAddress(
    std::string_view email, std::string_view appID) {
  return initWithEmailAddress(email, appID, kDefaultEmailPrefixBitLength);
}

std::shared_ptr<ZIRPrivateSetMembershipClient> ZIRPrivateSetMembershipClient::initWithPhoneNumber(
    std::string_view phone, std::string_view appID) {
  return initWithPhoneNumber(phone, appID, kDefaultPhonePrefixBitLength);
}

std::shared_ptr<ZIRPrivateSetMembershipClient> ZIRPrivateSetMembershipClient::initWithEmailAddress(
    std::string_view email, std::string_view appID, int32_t prefixBitLength) {
  // An empty app ID is refused before any hashing, because the salt and the public identifier both
  // come from it.
  if (appID.empty()) return nullptr;
  std::optional<std::string> normalized = NormalizedEmailAddress(email);
  if (!normalized || normalized->empty()) return nullptr;
  // Input types 1 to 4 mark email, phone, hashed email and hashed phone, in the order these four
  // factories pass them.
  return make(SHA256OfString(*normalized), SaltedSHA256OfString(*normalized, appID), appID, 1,
              prefixBitLength, kEmailUseCase);
}

std::shared_ptr<ZIRPrivateSetMembershipClient> ZIRPrivateSetMembershipClient::initWithPhoneNumber(
    std::string_view phone, std::string_view appID, int32_t prefixBitLength) {
  if (appID.empty()) return nullptr;
  std::optional<std::string> normalized = NormalizedPhoneNumber(phone);
  if (!normalized || normalized->empty()) return nullptr;
  return make(SHA256OfString(*normalized), SaltedSHA256OfString(*normalized, appID), appID, 2,
              prefixBitLength, kPhoneUseCase);
}

std::shared_ptr<ZIRPrivateSetMembershipClient>
ZIRPrivateSetMembershipClient::initWithHashedEmailAddress(std::string_view hash,
                                                          std::string_view appID,
                                                          int32_t prefixBitLength) {
  // A non-empty hash shorter than 32 bytes still fails, through SaltedSHA256OfHash.
  if (hash.empty() || appID.empty()) return nullptr;
  std::optional<std::string> salted = SaltedSHA256OfHash(hash, appID);
  if (!salted) return nullptr;
  return make(std::string(hash), *salted, appID, 3, prefixBitLength, kEmailUseCase);
}

std::shared_ptr<ZIRPrivateSetMembershipClient>
ZIRPrivateSetMembershipClient::initWithHashedPhoneNumber(std::string_view hash,
                                                         std::string_view appID,
                                                         int32_t prefixBitLength) {
  if (hash.empty() || appID.empty()) return nullptr;
  std::optional<std::string> salted = SaltedSHA256OfHash(hash, appID);
  if (!salted) return nullptr;
  return make(std::string(hash), *salted, appID, 4, prefixBitLength, kPhoneUseCase);
}

std::shared_ptr<ZIRPrivateSetMembershipClient> ZIRPrivateSetMembershipClient::initWithHashedInput(
    std::string_view hash, int64_t inputType, std::string_view appID, int32_t prefixBitLength) {
  if (hash.empty()) return nullptr;
  std::optional<std::string> salted = SaltedSHA256OfHash(hash, appID);
  if (!salted) return nullptr;
  // Types 2 and 4 select the cached phone use case. Any other value, including an unknown one,
  // selects the cached email use case.
  const int32_t useCase =
      inputType == 2 || inputType == 4 ? kCachedPhoneUseCase : kCachedEmailUseCase;
  return make(std::string(hash), *salted, appID, inputType, prefixBitLength, useCase);
}

std::optional<std::string> ZIRPrivateSetMembershipClient::serializedRequestAsWebsafeBase64() {
  // The first successful request is cached, so later calls return the same text without creating a
  // new blinders request. A failure is not cached and is retried on the next call.
  if (!serializedBlindersRequest_.empty()) return serializedBlindersRequest_;
  auto request = blindersClient_->CreateRequest(static_cast<uint32_t>(blindersUseCase_));
  if (!request.ok()) return std::nullopt;
  serializedBlindersRequest_ = WebSafeBase64(SerializePSMRequest(*request));
  return serializedBlindersRequest_;
}

std::optional<std::string> ZIRPrivateSetMembershipClient::payloadWithPSMRequest() {
  std::optional<std::string> request = serializedRequestAsWebsafeBase64();
  if (!request) return std::nullopt;
  return ZIRPSMPayload(*request);
}

std::optional<std::string> ZIRPrivateSetMembershipClient::PSMRequestURLWithRetryCount(
    int32_t retryCount) const {
  // The base URL is read on each call, so an override set after the client was built still
  // applies. This never yields nullopt.
  return absl::StrFormat("%s/pagead/conversion/app/psm?version=1.1&retry_count=%d",
                         ZIRMembershipServiceBaseURL(), retryCount);
}

std::optional<std::string> ZIRPrivateSetMembershipClient::parsedPSMValueFromResponse(
    const std::string& body) {
  return ZIRParsePSMValueFromResponse(*blindersClient_, body);
}

std::optional<std::string> ZIRPrivateSetMembershipClient::debugKey() const {
  if (PSMInput_.empty()) return std::nullopt;
  return WebSafeBase64(PSMInput_ + PSMInput_);
}
