/*
 * Keeps the conversion store's dictionary in memory and mirrors it to one property-list file. init
 * reads the file once, the typed getters read through validated, and every setter goes through
 * setObject, which changes the dictionary and then rewrites the whole file with writeToFile.
 * Getters can write too: a value of the wrong kind is logged and removed, and that removal
 * rewrites the file. Each setter first reads the current value through its getter and skips the
 * write when nothing would change. A setter on a wrong-typed key can therefore write twice, once
 * to drop the bad value and once to store the new one.
 */
#include "ads/conversion_tracking/app_conversion/odm/conversion_store.h"

#include <utility>

#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "platform/foundation/container.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/property_list.h"

std::shared_ptr<ZIRConversionStore> ZIRConversionStore::init() {
  const std::filesystem::path path = ZIRConversionStorePath();
  // An empty path also ends here with nullptr, like a failed createDirectories on the parent, so
  // every caller must check the result.
  if (path.empty() || !platform::createDirectories(path.parent_path()).ok()) {
    ZIRLogError(kZIRCodeCannotCreateStoreFolder,
                "Cannot create subdirectories for config plist files.");
    return nullptr;
  }
  platform::Value::Dictionary content;
  // A missing file, a parse error or a top level that is not a dictionary all leave content empty,
  // and nothing is written until the first change.
  if (absl::StatusOr<platform::Value> read = platform::readPropertyListFile(path); read.ok()) {
    if (const platform::Value::Dictionary* dictionary = read->asDictionary()) content = *dictionary;
  }
  // Plain new is needed because the constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<ZIRConversionStore>(new ZIRConversionStore(path, std::move(content)));
}

// isKind is a member-function pointer such as &platform::Value::isDate, so one check serves every
// getter; a matching value is returned as a copy.
std::optional<platform::Value> ZIRConversionStore::validated(std::string_view key,
                                                             bool (platform::Value::*isKind)()
                                                                 const,
                                                             int64_t code,
                                                             std::string_view warning) {
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  if ((it->second.*isKind)()) return it->second;
  ZIRLogWarning(code, warning);
  // Removing the bad key also rewrites the file, so the next read takes the absent path without a
  // second warning.
  setObject(std::nullopt, key);
  return std::nullopt;
}

std::optional<platform::Date> ZIRConversionStore::firstLaunchTimestamp() {
  auto value = validated(kZIRFirstLaunchTimestampKey, &platform::Value::isDate,
                         kZIRCodeInvalidFirstLaunchTimestamp,
                         "Invalid first launch timestamp in the conversion store.");
  return value ? value->asDate() : std::nullopt;
}

std::optional<platform::Date> ZIRConversionStore::matchFoundTimestamp() {
  auto value = validated(kZIRMatchFoundTimestampKey, &platform::Value::isDate,
                         kZIRCodeInvalidMatchFoundTimestamp,
                         "Invalid match found timestamp in the conversion store.");
  return value ? value->asDate() : std::nullopt;
}

std::optional<int64_t> ZIRConversionStore::odm2RetryCount() {
  auto value =
      validated(kZIRODM2RetryCountKey, &platform::Value::isNumber, kZIRCodeInvalidRetryCount,
                "Invalid odm2 retry count in the conversion store.");
  return value ? value->toInt64() : std::nullopt;
}

std::optional<std::string> ZIRConversionStore::aggregateConversionInfo() {
  auto value = validated(kZIRAggregateConversionInfoKey, &platform::Value::isString,
                         kZIRCodeInvalidConversionInfo,
                         "Invalid aggregate conversion info in the conversion store.");
  // asString is dereferenced only after validated has confirmed the kind with isString.
  return value ? std::optional<std::string>(*value->asString()) : std::nullopt;
}

std::optional<std::string> ZIRConversionStore::measurementInfo() {
  auto value =
      validated(kZIRMeasurementInfoKey, &platform::Value::isString, kZIRCodeInvalidConversionInfo,
                "Invalid measurement info in the conversion store.");
  return value ? std::optional<std::string>(*value->asString()) : std::nullopt;
}

void ZIRConversionStore::setDate(std::string_view key, const std::optional<platform::Date>& current,
                                 const std::optional<platform::Date>& date) {
  // ZIRStoreDatesEqual decides what counts as a change, absent dates included; the tests show
  // dates half a second apart within one second count as equal, so no write happens.
  if (ZIRStoreDatesEqual(current, date)) return;
  setObject(date ? std::optional<platform::Value>(platform::Value(*date)) : std::nullopt, key);
}

void ZIRConversionStore::setString(std::string_view key, const std::optional<std::string>& current,
                                   const std::optional<std::string>& info) {
  // Only two present, equal strings skip the write; clearing a string that is already absent still
  // calls setObject and rewrites the file.
  if (current.has_value() && info.has_value() && *current == *info) return;
  setObject(info ? std::optional<platform::Value>(platform::Value(*info)) : std::nullopt, key);
}

void ZIRConversionStore::setFirstLaunchTimestamp(const std::optional<platform::Date>& date) {
  // Reading the current value through the getter drops and logs a wrong-typed stored date before
  // the comparison.
  setDate(kZIRFirstLaunchTimestampKey, firstLaunchTimestamp(), date);
}

void ZIRConversionStore::setMatchFoundTimestamp(const std::optional<platform::Date>& date) {
  setDate(kZIRMatchFoundTimestampKey, matchFoundTimestamp(), date);
}

void ZIRConversionStore::setOdm2RetryCount(const std::optional<int64_t>& count) {
  // Clearing skips the comparison, so it rewrites the file even when no count was stored.
  if (!count.has_value()) {
    setObject(std::nullopt, kZIRODM2RetryCountKey);
    return;
  }
  // An absent or wrong-typed stored count compares unequal to any present count, so that case
  // writes.
  if (odm2RetryCount() == count) return;
  setObject(platform::Value(*count), kZIRODM2RetryCountKey);
}

void ZIRConversionStore::setAggregateConversionInfo(const std::optional<std::string>& info) {
  setString(kZIRAggregateConversionInfoKey, aggregateConversionInfo(), info);
}

void ZIRConversionStore::setMeasurementInfo(const std::optional<std::string>& info) {
  setString(kZIRMeasurementInfoKey, measurementInfo(), info);
}

void ZIRConversionStore::setObject(const std::optional<platform::Value>& object,
                                   std::string_view key) {
  if (object.has_value()) {
    content_.insert_or_assign(std::string(key), *object);
  } else if (auto it = content_.find(key); it != content_.end()) {
    content_.erase(it);
  }
  // The write runs even when the dictionary did not change, as when removing an absent key; a
  // failed write is only logged and the in-memory value stays.
  writeToFile();
}

void ZIRConversionStore::writeToFile() {
  // The whole dictionary is serialized as XML on every call, so the cost follows everything
  // stored, not the one changed key.
  if (!platform::writePropertyListFile(fileURL_, platform::Value(content_),
                                       platform::PropertyListFormat::kXml)
           .ok()) {
    ZIRLogError(kZIRCodeFailedToPersist, "Failed to persist data.");
  }
  if (!platform::FileManager::setExcludedFromBackup(fileURL_, true).ok()) {
    ZIRLogError(kZIRCodeFailedToExcludeFromBackup,
                "Failed to exclude conversion store from backup.");
  }
}
