// Helpers shared by the experimentation tests: flags, experiments and snapshots in one line each.
#ifndef MEASUREMENT_STORAGE_EXPERIMENT_TEST_SUPPORT_H_
#define MEASUREMENT_STORAGE_EXPERIMENT_TEST_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/foundation/alarm.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/messages/flag_helpers.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/experiment.h"
#include "measurement/storage/experiment_fetcher.h"
#include "measurement/storage/experiment_manager.h"
#include "measurement/storage/snapshot_store.h"
#include "platform/dispatch/runtime.h"
#include "platform/utilities/network.h"
#include "testing/temp_container.h"
#include "testing/temp_dir.h"

namespace experiment_test {

inline APMPBFlag flagNamed(std::string_view name) {
  APMPBFlag flag;
  APMPBMessageSetString(flag, APMPBFlag::kName, name);
  return flag;
}

inline APMPBFlag intFlag(std::string_view name, int64_t value) {
  APMPBFlag flag = flagNamed(name);
  APMPBMessageSetInt64(flag, APMPBFlag::kIntValue, value);
  return flag;
}

inline APMPBFlag stringFlag(std::string_view name, std::string_view value) {
  APMPBFlag flag = flagNamed(name);
  APMPBMessageSetString(flag, APMPBFlag::kStringValue, value);
  return flag;
}

inline APMEExperiment experiment(int32_t id, const std::vector<APMPBFlag>& flags = {}) {
  return *APMEExperiment::initWithExperimentID(id, flags);
}

inline APMESnapshot snapshot(std::string_view sdk, const std::vector<APMEExperiment>& experiments) {
  return *APMESnapshot::initWithSDKName(sdk, experiments);
}

inline std::vector<int32_t> experimentIDsOf(const APMESnapshot& snapshot) {
  std::vector<int32_t> ids;
  for (const APMEExperiment& e : snapshot.experiments()) ids.push_back(e.experimentID());
  return ids;
}

// The value of a flag that may be missing.
inline std::optional<APMPBFlagValue> valueOf(const std::optional<APMPBFlag>& flag) {
  return flag ? APMPBFlagValueAsNumber(&*flag) : std::nullopt;
}

// The encoded snapshot.
inline std::string encoded(const APMESnapshot& snapshot) {
  return snapshot.proto().protoBuffer().value_or("");
}

// A task manager and a manager over a store in a temp folder, in a temp container, on a manual
// runtime. The task manager
// is not started; tests start it when they need the store.
class ExperimentFixture : public ::testing::Test {
 protected:
  ExperimentFixture() {
    queue_ = platform::dispatch::makeSerialQueue(std::string(APMETaskManager::kWorkerQueueLabel));
    alarm_ = std::make_shared<APMAlarm>(queue_, APMETaskManager::kAlarmName);
    defaults_ = std::make_shared<APMUserDefaults>(APMETaskManager::kSuiteName, dir_.path());
    taskManager_ = APMETaskManager::initWithQueue(queue_, alarm_, VUZAvavodu::init(), defaults_,
                                                  databasePath().string(), now());
    manager_ = APMEManager::initWithTaskManager(taskManager_);
  }
  ~ExperimentFixture() override {
    manager_.reset();
    taskManager_.reset();
    runtime_->runUntilIdle();
  }

  std::filesystem::path databasePath() const {
    return dir_.path() / std::string(APMEDatabase::kDatabaseName);
  }
  double now() const { return runtime_->manualClock()->nowSeconds(); }
  void advance(double seconds) {
    runtime_->advance(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
  }
  // Starts the task manager and waits until the store is open.
  void startTaskManager() {
    taskManager_->startTaskManager();
    runtime_->runUntilIdle();
  }
  // Registers a client without defaults and waits for the registration.
  std::shared_ptr<APMEClient> registerClient(
      std::string_view name, const std::map<std::string, platform::Value>& defaults = {}) {
    std::shared_ptr<APMEClient> client =
        manager_->registerSDKProperty(APMESDKProperty::initWithName(name), defaults);
    runtime_->runUntilIdle();
    return client;
  }
  // What the store holds, read on the worker queue.
  std::optional<std::vector<APMESnapshot>> stored(std::string_view table) {
    std::optional<std::vector<APMESnapshot>> snapshots;
    taskManager_->dispatchSyncOnWorkerQueue([&] {
      std::shared_ptr<APMEDatabase> database = taskManager_->database();
      if (!database) return;
      if (table == APMEDatabase::kPendingTable)
        snapshots = database->fetchAllPendingSnapshots(nullptr);
      if (table == APMEDatabase::kActivatedTable) {
        snapshots = database->fetchAllActivatedSnapshots(nullptr);
      }
      if (table == APMEDatabase::kLaunchedTable) {
        snapshots = database->fetchAllLaunchedSnapshots(nullptr);
      }
    });
    return snapshots;
  }

  // Nothing a test writes by accident reaches the real container.
  testing_support::TempContainer container_;
  std::shared_ptr<platform::dispatch::ManualRuntime> runtime_ =
      std::make_shared<platform::dispatch::ManualRuntime>();
  platform::dispatch::ScopedRuntime scoped_{runtime_};
  APMScopedMonitor monitor_;
  testing_support::TempDir dir_{"experiments"};
  platform::dispatch::QueuePtr queue_;
  std::shared_ptr<APMAlarm> alarm_;
  std::shared_ptr<APMUserDefaults> defaults_;
  std::shared_ptr<APMETaskManager> taskManager_;
  std::shared_ptr<APMEManager> manager_;
};

}  // namespace experiment_test

#endif  // MEASUREMENT_STORAGE_EXPERIMENT_TEST_SUPPORT_H_
