// A scripted advertising platform for tests: what the tracking and advertising-ID frameworks would
// answer. Install it with APMDefaultIdentitySupport::setPlatformIdentitySupport and change its
// members to steer the identity; the identity re-reads them at its next refresh.
#ifndef MEASUREMENT_DATA_TESTING_SCRIPTED_IDENTITY_SUPPORT_H_
#define MEASUREMENT_DATA_TESTING_SCRIPTED_IDENTITY_SUPPORT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "measurement/data/identity.h"

class ScriptedIdentitySupport : public APMIdentitySupport {
 public:
  bool hasAppDataConsentStatus() override { return hasStatus; }
  int64_t appDataConsentStatus() override { return status; }
  bool hasLimitedAdTracking() override { return hasManager; }
  bool limitedAdTracking() override { return limited; }
  std::optional<std::string> resettableDeviceID() override { return deviceID; }
  std::optional<std::string> identifierForVendor() override { return vendorID; }

  bool hasStatus = true;
  int64_t status = 3;
  bool hasManager = true;
  bool limited = false;
  std::optional<std::string> deviceID;
  std::optional<std::string> vendorID = "5D1B8C1E-0000-4000-8000-00000000ABCD";
};

#endif  // MEASUREMENT_DATA_TESTING_SCRIPTED_IDENTITY_SUPPORT_H_
