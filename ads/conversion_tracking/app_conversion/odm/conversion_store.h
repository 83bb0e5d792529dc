// ZIRConversionStore: the on-device conversion module's state across launches, one property-list
// file below Application Support ("Duruzi/Ads/OnDeviceConversion"): when the app was first
// launched, when a match was found, how many matching runs were started, and the two result
// strings.
//
// The whole file lives in memory; every change rewrites it atomically (a temp file renamed over
// it), so a write cut short by a crash leaves the previous file whole and never loses the first
// launch time, which would reopen the first-launch window. Values of the wrong type in the file are
// logged, removed and read as absent. Setters write only on a change. The file is excluded from
// backups. Not thread-safe: the conversion service uses it on its serial queue.
#ifndef ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_CONVERSION_STORE_H_
#define ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_CONVERSION_STORE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

inline constexpr std::string_view kZIRFirstLaunchTimestampKey = "FirstLaunchTimestamp";
inline constexpr std::string_view kZIRMatchFoundTimestampKey = "MatchFoundTimestamp";
inline constexpr std::string_view kZIRODM2RetryCountKey = "ODM2RetryCount";
inline constexpr std::string_view kZIRAggregateConversionInfoKey = "AggregateConversionInfo";
inline constexpr std::string_view kZIRMeasurementInfoKey = "MeasurementInfo";

class ZIRConversionStore {
 public:
  // Opens the store (or starts an empty one when the file is missing or unreadable; nothing is
  // written). nullptr when its folder cannot be made.
  static std::shared_ptr<ZIRConversionStore> init();

  std::optional<platform::Date> firstLaunchTimestamp();
  std::optional<platform::Date> matchFoundTimestamp();
  std::optional<int64_t> odm2RetryCount();
  std::optional<std::string> aggregateConversionInfo();
  std::optional<std::string> measurementInfo();

  // nullopt removes the key.
  void setFirstLaunchTimestamp(const std::optional<platform::Date>& date);
  void setMatchFoundTimestamp(const std::optional<platform::Date>& date);
  void setOdm2RetryCount(const std::optional<int64_t>& count);
  void setAggregateConversionInfo(const std::optional<std::string>& info);
  void setMeasurementInfo(const std::optional<std::string>& info);

  // Sets (nullopt: removes) the key, then writes the file.
  void setObject(const std::optional<platform::Value>& object, std::string_view key);
  // Writes the whole content (3004 on failure), then marks the file excluded from backups (3005 on
  // failure), whatever the write did.
  void writeToFile();

  const std::filesystem::path& fileURL() const { return fileURL_; }

 private:
  ZIRConversionStore(std::filesystem::path fileURL, platform::Value::Dictionary content)
      : fileURL_(std::move(fileURL)), content_(std::move(content)) {}

  // The key's value when it is of the right kind; otherwise (present but wrong) logs the warning,
  // removes the key and answers nullopt.
  std::optional<platform::Value> validated(std::string_view key,
                                           bool (platform::Value::*isKind)() const, int64_t code,
                                           std::string_view warning);
  void setDate(std::string_view key, const std::optional<platform::Date>& current,
               const std::optional<platform::Date>& date);
  void setString(std::string_view key, const std::optional<std::string>& current,
                 const std::optional<std::string>& info);

  const std::filesystem::path fileURL_;
  platform::Value::Dictionary content_;
};

#endif  // ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_CONVERSION_STORE_H_
