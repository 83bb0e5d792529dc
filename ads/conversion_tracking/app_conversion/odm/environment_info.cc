/*
 * Collects the device facts the conversion module reports, each fetched fresh from the platform on
 * every call. One shared instance serves all callers and holds no state.
 */
#include "ads/conversion_tracking/app_conversion/odm/environment_info.h"

#include <vector>

#include "absl/strings/ascii.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/formatters.h"
#include "platform/utilities/app_environment.h"

std::shared_ptr<ZIREnvironmentInfo> ZIREnvironmentInfo::sharedInstance() {
  // Built on the first call and returned to every later caller, so all users share one object.
  static const std::shared_ptr<ZIREnvironmentInfo> instance =
      std::make_shared<ZIREnvironmentInfo>();
  return instance;
}

std::string ZIREnvironmentInfo::deviceModel() const { return DOZAppEnvironmentUtil::deviceModel(); }

std::string ZIREnvironmentInfo::deviceOSVersion() const {
  return DOZAppEnvironmentUtil::systemVersion();
}

std::optional<std::string> ZIREnvironmentInfo::userDefaultLanguage() const {
  std::vector<std::string> languages = platform::preferredLanguages();
  if (languages.empty()) {
    ZIRLogError(kZIRCodeNoPreferredLanguage, "Failed to get preferred language");
    return std::nullopt;
  }
  // Only the first entry of the preferred list is used; later entries are ignored.
  return absl::AsciiStrToLower(languages.front());
}

int32_t ZIREnvironmentInfo::timeZoneOffsetMinutes() const {
  const platform::WallTime now = platform::dispatch::Runtime::current()->clock()->now();
  // An offset the platform cannot work out is reported as 0, the same as GMT.
  return platform::timeZoneOffsetMinutes(now).value_or(0);
}
