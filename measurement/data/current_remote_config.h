// The remote configuration in force for the data layer: the one the measurement state holds, else
// the defaults (before the first configuration is read, and in tests that install none).
#ifndef MEASUREMENT_DATA_CURRENT_REMOTE_CONFIG_H_
#define MEASUREMENT_DATA_CURRENT_REMOTE_CONFIG_H_

#include <memory>

#include "measurement/foundation/measurement_state.h"
#include "measurement/storage/remote_config.h"

inline std::shared_ptr<APMRemoteConfig> APMCurrentRemoteConfig() {
  std::shared_ptr<APMRemoteConfig> config = APMMeasurementState::shared().remoteConfig();
  return config ? config : APMRemoteConfig::defaultInstance();
}

#endif  // MEASUREMENT_DATA_CURRENT_REMOTE_CONFIG_H_
