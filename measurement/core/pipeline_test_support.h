// Test support for the event road: a started library on the manual runtime over a real SQLite
// file, with helpers that write or handle events on the worker queue, apply settings of the
// remote configuration, inject SQL (failure triggers) and read what was stored.
#ifndef MEASUREMENT_CORE_PIPELINE_TEST_SUPPORT_H_
#define MEASUREMENT_CORE_PIPELINE_TEST_SUPPORT_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/storage/daily_counts.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/raw_event_data.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/sqlite_store.h"

namespace core_testing {

class PipelineTest : public CoreTest {
 protected:
  void SetUp() override {
    configure();
    runtime_->runUntilIdle();
  }
  std::shared_ptr<APMMeasurement> controller() { return APMMeasurement::sharedInstance(); }
  APMDatabase& database() { return *controller()->database(); }
  void onWorker(std::function<void()> work) {
    controller()->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test",
                                                               std::move(work));
  }
  // The settings on top of an otherwise empty configuration for this app.
  void applySettings(const std::map<std::string, std::string>& settings,
                     const std::vector<APMPBProgram>& programs = {}) {
    APMPBMeasurementConfig config;
    if (!programs.empty()) {
      APMPBMessageSetArray(config, APMPBMeasurementConfig::kDynamicEventEditing, programs);
    }
    APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, controller()->appID());
    std::vector<APMPBSetting> entries;
    for (const auto& [name, value] : settings) {
      APMPBSetting setting;
      APMPBMessageSetString(setting, APMPBSetting::kName, name);
      APMPBMessageSetString(setting, APMPBSetting::kValue, value);
      entries.push_back(setting);
    }
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings, entries);
    onWorker([&] {
      ASSERT_TRUE(controller()->remoteConfigInstance()->updateMeasurementConfig(config));
    });
  }
  std::vector<APMRawEventData> rawEvents() {
    platform::Error error;
    return database().allRawEventsWithError(&error).value_or(std::vector<APMRawEventData>{});
  }
  // Every stored raw event's name, oldest first (the database's own reads stop at the storage
  // limit).
  std::vector<std::string> storedNames() {
    platform::Error error;
    auto rows = database().store()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid",
                                                    {}, &error);
    std::vector<std::string> names;
    for (const auto& row : rows.value_or(APMSqliteStore::Rows{})) {
      names.push_back(*row.at("name").asString());
    }
    return names;
  }
  int64_t storedCount(const std::string& name) {
    int64_t n = 0;
    for (const auto& stored : storedNames()) n += stored == name;
    return n;
  }
  APMDailyCounts counts() {
    platform::Error error;
    return *database().dailyCounts(&error);
  }
  void write(const std::string& origin, const std::string& name,
             APMObjectParameters parameters = {}, bool isPublic = false) {
    auto event = APMEvent::initWithOrigin(origin, isPublic, name,
                                          runtime_->manualClock()->nowSeconds(), 0, parameters);
    ASSERT_NE(event, nullptr) << name;
    onWorker([&] { controller()->writeEventOnWorkerQueue(event); });
  }
  void handle(const std::string& origin, const std::string& name,
              APMObjectParameters parameters = {}, bool isPublic = false) {
    auto event = APMEvent::initWithOrigin(origin, isPublic, name,
                                          runtime_->manualClock()->nowSeconds(), 0, parameters);
    ASSERT_NE(event, nullptr) << name;
    onWorker([&] { controller()->handleEventOnWorkerQueue(event); });
  }
  void sql(const std::string& statement) {
    platform::Error error;
    onWorker([&] { ASSERT_TRUE(database().store()->executeSQL(statement, &error)) << statement; });
  }
};

}  // namespace core_testing

#endif  // MEASUREMENT_CORE_PIPELINE_TEST_SUPPORT_H_
