/*
 * Final task of a run: it sends the stored match request payload to the validation URL and, on a
 * reply, stores the reply's two strings in the context.
 */
#include "measurement/zir/match_validator.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"

std::string ZIRMatchValidator::validationRequestURL() const {
  return absl::StrCat(ZIRConversionServiceBaseURL(), "/odm/validate?", commonQueryParameters());
}

void ZIRMatchValidator::executeTask() {
  ZIRLogDebug(kZIRCodeValidatingMatches, "Validating matches");
  sendRequest(
      validationRequestURL(), context()->matchRequestPayload().value_or(""),
      [](ZIRAsyncTask& task, const std::string& data, std::optional<platform::Error> error) {
        static_cast<ZIRMatchValidator&>(task).handleValidateResponse(data, std::move(error));
      });
}

void ZIRMatchValidator::handleValidateResponse(const std::string& data,
                                               std::optional<platform::Error> error) {
  // A transport error is passed on as is, and the body is not read.
  if (!error) {
    platform::Error made;
    if (!storeValidatedPSMValue(data, &made)) error = std::move(made);
  }
  finishTaskWithError(error);
}

bool ZIRMatchValidator::storeValidatedPSMValue(const std::string& data, platform::Error* error) {
  platform::Error parseError;
  std::optional<platform::Value::Dictionary> reply = ZIRParseJSONDictionary(data, &parseError);
  if (!reply) {
    if (error != nullptr) *error = std::move(parseError);
    return false;
  }
  auto measurement = reply->find("mv_za4f");
  // The measurement key is checked first, so a reply missing both keys reports the measurement
  // error; the context is written only after both checks pass.
  if (measurement == reply->end() || !measurement->second.isString()) {
    if (error != nullptr) {
      *error = ZIRMakeError(kZIRCodeMeasurementInfoNotString, "Measurement info is not a string.");
    }
    return false;
  }
  auto aggregate = reply->find("mv_aaps");
  if (aggregate == reply->end() || !aggregate->second.isString()) {
    if (error != nullptr) {
      *error = ZIRMakeError(kZIRCodeAggregateInfoNotString,
                            "Aggregate conversion info is not a string.");
    }
    return false;
  }
  context()->setAggregateConversionInfo(*aggregate->second.asString());
  context()->setMeasurementInfo(*measurement->second.asString());
  return true;
}
