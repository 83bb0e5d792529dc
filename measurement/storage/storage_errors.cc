#include "measurement/storage/storage_errors.h"

#include <string>

namespace {
// The measurement error domain.
constexpr std::string_view kMeasurementErrorDomain = "com.duruzi.measurement";
constexpr std::string_view kMonitorContextKey = "APMMonitorContext";
}  // namespace

platform::Error APMStorageError(int64_t code, std::string_view description,
                                std::string_view monitorContext, std::optional<int> resultCode,
                                bool damaged) {
  platform::Value::Dictionary userInfo;
  if (!description.empty()) userInfo.emplace(platform::kErrorDescriptionKey, description);
  if (!monitorContext.empty()) userInfo.emplace(kMonitorContextKey, monitorContext);
  if (resultCode) userInfo.emplace(kSqliteResultCodeKey, *resultCode);
  if (damaged) userInfo.emplace(kDatabaseDamagedKey, true);
  return platform::Error(std::string(kMeasurementErrorDomain), code, std::move(userInfo));
}
