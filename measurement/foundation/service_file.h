// The vendor's service configuration file that the app ships in its bundle
// ("DuruziService-Info.plist"), holding the app's identifiers for the vendor's services.
#ifndef MEASUREMENT_FOUNDATION_SERVICE_FILE_H_
#define MEASUREMENT_FOUNDATION_SERVICE_FILE_H_

#include <filesystem>
#include <optional>

#include "platform/foundation/value.h"

class APMDuruziServiceFileUtil {
 public:
  // The file in the main bundle, or nullopt.
  static std::optional<std::filesystem::path> duruziServiceInfoPlistPath();
  // The file's dictionary; nullopt when there is no file or it is not a dictionary.
  static std::optional<platform::Value::Dictionary> dictionaryFromDuruziServiceInfoPlist();
};

#endif  // MEASUREMENT_FOUNDATION_SERVICE_FILE_H_
