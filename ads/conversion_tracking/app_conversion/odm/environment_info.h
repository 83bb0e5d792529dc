// ZIREnvironmentInfo: the device facts the on-device conversion module sends with its config
// request (device model, system version, preferred language, time-zone offset). One shared
// instance without state.
#ifndef ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_ENVIRONMENT_INFO_H_
#define ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_ENVIRONMENT_INFO_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class ZIREnvironmentInfo {
 public:
  static std::shared_ptr<ZIREnvironmentInfo> sharedInstance();

  std::string deviceModel() const;
  std::string deviceOSVersion() const;
  // The user's first preferred language, lowercased ("de-de"); nullopt, with the 9001 log, when
  // there is none.
  std::optional<std::string> userDefaultLanguage() const;
  // The local time zone's offset from GMT now (on the runtime's clock), in minutes cut toward zero.
  int32_t timeZoneOffsetMinutes() const;
};

#endif  // ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_ENVIRONMENT_INFO_H_
