// Helpers shared by the storage tests: a recorder of monitor messages, plain SQLite access to a
// database file (to build fixtures and to look at results without the code under test), and the
// fixed limits that stand in for the remote configuration.
#ifndef MEASUREMENT_STORAGE_STORAGE_TEST_SUPPORT_H_
#define MEASUREMENT_STORAGE_STORAGE_TEST_SUPPORT_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/user_defaults.h"
#include "testing/container_environment.h"
#include "testing/raw_database.h"
#include "testing/temp_container.h"

namespace storage_test {

// Plain SQLite on a database file, for fixtures and checks.
using testing_support::RawDatabase;

// Limits of the remote configuration fixed by the test.
class FixedLimits : public APMConfigLimits {
 public:
  int64_t maxEventsStored() const override { return maxEventsStored_; }
  double maxQueueTime() const override { return maxQueueTime_; }
  double databaseDeleteStaleBundlesInterval() const override { return staleInterval_; }

  int64_t maxEventsStored_ = 100000;
  double maxQueueTime_ = 2419200;
  double staleInterval_ = 86400;
};

// Installs limits for the life of a test.
class ScopedLimits {
 public:
  explicit ScopedLimits(std::shared_ptr<const APMConfigLimits> limits) {
    APMConfigLimits::setCurrent(std::move(limits));
  }
  ~ScopedLimits() { APMConfigLimits::setCurrent(nullptr); }
};

// A measurement database in a temp container, on a manual runtime and clock, with fixed limits
// and a persisted configuration of its own.
class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() {
    persistedConfig_ = APMPersistedConfig::initWithSuiteName("com.example.storage-test");
    database_ = openDatabase();
  }
  ~DatabaseTest() override {
    database_.reset();
    persistedConfig_.reset();
    APMUserDefaults::resetSharedUserDefaults();
    platform::UserDefaults::resetStandardUserDefaults();
  }

  std::shared_ptr<APMDatabase> openDatabase() {
    platform::Error error;
    auto database = APMDatabase::initWithDatabaseName(
        APMDatabase::kDatabaseName, persistedConfig_, &error,
        APMDatabase::Environment{.limits = limits_, .clock = runtime_->manualClock()});
    EXPECT_TRUE(database) << error.description();
    return database;
  }

  std::filesystem::path databasePath() const { return database_->databasePath(); }
  double now() const { return runtime_->manualClock()->nowSeconds(); }
  void advance(double seconds) {
    runtime_->advance(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
  }

  testing_support::TempContainer container_;
  std::shared_ptr<platform::dispatch::ManualRuntime> runtime_ =
      std::make_shared<platform::dispatch::ManualRuntime>();
  platform::dispatch::ScopedRuntime scope_{runtime_};
  std::shared_ptr<FixedLimits> limits_ = std::make_shared<FixedLimits>();
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<APMDatabase> database_;
};

// A remote configuration for `appID` holding these "measurement." settings (name, value as the
// server sends it), stored in `database`.
inline std::shared_ptr<APMRemoteConfig> remoteConfigWithSettings(
    const std::shared_ptr<APMDatabase>& database,
    const std::shared_ptr<APMPersistedConfig>& persistedConfig,
    const std::vector<std::pair<std::string, std::string>>& settings,
    std::string_view appID = "1:1:ios:storage-test") {
  std::vector<APMPBSetting> list;
  for (const auto& [name, value] : settings) {
    APMPBSetting setting;
    APMPBMessageSetString(setting, APMPBSetting::kName, name);
    APMPBMessageSetString(setting, APMPBSetting::kValue, value);
    list.push_back(setting);
  }
  APMPBMeasurementConfig message;
  APMPBMessageSetString(message, APMPBMeasurementConfig::kAppId, appID);
  APMPBMessageSetArray(message, APMPBMeasurementConfig::kSettings, list);
  return APMRemoteConfig::initWithAppID(appID, database, message, persistedConfig, nullptr);
}

}  // namespace storage_test

#endif  // MEASUREMENT_STORAGE_STORAGE_TEST_SUPPORT_H_
