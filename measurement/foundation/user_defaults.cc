/*
 * Wraps a platform user-defaults suite with key checks, typed getters that fall back to a default,
 * and removal when a null value is set. After each synchronize it tries to exclude the suite's
 * preferences file from backup, and stops trying once that succeeds. A process-wide instance on
 * the standard suite is made lazily under a mutex and can be dropped so that the next call makes a
 * fresh one.
 */
#include "measurement/foundation/user_defaults.h"

#include <utility>

#include "measurement/foundation/asl_logger.h"
#include "measurement/foundation/file_paths.h"
#include "platform/foundation/file_manager.h"
#include "platform/utilities/logging.h"

namespace {

// Warnings carry the message code as text, so callers only pass the number and the message.
void warn(int64_t code, std::string_view message) {
  DOZOSLogWarning(kAPMLoggingSubsystem, kAPMDefaultLogTag, false, APMMessageCodeText(code),
                  message);
}

// The mutex and the slot are allocated on the heap and never freed, so they outlive static
// destruction at exit, and late callers still find them.
absl::Mutex& sharedDefaultsMutex() {
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

std::shared_ptr<APMUserDefaults>& sharedDefaultsSlot()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(sharedDefaultsMutex()) {
  static auto* slot = new std::shared_ptr<APMUserDefaults>;
  return *slot;
}

// A missing suite name and an empty one both mean the standard suite.
std::string_view suiteOrStandard(const std::optional<std::string_view>& suiteName) {
  return suiteName && !suiteName->empty() ? *suiteName : platform::UserDefaults::kStandardSuiteName;
}

}  // namespace

// The shared instance is created with the exclusion flag already true and with no suite name. Its
// synchronize therefore never tries to exclude a file.
std::shared_ptr<APMUserDefaults> APMUserDefaults::sharedUserDefaults() {
  absl::MutexLock lock(&sharedDefaultsMutex());
  if (!sharedDefaultsSlot()) {
    sharedDefaultsSlot() = std::shared_ptr<APMUserDefaults>(new APMUserDefaults(
        std::nullopt, platform::UserDefaults(platform::UserDefaults::kStandardSuiteName), true));
  }
  return sharedDefaultsSlot();
}

// Holders of the old instance keep it. Only later calls to sharedUserDefaults get a new one.
void APMUserDefaults::resetSharedUserDefaults() {
  absl::MutexLock lock(&sharedDefaultsMutex());
  sharedDefaultsSlot().reset();
}

APMUserDefaults::APMUserDefaults(std::optional<std::string_view> suiteName)
    : APMUserDefaults(suiteName, platform::UserDefaults(suiteOrStandard(suiteName)), false) {}

// This overload stores the suite's file in the given directory. The scoped test monitor uses it to
// keep defaults in a temp folder.
APMUserDefaults::APMUserDefaults(std::optional<std::string_view> suiteName,
                                 std::filesystem::path directory)
    : APMUserDefaults(suiteName,
                      platform::UserDefaults(suiteOrStandard(suiteName), std::move(directory)),
                      false) {}

// An empty suite name is stored as nullopt. synchronize relies on that to treat it as the standard
// suite.
APMUserDefaults::APMUserDefaults(std::optional<std::string_view> suiteName,
                                 platform::UserDefaults defaults, bool excluded)
    : suiteName_(suiteName && !suiteName->empty() ? std::optional<std::string>(*suiteName)
                                                  : std::nullopt),
      defaults_(std::move(defaults)),
      isPreferenceFileExcluded_(excluded) {}

// An empty key is refused with warning 41001 and yields a null Value, which every typed getter
// below then maps to its default.
platform::Value APMUserDefaults::objectForKey(std::string_view key) const {
  if (key.empty()) {
    warn(41001, "Cannot get object for invalid user default key.");
    return platform::Value();
  }
  return defaults_.objectForKey(key);
}

// Setting a null object removes the key instead of storing a null. A value the platform refuses is
// dropped with warning 41003, which includes its description.
void APMUserDefaults::setObject(const platform::Value& object, std::string_view key) {
  if (key.empty()) {
    warn(41002, "Cannot set object for invalid user default key.");
    return;
  }
  if (object.isNull()) {
    defaults_.removeObjectForKey(key);
    return;
  }
  if (!defaults_.setObject(object, key)) {
    warn(41003,
         "Cannot set invalid object to user defaults. Must be a string or number or an array. "
         "Value " +
             object.description());
  }
}

// A missing key and a value that cannot be converted both give 0. floatForKey, doubleForKey and
// boolForKey fall back the same way to 0 and false.
int64_t APMUserDefaults::integerForKey(std::string_view key) const {
  return objectForKey(key).toInt64().value_or(0);
}

float APMUserDefaults::floatForKey(std::string_view key) const {
  return static_cast<float>(doubleForKey(key));
}

double APMUserDefaults::doubleForKey(std::string_view key) const {
  return objectForKey(key).toDouble().value_or(0.0);
}

bool APMUserDefaults::boolForKey(std::string_view key) const {
  return objectForKey(key).toBool().value_or(false);
}

// Unlike the numeric getters, this one converts nothing: a stored number gives nullopt.
std::optional<std::string> APMUserDefaults::stringForKey(std::string_view key) const {
  platform::Value object = objectForKey(key);
  if (const std::string* text = object.asString()) return *text;
  return std::nullopt;
}

std::optional<platform::Value> APMUserDefaults::numberForKey(std::string_view key) const {
  platform::Value object = objectForKey(key);
  if (object.isNumber()) return object;
  return std::nullopt;
}

std::optional<platform::Value::Array> APMUserDefaults::arrayForKey(std::string_view key) const {
  platform::Value object = objectForKey(key);
  if (const platform::Value::Array* array = object.asArray()) return *array;
  return std::nullopt;
}

std::optional<platform::Value::Dictionary> APMUserDefaults::dictionaryForKey(
    std::string_view key) const {
  platform::Value object = objectForKey(key);
  if (const platform::Value::Dictionary* dictionary = object.asDictionary()) return *dictionary;
  return std::nullopt;
}

void APMUserDefaults::clearAllData() { defaults_.removeAll(); }

// A failed write to disk is logged as error 41004, but the backup exclusion is still attempted.
void APMUserDefaults::synchronize() {
  if (!defaults_.synchronize()) {
    DOZOSLogError(kAPMLoggingSubsystem, kAPMDefaultLogTag, false, APMMessageCodeText(41004),
                  "Cannot synchronize user defaults to disk");
  }
  // Only a named suite has a file to exclude. The path is taken before locking, so mu_ guards only
  // the flag and the exclusion call.
  std::filesystem::path file = suiteName_ ? defaults_.filePath() : std::filesystem::path();
  absl::MutexLock lock(&mu_);
  if (isPreferenceFileExcluded_ || file.empty() || !platform::FileManager::itemExists(file)) {
    return;
  }
  platform::Error error;
  // Success is remembered, so later calls return early. On failure the flag stays false and the
  // next synchronize tries again.
  if (APMExcludeFileFromBackup(file, &error)) {
    isPreferenceFileExcluded_ = true;
  } else {
    warn(41000,
         "Failed to exclude preferences file from backup. Error code " + error.description());
  }
}

bool APMUserDefaults::isPreferenceFileExcluded() const {
  absl::MutexLock lock(&mu_);
  return isPreferenceFileExcluded_;
}
