// The experimentation component's front: APMEManager and the client handles it gives out.
//
// A client (an SDK inside the app, identified by its SDK name) registers its default flag values
// and reads each flag through its APMEClient. A flag answers from the client's activated snapshot
// first, then its launched snapshot (the experiment with id 0), then the client's default.
// Snapshots arrive from the task manager (experiment_fetcher.h) as pending; the client activates
// its pending snapshot when it chooses, which splits it into activated and launched.
//
// The manager's state changes only on its serial queue "APMEExperimentSerialQueue". Reads that
// answer (clientForSDKName, flagValueForFlagName, experimentIDs, activation, status, reset to
// defaults) run synchronously on it; called from work already on that queue (a client delegate's
// fetch-error callback, say) they run in place. Registration, reset and the task manager's
// notifications are asynchronous, so a read right after a registration is queued behind it. New
// snapshot notifications go to each delegate's own queue, or the main queue.
#ifndef MEASUREMENT_STORAGE_EXPERIMENT_MANAGER_H_
#define MEASUREMENT_STORAGE_EXPERIMENT_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/messages/flag_helpers.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/experiment.h"
#include "measurement/storage/experiment_fetcher.h"
#include "measurement/storage/experiment_monitor.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/utilities/mutable_dictionary.h"

class APMEClient;
class APMEManager;

// What a client may be told. Every operation is optional: a delegate answers whether it has it.
class APMEExperimentObserverDelegate {
 public:
  virtual ~APMEExperimentObserverDelegate() = default;

  virtual bool implementsClientDidReceiveNewSnapshot() const { return false; }
  // A new snapshot waits for the client's activation.
  virtual void clientDidReceiveNewSnapshot(APMEClient& /*client*/) {}
  virtual bool implementsClientDidReceiveFetchError() const { return false; }
  // The service answered the client's part of a fetch with an error. Runs on the manager's serial
  // queue.
  virtual void clientDidReceiveFetchError(APMEClient& /*client*/,
                                          const platform::Error& /*error*/) {}
  // Whether experiments may be fetched now for the client; nullopt when the delegate does not say.
  virtual std::optional<bool> shouldFetchExperimentsForClient(APMEClient& /*client*/) {
    return std::nullopt;
  }
  // The queue for new-snapshot notifications; null for the main queue.
  virtual platform::dispatch::QueuePtr queue() const { return nullptr; }
};

class APMEClient : public std::enable_shared_from_this<APMEClient> {
 public:
  // Null without a property (830000).
  static std::shared_ptr<APMEClient> initWithSDKProperty(std::shared_ptr<APMESDKProperty> property,
                                                         std::vector<APMPBFlag> defaultFlags,
                                                         std::weak_ptr<APMEManager> manager);

  // The flag's current value, or nullopt.
  std::optional<APMPBFlagValue> objectForKeyedSubscript(std::string_view flagName) const;
  // The same; an empty name logs 830002.
  std::optional<APMPBFlagValue> valueForFlag(std::string_view flagName) const;
  // Activates the client's pending snapshot.
  bool activateLatestSnapshot(platform::Error* error) const;
  // A fetched snapshot waits for activation.
  bool hasPendingSnapshot() const;
  // The activated snapshot is more than three days old (or ahead).
  bool hasStaleSnapshot() const;
  // Forgets the activated snapshot (the launched one stays).
  void resetToDefaults() const;

  std::string SDKName() const { return SDKProperty_->name(); }
  const std::vector<APMPBFlag>& defaultFlags() const { return defaultFlags_; }
  const std::shared_ptr<APMESDKProperty>& SDKProperty() const { return SDKProperty_; }
  std::shared_ptr<APMEExperimentObserverDelegate> delegate() const;
  void setDelegate(std::weak_ptr<APMEExperimentObserverDelegate> delegate);

 private:
  APMEClient(std::shared_ptr<APMESDKProperty> property, std::vector<APMPBFlag> defaultFlags,
             std::weak_ptr<APMEManager> manager);

  const std::shared_ptr<APMESDKProperty> SDKProperty_;
  const std::vector<APMPBFlag> defaultFlags_;
  const std::weak_ptr<APMEManager> manager_;
  mutable absl::Mutex mu_;
  std::weak_ptr<APMEExperimentObserverDelegate> delegate_ ABSL_GUARDED_BY(mu_);
};

class APMEManager : public APMETaskManagerDelegate,
                    public std::enable_shared_from_this<APMEManager> {
 public:
  static constexpr std::string_view kSerialQueueLabel = "APMEExperimentSerialQueue";
  // Status of an activated snapshot.
  static constexpr int64_t kStatusFresh = 0;
  static constexpr int64_t kStatusStale = 1;
  static constexpr int64_t kStatusUnknownSDK = -1;
  static constexpr int64_t kStatusNoSnapshot = -2;
  // An activated snapshot older (or newer) than this many seconds is stale.
  static constexpr double kStaleInterval = 259200;

  // The process's manager, over the process's task manager, which it starts.
  static std::shared_ptr<APMEManager> sharedInstance();
  // A manager over `taskManager`, which it makes its delegate. The caller starts the task manager.
  static std::shared_ptr<APMEManager> initWithTaskManager(
      std::shared_ptr<APMETaskManager> taskManager);

  static APMEMonitor& monitor() { return APMEMonitor::shared(); }
  static int64_t version() { return APMEExperimentClientVersion(); }

  // Registers a client with its default flags (name -> string or number) and returns its handle at
  // once; the registration itself runs later on the serial queue. Null for a missing property
  // (800000), an empty name (800001) or a default that is neither string nor number (800002).
  std::shared_ptr<APMEClient> registerSDKProperty(
      std::shared_ptr<APMESDKProperty> property,
      const std::map<std::string, platform::Value>& defaultFlags);
  std::shared_ptr<APMEClient> clientForSDKName(std::string_view SDKName);
  std::optional<APMPBFlagValue> flagValueForFlagName(std::string_view flagName,
                                                     std::string_view SDKName);
  // Activates the client's pending snapshot. False without an error when there is none (800023).
  bool activateSnapshotOfSDK(std::string_view SDKName, platform::Error* error);
  // kStatusFresh, kStatusStale, kStatusNoSnapshot, or kStatusUnknownSDK for an empty name or an
  // SDK that is not registered.
  int64_t activatedSnapshotStatusOfSDKName(std::string_view SDKName);
  void resetToDefaultsOfSDKName(std::string_view SDKName);
  // The ids of the activated experiments of the clients without a diversion key of their own,
  // ascending.
  std::vector<int32_t> experimentIDs();
  // Empties the snapshots and recreates the store (asynchronously).
  void reset();
  // Empties the snapshots and deletes the store (asynchronously).
  void clearAndDelete();

  void dispatchAsyncOnSerialQueue(std::function<void()> block);
  void dispatchSyncOnSerialQueue(const std::function<void()>& block);

  // APMETaskManagerDelegate.
  bool taskManagerShouldFetchExperiments(APMETaskManager& taskManager) override;
  void taskManagerDidStartWithActivatedSnapshots(
      APMETaskManager& taskManager, const std::vector<APMESnapshot>& activated,
      const std::vector<APMESnapshot>& pending, const std::vector<APMESnapshot>& launched) override;
  void taskManagerDidFinishFetchingExperimentSnapshots(
      APMETaskManager& taskManager, const std::vector<APMESnapshot>& snapshots,
      const std::map<std::string, platform::Error>& errors) override;
  void taskManagerDidUpsertPendingSnapshots(APMETaskManager& taskManager,
                                            const std::vector<APMESnapshot>& snapshots) override;

  const std::shared_ptr<APMETaskManager>& taskManager() const { return taskManager_; }
  const platform::dispatch::QueuePtr& queue() const { return queue_; }
  // Copies of the snapshots held in memory, for tests and diagnostics.
  std::optional<APMESnapshot> activatedSnapshotForTesting(std::string_view SDKName) const;
  bool hasPendingSnapshotOfSDKName(std::string_view SDKName) const;
  std::optional<APMESnapshot> pendingSnapshotForTesting(std::string_view SDKName) const;
  std::optional<APMESnapshot> launchedSnapshotForTesting(std::string_view SDKName) const;

 private:
  explicit APMEManager(std::shared_ptr<APMETaskManager> taskManager);
  // On the serial queue: sends the request to the task manager, then empties the snapshots.
  void forgetSnapshotsAfter(std::function<void(APMETaskManager&)> storeRequest);

  DOZMutableDictionary<std::string, APMESnapshot> activatedSnapshotsBySDKName_;
  DOZMutableDictionary<std::string, APMESnapshot> pendingSnapshotsBySDKName_;
  DOZMutableDictionary<std::string, APMESnapshot> launchedSnapshotsBySDKName_;
  const std::shared_ptr<APMETaskManager> taskManager_;
  DOZMutableDictionary<std::string, std::shared_ptr<APMEClient>> registeredClientsBySDKName_;
  DOZMutableDictionary<std::string, std::map<std::string, APMPBFlag>> defaultFlagsBySDKName_;
  const platform::dispatch::QueuePtr queue_;
};

#endif  // MEASUREMENT_STORAGE_EXPERIMENT_MANAGER_H_
