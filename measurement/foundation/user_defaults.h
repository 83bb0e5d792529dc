// APMUserDefaults: the measurement library's defensive wrapper of a user-defaults suite (or of the
// app's own preferences). It refuses keys and values that would corrupt the store, reads typed
// values without converting between kinds of object, and makes sure the suite's file is excluded
// from backups once it exists.
//
// Its warnings go straight to the utilities' console facility with "I-MSR0410xx" codes, not through
// the monitor, which itself keeps its data here.
#ifndef MEASUREMENT_FOUNDATION_USER_DEFAULTS_H_
#define MEASUREMENT_FOUNDATION_USER_DEFAULTS_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/value.h"

class APMUserDefaults {
 public:
  // One wrapper over the app's own preferences (whose file is never touched), made on first use.
  static std::shared_ptr<APMUserDefaults> sharedUserDefaults();
  // Drops the shared wrapper; the next call makes a new one over the current container. For tests
  // that change the container.
  static void resetSharedUserDefaults();

  // The named suite; nullopt or "" is the app's own preferences.
  explicit APMUserDefaults(std::optional<std::string_view> suiteName = std::nullopt);
  // The same with the suite's file in `directory` instead of the container's preferences folder.
  APMUserDefaults(std::optional<std::string_view> suiteName, std::filesystem::path directory);

  // The stored object, or null. A key that is not a non-empty string logs 41001.
  platform::Value objectForKey(std::string_view key) const;
  // Stores a copy of the object; null removes the key. An empty key logs 41002; an object without a
  // property-list form logs 41003; neither changes anything.
  void setObject(const platform::Value& object, std::string_view key);
  void removeObjectForKey(std::string_view key) { setObject(platform::Value(), key); }
  // Removes the keys in one write of the suite: it holds all of them or none.
  void removeObjectsForKeys(const std::vector<std::string_view>& keys) {
    defaults_.removeObjectsForKeys(keys);
  }

  // The number's reading when a number is stored, else 0 / false.
  int64_t integerForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  // The object when it is of that kind, else nullopt.
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<platform::Value> numberForKey(std::string_view key) const;
  std::optional<platform::Value::Array> arrayForKey(std::string_view key) const;
  std::optional<platform::Value::Dictionary> dictionaryForKey(std::string_view key) const;

  void setInteger(int64_t value, std::string_view key) { setObject(platform::Value(value), key); }
  void setFloat(float value, std::string_view key) { setObject(platform::Value(value), key); }
  void setDouble(double value, std::string_view key) { setObject(platform::Value(value), key); }
  void setBool(bool value, std::string_view key) { setObject(platform::Value(value), key); }

  // Removes every key of the suite.
  void clearAllData();
  // Writes the suite to disk (41004 when that fails) and, once its file exists, excludes the file
  // from backups (41000 when that fails; later calls try again until it succeeds).
  void synchronize();

  bool isPreferenceFileExcluded() const;
  const std::optional<std::string>& suiteName() const { return suiteName_; }

 private:
  APMUserDefaults(std::optional<std::string_view> suiteName, platform::UserDefaults defaults,
                  bool excluded);

  const std::optional<std::string> suiteName_;
  mutable platform::UserDefaults defaults_;
  mutable absl::Mutex mu_;
  bool isPreferenceFileExcluded_ ABSL_GUARDED_BY(mu_);
};

#endif  // MEASUREMENT_FOUNDATION_USER_DEFAULTS_H_
