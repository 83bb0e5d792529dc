/*
 * Fetches the matching run's configuration and turns it into a membership client, its request and
 * the candidate request body, all left in the shared context. executeTask sends the GET that
 * configRequestURL builds, and the reply reaches handlePSMConfigResponse. An empty successful body
 * ends the whole task chain without values; any other successful body goes to
 * createPSMRequestWithData. That method first has parsePSMConfigData copy the configuration into
 * the fetcher's fields, then creates the client from those fields, so parsing must come first. A
 * transport or build error ends this task through finishTaskWithError.
 */
#include "measurement/zir/config_fetcher.h"

#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "ads/conversion_tracking/app_conversion/odm/environment_info.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"
#include "measurement/zir/zir_serialization.h"
#include "platform/foundation/url.h"

namespace {

using ads::conversion_tracking::app_conversion::odm::OnDeviceMeasurementV2Client;

// The prefix length as a 32-bit integer: whole numbers as they are, other numbers cut toward zero;
// nullopt for anything that is not a number, not finite, or outside the 32-bit range.
std::optional<int32_t> PrefixLength(const platform::Value& value) {
  // Integers are tried first so a large whole number is range-checked exactly, without a detour
  // through double; for example 3000000000 or -2147483649 fall outside the 32-bit range and give
  // nullopt.
  if (std::optional<int64_t> whole = value.asInt()) {
    if (*whole < std::numeric_limits<int32_t>::min() ||
        *whole > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(*whole);
  }
  if (std::optional<double> number = value.asDouble()) {
    // NaN and infinities are refused here because every comparison with NaN is false, so the range
    // check below would let NaN through to the cast.
    if (!std::isfinite(*number)) return std::nullopt;
    const double cut = std::trunc(*number);
    // The range is checked on the truncated value, in double, where both 32-bit limits are exact:
    // 14.7 becomes 14 and passes, while 1e300 is finite but stays out of range.
    if (cut < std::numeric_limits<int32_t>::min() || cut > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(cut);
  }
  // Strings, booleans and null end here; the tests expect "14" and true to be refused.
  return std::nullopt;
}

}  // namespace

// The device model is escaped with the query-item set plus commas, so "iPhone14,2" is sent as
// "iPhone14%2C2". The OS version and language go through ZIRQueryValue, and a missing preferred
// language is sent as an empty value. The time-zone offset is written as a plain number by StrCat.
std::string ZIRConfigFetcher::configRequestURL() const {
  const std::shared_ptr<ZIREnvironmentInfo> environment = ZIREnvironmentInfo::sharedInstance();
  // The device model keeps nothing that could split the query; a comma is encoded too.
  const std::string deviceModel = platform::percentEncode(
      environment->deviceModel(),
      platform::URLAllowedCharacters::forComponent(platform::URLComponent::kQueryItem)
          .removing(","));
  // The common query comes first and the device facts after it; the full run in the tests checks
  // this exact order of names.
  return absl::StrCat(
      ZIRConversionServiceBaseURL(), "/odm/config?", commonQueryParameters(),
      "&device_model=", deviceModel, "&os_version=", ZIRQueryValue(environment->deviceOSVersion()),
      "&user_default_language=", ZIRQueryValue(environment->userDefaultLanguage().value_or("")),
      "&time_zone_offset_minutes=", environment->timeZoneOffsetMinutes());
}

void ZIRConfigFetcher::executeTask() {
  ZIRLogDebug(kZIRCodeFetchingConfig, "Fetching config");
  // No body is passed, so the request is a GET; the callback gets the task back as a ZIRAsyncTask
  // reference and casts it to this class to reach the handler, capturing nothing.
  sendRequest(
      configRequestURL(), std::nullopt,
      [](ZIRAsyncTask& task, const std::string& data, std::optional<platform::Error> error) {
        static_cast<ZIRConfigFetcher&>(task).handlePSMConfigResponse(data, std::move(error));
      });
}

void ZIRConfigFetcher::handlePSMConfigResponse(const std::string& data,
                                               std::optional<platform::Error> error) {
  // Only a successful reply with an empty body, such as a 204 when there is no configuration,
  // skips membership and ends the chain without error. A failed request with an empty body still
  // goes on to finishTaskWithError.
  if (!error && data.empty()) {
    ZIRLogDebug(kZIRCodeEmptyConfig, "Skipping PSM. Received empty config.");
    finishWithoutConversionInfoAndMeasurementInfo();
    return;
  }
  if (!error) {
    platform::Error made;
    // Building is attempted only when the request succeeded; a build failure becomes the error
    // this task finishes with, while a transport error is passed on unchanged.
    if (!createPSMRequestWithData(data, &made)) error = std::move(made);
  }
  // Receives nullopt only when the client, the request and the candidate body were all made.
  finishTaskWithError(error);
}

// The three required keys are all checked before any field is written, so a refused configuration
// leaves the fields from an earlier parse as they were; the extension data is optional and only
// warned about.
bool ZIRConfigFetcher::parsePSMConfigData(const std::string& data, platform::Error* error) {
  platform::Error parseError;
  // A reply that is not a JSON object fails here with the parser's error; the tests get 2001 for
  // "[1,2]" and 3840 for "{".
  std::optional<platform::Value::Dictionary> config = ZIRParseJSONDictionary(data, &parseError);
  if (!config) {
    ZIRSetError(error, std::move(parseError));
    return false;
  }
  // A missing key yields nullptr, so each check below treats a missing key the same as a value of
  // the wrong type.
  auto find = [&](std::string_view key) -> const platform::Value* {
    auto it = config->find(key);
    return it == config->end() ? nullptr : &it->second;
  };
  const platform::Value* matchingID = find("matching_id");
  if (matchingID == nullptr || !matchingID->isString()) {
    ZIRSetError(error, ZIRMakeError(kZIRCodeMatchingIdNotString, "Matching ID is not a string."));
    return false;
  }
  const platform::Value* bucketedDate = find("bucketed_date");
  if (bucketedDate == nullptr || !bucketedDate->isString()) {
    ZIRSetError(error,
                ZIRMakeError(kZIRCodeBucketedDateNotString, "Bucketed date is not a string."));
    return false;
  }
  const platform::Value* prefix = find("prefix_length");
  std::optional<int32_t> prefixLength;
  // Without a prefix_length key the optional stays empty and gets the same not-a-number error as a
  // bad value.
  if (prefix != nullptr) prefixLength = PrefixLength(*prefix);
  if (!prefixLength) {
    ZIRSetError(error,
                ZIRMakeError(kZIRCodePrefixLengthNotNumber, "Prefix length is not a number."));
    return false;
  }
  matchingID_ = *matchingID->asString();
  bucketizedDate_ = *bucketedDate->asString();
  prefixLength_ = *prefixLength;
  const platform::Value* extension = find("extension_data");
  // A missing or non-string extension is not an error. The field is reset to nullopt so a value
  // from an earlier parse is not reused, and the candidate body then carries "" (the tests send 7
  // and get "").
  if (extension != nullptr && extension->isString()) {
    extensionData_ = *extension->asString();
  } else {
    ZIRLogWarning(kZIRCodeExtensionDataNotString, "Extension data is not a string.");
    extensionData_ = std::nullopt;
  }
  return true;
}

bool ZIRConfigFetcher::createPSMRequestWithData(const std::string& data, platform::Error* error) {
  if (!parsePSMConfigData(data, error)) return false;
  // Create gets the parsed fields plus the app's bundle id. The tests see it refuse a prefix
  // length of -1, or a matching id that is not web-safe Base64, with 5000. A prefix length of 300
  // passes here and fails at CreateRequest with 5001.
  auto client =
      OnDeviceMeasurementV2Client::Create(matchingID_, bucketizedDate_, context()->bundleID(),
                                          prefixLength_, ZIRDecodeUnencryptedMetadata);
  if (!client.ok()) {
    ZIRSetError(error,
                ZIRMakeError(kZIRCodeFailedToCreatePSMClient, "Failed to create PSM client."));
    return false;
  }
  auto request = (*client)->CreateRequest(kZIRConversionUseCase);
  if (!request.ok()) {
    ZIRSetError(error,
                ZIRMakeError(kZIRCodeFailedToCreatePSMRequest, "Failed to create PSM request."));
    return false;
  }
  // The serialized request is written as web-safe Base64; absl's web-safe escape adds no '='
  // padding, which the full run checks.
  const std::string bytes = SerializePSMRequest(*request);
  std::string text;
  absl::WebSafeBase64Escape(bytes, &text);
  // The request text, the client and the extension data go into the context before the remaining
  // checks, so on a later failure they stay set while the candidate body does not.
  context()->setPSMRequest(std::move(text));
  context()->setPSMClient(std::move(*client));
  context()->setExtensionData(extensionData_);

  const std::optional<std::string>& psmRequest = context()->PSMRequest();
  if (!psmRequest) {
    ZIRSetError(error, ZIRMakeError(kZIRCodeFailedToConvertPSMRequest,
                                    "Failed to convert PSM request to string."));
    return false;
  }
  // An empty serialization gives empty text and ends the build with kZIRCodeEmptyPSMRequest.
  if (psmRequest->empty()) {
    ZIRSetError(error, ZIRMakeError(kZIRCodeEmptyPSMRequest, "Empty PSM request."));
    return false;
  }
  // The body's odmed is "" when the configuration had no usable extension data.
  std::optional<std::string> payload = ODCJSONDataFromDictionary(platform::Value::Dictionary{
      {"psm_request", *psmRequest}, {"odmed", extensionData_.value_or("")}});
  if (!payload) {
    ZIRSetError(error, ZIRMakeError(kZIRCodeFailedToCreateCandidatePayload,
                                    "Failed to create candidate request payload."));
    return false;
  }
  // The candidate body is set only here, at the very end, so any failure above leaves it as it
  // was.
  context()->setCandidateRequestPayload(std::move(payload));
  return true;
}

void ZIRConfigFetcher::finishWithoutConversionInfoAndMeasurementInfo() {
  // Both results are cleared and the chain ends with no error, so a waiting caller gets neither a
  // value nor an error.
  context()->setAggregateConversionInfo(std::nullopt);
  context()->setMeasurementInfo(std::nullopt);
  finishTaskChainWithError(std::nullopt);
}
