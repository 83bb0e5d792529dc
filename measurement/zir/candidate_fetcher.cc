/*
 * Sends the membership request and reads its reply: executeTask posts the prepared payload to the
 * URL from PSMRequestURL, and handlePSMResponse runs findPSMMatchesWithData only when the exchange
 * passed, then hands the outcome to finishTaskWithError for chaining or a retry.
 * findPSMMatchesWithData is a pipeline of JSON parse, the "psm_response" string, URL-safe Base64
 * decoding, deserialization, the context's client and re-encoding of the matched values, where
 * each stage's failure sets its own error and stops. Only full success writes the validation
 * payload into the context, so a failed attempt leaves any earlier payload in place.
 */
#include "measurement/zir/candidate_fetcher.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "ads/conversion_tracking/app_conversion/odm/conversion_store.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"
#include "measurement/zir/zir_serialization.h"
#include "platform/foundation/base64.h"

int64_t ZIRNextWholeMinute(double seconds) {
  // Dates far outside the calendar are clamped rather than overflowing the integer.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
  // NaN and infinities count as 0, and the clamp at half of the int64 maximum keeps the later
  // arithmetic from overflowing.
  const double cut = std::isfinite(seconds) ? std::trunc(seconds) : 0;
  const int64_t whole = static_cast<int64_t>(std::fmax(-kLimit, std::fmin(kLimit, cut)));
  // Division cuts toward zero, e.g. 125.9 becomes 125, 125 / 60 is 2, giving 180; an exact 120
  // also gives 180, and 0 gives 60.
  return (whole / 60 + 1) * 60;
}

std::string ZIRCandidateFetcher::PSMRequestURL() const {
  double firstLaunch = 0;
  if (const auto& store = context()->conversionStore()) {
    if (std::optional<platform::Date> date = store->firstLaunchTimestamp()) {
      // The date becomes fractional seconds since the epoch; the fraction is cut in
      // ZIRNextWholeMinute.
      firstLaunch = std::chrono::duration<double>(date->time_since_epoch()).count();
    }
  }
  return absl::StrCat(ZIRConversionServiceBaseURL(), "/odm/psm?", commonQueryParameters(),
                      "&tfo=", ZIRNextWholeMinute(firstLaunch));
}

void ZIRCandidateFetcher::executeTask() {
  ZIRLogDebug(kZIRCodeFetchingCandidates, "Fetching PSM candidates");
  sendRequest(
      PSMRequestURL(), context()->candidateRequestPayload().value_or(""),
      [](ZIRAsyncTask& task, const std::string& data, std::optional<platform::Error> error) {
        // The cast holds because sendRequest hands this same task back to the handler.
        static_cast<ZIRCandidateFetcher&>(task).handlePSMResponse(data, std::move(error));
      });
}

void ZIRCandidateFetcher::handlePSMResponse(const std::string& data,
                                            std::optional<platform::Error> error) {
  // A network or status error skips parsing, so the reply body is not read.
  if (!error) {
    platform::Error made;
    if (!findPSMMatchesWithData(data, &made)) error = std::move(made);
  }
  finishTaskWithError(error);
}

std::optional<std::string> ZIRCandidateFetcher::PSMResponseFromData(const std::string& data,
                                                                    platform::Error* error) const {
  platform::Error parseError;
  std::optional<platform::Value::Dictionary> reply = ZIRParseJSONDictionary(data, &parseError);
  if (!reply) {
    ZIRSetError(error, std::move(parseError));
    return std::nullopt;
  }
  auto it = reply->find("psm_response");
  // A missing key and a non-string value fail alike.
  if (it == reply->end() || !it->second.isString()) {
    ZIRSetError(error, ZIRMakeError(kZIRCodePSMResponseNotString, "PSM response is not a string."));
    return std::nullopt;
  }
  std::string bytes;
  if (!platform::decodeURLSafeBase64(*it->second.asString(), &bytes)) {
    ZIRSetError(error, ZIRMakeError(kZIRCodeFailedToUnescapePSMResponse,
                                    "Failed to unescape PSM response."));
    return std::nullopt;
  }
  return bytes;
}

bool ZIRCandidateFetcher::findPSMMatchesWithData(const std::string& data, platform::Error* error) {
  std::optional<std::string> bytes = PSMResponseFromData(data, error);
  if (!bytes) return false;
  auto response = DeserializePSMResponse(*bytes);
  if (!response.ok()) {
    ZIRSetError(error, ZIRMakeError(kZIRCodeFailedToDeserializePSMResponse,
                                    "Failed to deserialize PSM response."));
    return false;
  }
  auto* client = context()->PSMClient();
  absl::StatusOr<ZIRMVs> mvs =
      client != nullptr ? client->ProcessResponse(*response)
                        : absl::StatusOr<ZIRMVs>(absl::FailedPreconditionError("No PSM client."));
  if (!mvs.ok()) {
    ZIRSetError(
        error, ZIRMakeError(kZIRCodeFailedToProcessPSMResponse, "Failed to process PSM response."));
    return false;
  }
  std::string text;
  absl::WebSafeBase64Escape(ODCMVsToProtoString(*mvs), &text);
  // Base64 output is empty only for empty input, so this catches matched values that serialized to
  // nothing.
  if (text.empty()) {
    ZIRSetError(error, ZIRMakeError(kZIRCodeEmptyMVs, "Empty MVs from PSM response conversion."));
    return false;
  }
  std::optional<std::string> payload = ODCJSONDataFromDictionary(platform::Value::Dictionary{
      {"mvs", text}, {"odmed", context()->extensionData().value_or("")}});
  if (!payload) {
    ZIRSetError(error, ZIRMakeError(kZIRCodeFailedToCreateValidationData,
                                    "Failed to create validation request data."));
    return false;
  }
  // Written only after every stage passed, so the next task reads a payload built from this
  // attempt's reply.
  context()->setMatchRequestPayload(std::move(payload));
  return true;
}
