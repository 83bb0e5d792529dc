// INTERIM: the network service until the upload work lands (then this file goes).
#include "measurement/core/measurement.h"
#include "measurement/foundation/service_endpoints.h"

void APMMeasurement::updateSchedule() {}
bool APMMeasurement::shouldUseBackgroundSession() const { return false; }
bool APMMeasurement::isNetworkReadyForRequest() {
  if (network_ == nullptr) {
    network_ = VUZAvavodu::initWithReachabilityHost(
        APMServiceEndpoints::hostOf(APMServiceEndpoints::current().analyticsServicesBaseURL));
  }
  return !isNetworkRequestPending_ && !network_->hasUploadInProgress();
}
