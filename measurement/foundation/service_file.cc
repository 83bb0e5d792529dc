/*
 * Finds the service configuration property list among the main bundle's resources and reads its
 * root as a dictionary.
 */
#include "measurement/foundation/service_file.h"

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/property_list.h"

std::optional<std::filesystem::path> APMDuruziServiceFileUtil::duruziServiceInfoPlistPath() {
  return platform::BundleInfo::main().pathForResource("DuruziService-Info", "plist");
}

std::optional<platform::Value::Dictionary>
APMDuruziServiceFileUtil::dictionaryFromDuruziServiceInfoPlist() {
  std::optional<std::filesystem::path> path = duruziServiceInfoPlistPath();
  if (!path) return std::nullopt;
  absl::StatusOr<platform::Value> value = platform::readPropertyListFile(*path);
  // A missing file, a read or parse error, and a non-dictionary root all give nullopt, so callers
  // cannot tell these cases apart.
  if (!value.ok() || !value->isDictionary()) return std::nullopt;
  return *value->asDictionary();
}
