// ZIRConfigFetcher: the first task of the matching run. It asks the conversion-measurement service
// for the run's configuration (GET "/odm/config"), makes the run's membership client and request
// from it, and leaves in the context the body of the candidate request ({"psm_request": the
// request as web-safe Base64 without padding, "odmed": the configuration's extension data or ""}).
// An empty configuration ends the whole run at once, without error and without values.
#ifndef MEASUREMENT_ZIR_CONFIG_FETCHER_H_
#define MEASUREMENT_ZIR_CONFIG_FETCHER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "measurement/zir/async_task.h"

// The use case of the conversion membership request.
inline constexpr int32_t kZIRConversionUseCase = 35;

class ZIRConfigFetcher : public ZIRAsyncTask {
 public:
  using ZIRAsyncTask::ZIRAsyncTask;

  // Base URL + "/odm/config?" + the common query + device_model, os_version,
  // user_default_language and time_zone_offset_minutes (every value percent-encoded; no preferred
  // language sends an empty value).
  std::string configRequestURL() const;
  void executeTask() override;
  void handlePSMConfigResponse(const std::string& data, std::optional<platform::Error> error);
  // Reads the configuration into the fields below. 5002, 5003, 5004 (also for a prefix length that
  // is not finite or does not fit 32 bits), or the JSON errors.
  bool parsePSMConfigData(const std::string& data, platform::Error* error);
  // Parses, then makes the client and the candidate request body (5000, 5001, 5007, 5008, 5010).
  bool createPSMRequestWithData(const std::string& data, platform::Error* error);
  void finishWithoutConversionInfoAndMeasurementInfo();

  const std::string& matchingID() const { return matchingID_; }
  const std::string& bucketizedDate() const { return bucketizedDate_; }
  int32_t prefixLength() const { return prefixLength_; }
  const std::optional<std::string>& extensionData() const { return extensionData_; }

 private:
  std::string matchingID_;
  std::string bucketizedDate_;
  int32_t prefixLength_ = 0;
  std::optional<std::string> extensionData_;
};

#endif  // MEASUREMENT_ZIR_CONFIG_FETCHER_H_
