// ZIRContext: what the three tasks of one matching run share and hand on to each other. The config
// fetcher leaves the membership client, its request and the candidate request's body here; the
// candidate fetcher leaves the validation request's body; the match validator leaves the run's two
// results, which the installation service persists. The network object, the module's serial
// queue, the store and the app's facts (bundle id, app version, module version) are fixed at
// creation.
//
// Used only on the module's serial queue; no locks.
#ifndef MEASUREMENT_ZIR_CONTEXT_H_
#define MEASUREMENT_ZIR_CONTEXT_H_

#include <memory>
#include <optional>
#include <string>

#include "measurement/zir/on_device_measurement_v2_client.h"
#include "platform/dispatch/queue.h"

class VUZAvavodu;
class ZIRConversionStore;

// The module's version, as the service reports it and as the requests carry it.
inline constexpr char kZIRSDKVersion[] = "3.2.0";

class ZIRContext {
 public:
  using PSMClientPtr =
      std::unique_ptr<ads::conversion_tracking::app_conversion::odm::OnDeviceMeasurementV2Client>;

  // The bundle id and app version are read from the main bundle now ("" when absent).
  static std::shared_ptr<ZIRContext> initWithNetwork(
      std::shared_ptr<VUZAvavodu> network, platform::dispatch::QueuePtr serialQueue,
      std::shared_ptr<ZIRConversionStore> conversionStore);

  // The run's membership client; setting another destroys the previous one.
  ads::conversion_tracking::app_conversion::odm::OnDeviceMeasurementV2Client* PSMClient() const {
    return PSMClient_.get();
  }
  void setPSMClient(PSMClientPtr client) { PSMClient_ = std::move(client); }

  // Whether the run was started by a measurement-info fetch ("za4f") rather than an aggregate one
  // ("aaps").
  bool isSourceZA4F() const { return isSourceZA4F_; }
  void setIsSourceZA4F(bool value) { isSourceZA4F_ = value; }

  const std::shared_ptr<VUZAvavodu>& network() const { return network_; }
  const platform::dispatch::QueuePtr& serialQueue() const { return serialQueue_; }
  // nullptr when the store could not be made.
  const std::shared_ptr<ZIRConversionStore>& conversionStore() const { return conversionStore_; }
  const std::string& SDKVersion() const { return SDKVersion_; }
  const std::string& bundleID() const { return bundleID_; }
  const std::string& appVersion() const { return appVersion_; }

  const std::optional<std::string>& extensionData() const { return extensionData_; }
  void setExtensionData(std::optional<std::string> value) { extensionData_ = std::move(value); }
  // The membership request as web-safe Base64 without padding.
  const std::optional<std::string>& PSMRequest() const { return PSMRequest_; }
  void setPSMRequest(std::optional<std::string> value) { PSMRequest_ = std::move(value); }
  const std::optional<std::string>& candidateRequestPayload() const {
    return candidateRequestPayload_;
  }
  void setCandidateRequestPayload(std::optional<std::string> value) {
    candidateRequestPayload_ = std::move(value);
  }
  const std::optional<std::string>& matchRequestPayload() const { return matchRequestPayload_; }
  void setMatchRequestPayload(std::optional<std::string> value) {
    matchRequestPayload_ = std::move(value);
  }
  const std::optional<std::string>& aggregateConversionInfo() const {
    return aggregateConversionInfo_;
  }
  void setAggregateConversionInfo(std::optional<std::string> value) {
    aggregateConversionInfo_ = std::move(value);
  }
  const std::optional<std::string>& measurementInfo() const { return measurementInfo_; }
  void setMeasurementInfo(std::optional<std::string> value) { measurementInfo_ = std::move(value); }

 private:
  ZIRContext() = default;

  PSMClientPtr PSMClient_;
  bool isSourceZA4F_ = true;
  std::shared_ptr<VUZAvavodu> network_;
  platform::dispatch::QueuePtr serialQueue_;
  std::shared_ptr<ZIRConversionStore> conversionStore_;
  std::string SDKVersion_ = kZIRSDKVersion;
  std::string bundleID_;
  std::string appVersion_;
  std::optional<std::string> extensionData_;
  std::optional<std::string> PSMRequest_;
  std::optional<std::string> candidateRequestPayload_;
  std::optional<std::string> matchRequestPayload_;
  std::optional<std::string> aggregateConversionInfo_;
  std::optional<std::string> measurementInfo_;
};

#endif  // MEASUREMENT_ZIR_CONTEXT_H_
