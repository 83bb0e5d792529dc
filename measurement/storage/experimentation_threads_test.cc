// The remote configuration and the experiment manager on the threaded runtime: getters and flag
// reads from many threads while configurations are parsed and snapshots arrive and activate.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/blocking_counter.h"
#include "gtest/gtest.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "measurement/storage/experiment_manager.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/runtime.h"
#include "testing/temp_container.h"
#include "testing/temp_dir.h"

namespace {

using platform::dispatch::ScopedRuntime;
using platform::dispatch::ThreadedRuntime;

constexpr char kAppID[] = "1:1234:ios:abcd";

// One setting, the upload interval in milliseconds, plus the consent config's DMA-region flag. The
// test expects 60000 to read back as 60 and 120000 as 120.
APMPBMeasurementConfig configWithInterval(std::string_view milliseconds, bool dma) {
  APMPBSetting setting;
  APMPBMessageSetString(setting, APMPBSetting::kName, "measurement.upload.interval");
  APMPBMessageSetString(setting, APMPBSetting::kValue, milliseconds);
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, kAppID);
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings,
                       std::vector<APMPBSetting>{setting});
  APMPBConsentConfig consent;
  APMPBMessageSetBool(consent, APMPBConsentConfig::kIsDmaRegion, dma);
  APMPBMessageSetMessage(config, APMPBMeasurementConfig::kConsentConfig, consent);
  return config;
}

class ExperimentationThreadsTest : public ::testing::Test {
 protected:
  // Runs `read` in a loop on `kReaders` threads of the global queue while `write` runs on this
  // one; returns once all have stopped.
  static void readWhileWriting(const std::function<void()>& read,
                               const std::function<void()>& write) {
    constexpr int kReaders = 4;
    // The readers loop until this flag is set after write() returns.
    std::atomic<bool> done{false};
    // The readers capture these locals by reference, so the method must not return until every
    // reader has counted down; otherwise they would touch destroyed variables.
    absl::BlockingCounter finished(kReaders);
    for (int r = 0; r < kReaders; ++r) {
      platform::dispatch::globalQueue()->async([&] {
        while (!done.load()) read();
        finished.DecrementCount();
      });
    }
    // The writer runs on the calling thread, alongside the readers.
    write();
    done.store(true);
    finished.Wait();
  }

  testing_support::TempContainer container_;
  std::shared_ptr<ThreadedRuntime> runtime_ = std::make_shared<ThreadedRuntime>();
  ScopedRuntime scoped_{runtime_};
  APMScopedMonitor monitor_;
};

TEST_F(ExperimentationThreadsTest, GettersAnswerFromSomeConfigurationWhileOthersAreParsed) {
  std::shared_ptr<APMRemoteConfig> config =
      APMRemoteConfig::initWithAppID(kAppID, nullptr, std::nullopt, nullptr, nullptr);
  std::atomic<int> unexpected{0};
  readWhileWriting(
      [&] {
        // 3600 is the value before any parse; any other value besides 60 or 120 means a reader saw
        // a value no parse produced.
        double interval = config->uploadingInterval();
        // The default, or one of the two values being parsed.
        if (interval != 3600 && interval != 60 && interval != 120) unexpected.fetch_add(1);
        (void)config->isDMARegion();
        (void)config->consentDefaults();
        (void)config->maxEventsStored();
      },
      [&] {
        // Odd rounds parse 60000 ms with DMA off, even rounds 120000 ms with DMA on. The last
        // round, 199, is odd, so the interval ends at 60.
        for (int i = 0; i < 200; ++i) {
          config->parseRemoteConfigFromMeasurementConfig(
              configWithInterval(i % 2 ? "60000" : "120000", i % 2 == 0));
        }
      });
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(config->uploadingInterval(), 60);
}

// A delegate that reads the client's flags from inside its callbacks.
class CallingBack : public APMEExperimentObserverDelegate {
 public:
  // Reports that the fetch-error callback is implemented, so that it is exercised.
  bool implementsClientDidReceiveFetchError() const override { return true; }
  // Reads the client's flag and stale state from inside the callback, re-entering the client while
  // the manager is delivering it; the test expects this not to deadlock.
  void clientDidReceiveFetchError(APMEClient& client, const platform::Error&) override {
    (void)client.valueForFlag("f");
    (void)client.hasStaleSnapshot();
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
};

TEST_F(ExperimentationThreadsTest, FlagReadsRaceSnapshotsAndCallbacksWithoutDeadlock) {
  testing_support::TempDir dir("experiments");
  platform::dispatch::QueuePtr queue = platform::dispatch::makeSerialQueue("worker");
  // The task manager is built over a temp folder with clock time 0.
  auto taskManager = APMETaskManager::initWithQueue(
      queue, std::make_shared<APMAlarm>(queue, "alarm"), VUZAvavodu::init(),
      std::make_shared<APMUserDefaults>(APMETaskManager::kSuiteName, dir.path()),
      (dir.path() / std::string(APMEDatabase::kDatabaseName)).string(), 0);
  auto manager = APMEManager::initWithTaskManager(taskManager);
  std::shared_ptr<APMEClient> client = manager->registerSDKProperty(
      APMESDKProperty::initWithName("sdk"), {{"f", platform::Value(int64_t{-1})}});
  auto delegate = std::make_shared<CallingBack>();
  client->setDelegate(delegate);

  std::atomic<int> unexpected{0};
  auto read = [&] {
    std::optional<APMPBFlagValue> value = client->valueForFlag("f");
    // Values come from the default (-1) or from snapshots carrying 0 to 49, so anything above 50
    // is unexpected.
    if (value && std::get<int64_t>(*value) > 50) unexpected.fetch_add(1);
    (void)manager->experimentIDs();
  };
  auto write = [&] {
    // Each round delivers a snapshot whose experiment i+1 sets f to i, together with a fetch error
    // (code -2) for "sdk". It then activates the latest snapshot, so reads race both arrival and
    // activation.
    for (int i = 0; i < 50; ++i) {
      APMPBFlag flag;
      APMPBMessageSetString(flag, APMPBFlag::kName, "f");
      APMPBMessageSetInt64(flag, APMPBFlag::kIntValue, i);
      APMESnapshot snapshot = *APMESnapshot::initWithSDKName(
          "sdk", {*APMEExperiment::initWithExperimentID(i + 1, {flag})});
      manager->taskManagerDidFinishFetchingExperimentSnapshots(
          *taskManager, {snapshot},
          {{"sdk", platform::Error(std::string(kAPMEExperimentationErrorDomain), -2)}});
      (void)client->activateLatestSnapshot(nullptr);
    }
    // Every callback has run once the serial queue has drained.
    manager->dispatchSyncOnSerialQueue([] {});
  };
  readWhileWriting(read, write);
  EXPECT_EQ(unexpected.load(), 0);
  // One error callback per round: 50 in total.
  EXPECT_EQ(delegate->calls.load(), 50);
  // Drains the worker queue before the task manager and the temp folder go out of scope.
  taskManager->dispatchSyncOnWorkerQueue([] {});
}

}  // namespace
