// The experimentation component's fetching side: what it tells the experiment service about the app
// and its clients (APMESDKProperty, APMEExperimentRequestBuilder), and the worker that fetches.
//
// Each client of the component (an SDK inside the app) describes itself with an APMESDKProperty:
// its name, version, app ID, an optional diversion key of its own and custom properties, to which
// its delegate may add more at request time. The request builder keeps the properties of every
// registered client and builds the APMPBExperimentRequest that the task manager posts: the app
// property (platform, language, bundle identifier, store build, client version) and one client
// property per client that has a diversion key (its own, else the installation's). Properties and
// the builder may be used from any thread.
//
// APMETaskManager: the experimentation component's worker. On its own serial queue it opens the
// experimentation store, loads the stored snapshots into the manager (its delegate), fetches new
// experiments from the experiment service on a schedule, stores what arrives as pending snapshots
// and writes the activations, resets and pending snapshots the manager sends back.
//
// Schedule: a fetch four hours after the last success (at the first schedule of a process, never
// sooner than 10 seconds from then); after a failure, retries 1800 s after that base and then
// 3600, 7200, 14400, 28800 and 57600 s apart; after the sixth the cycle stops until the next start
// or reset. A reply of 503 or 429 also holds every fetch back for twelve hours. The success,
// failure and back-off times live in the user-defaults suite "APMExperimentSuiteName", so the
// schedule carries across launches.
//
// A reply body is gzip-inflated with a size cap; a body that does not inflate or decode counts as
// a successful fetch without snapshots, and the stored snapshots are kept.
//
// Everything here runs on the worker queue "APMExperimentWorkerQueue": the start, the alarm, the
// network completion, the manager's requests and every store access. The delegate is called on
// the worker queue; the manager moves its own work to its serial queue.
#ifndef MEASUREMENT_STORAGE_EXPERIMENT_FETCHER_H_
#define MEASUREMENT_STORAGE_EXPERIMENT_FETCHER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/alarm.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/experiment.h"
#include "measurement/storage/snapshot_store.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/utilities/mutable_dictionary.h"
#include "platform/utilities/network.h"

// The experimentation client's version number: "10000000" without its last three characters.
int64_t APMEExperimentClientVersion();

class APMESDKProperty;

class APMESDKPropertyProviderDelegate {
 public:
  virtual ~APMESDKPropertyProviderDelegate() = default;
  // Custom properties to send besides the property's own (a key here wins); nullopt for none.
  virtual std::optional<std::map<std::string, std::string>> dynamicCustomPropertiesForSDKProperty(
      const APMESDKProperty& property) = 0;
};

class APMESDKProperty {
 public:
  using CustomProperties = std::map<std::string, std::string>;

  static std::shared_ptr<APMESDKProperty> initWithName(std::string_view name);

  const std::string& name() const { return name_; }
  int64_t version() const;
  void setVersion(int64_t version);
  std::string appID() const;
  void setAppID(std::string_view appID);
  std::string diversionKey() const;
  void setDiversionKey(std::string_view diversionKey);
  CustomProperties customProperties() const;
  void setCustomProperties(CustomProperties properties);
  std::shared_ptr<APMESDKPropertyProviderDelegate> delegate() const;
  void setDelegate(std::weak_ptr<APMESDKPropertyProviderDelegate> delegate);

  // The client property of the request; nullopt (860001) when neither the property nor the
  // installation has a diversion key.
  std::optional<APMPBClientProperty> proto() const;

 private:
  explicit APMESDKProperty(std::string_view name) : name_(name) {}

  const std::string name_;
  mutable absl::Mutex mu_;
  int64_t version_ ABSL_GUARDED_BY(mu_) = 0;
  std::string appID_ ABSL_GUARDED_BY(mu_);
  std::string diversionKey_ ABSL_GUARDED_BY(mu_);
  CustomProperties customProperties_ ABSL_GUARDED_BY(mu_);
  std::weak_ptr<APMESDKPropertyProviderDelegate> delegate_ ABSL_GUARDED_BY(mu_);
};

class APMEExperimentRequestBuilder {
 public:
  // The builder of the process's task manager.
  static std::shared_ptr<APMEExperimentRequestBuilder> sharedInstance();

  // Keeps the property under its name, replacing an earlier one; null logs 880000.
  void addSDKProperty(std::shared_ptr<APMESDKProperty> property);

  // Platform "ios", the first preferred language in lower case, the main bundle's identifier,
  // whether this is a store build and the client version.
  APMPBAppProperty appPropertyProto() const;
  // The app property and the client properties (field 1 only when there is at least one).
  APMPBExperimentRequest request() const;

 private:
  DOZMutableDictionary<std::string, std::shared_ptr<APMESDKProperty>> clientPropertyBySDKName_;
};

// The error domain of per-client errors in an experiment response.
inline constexpr std::string_view kAPMEExperimentationErrorDomain =
    "com.duruzi.measurement.experimentation";

class APMETaskManager;

class APMETaskManagerDelegate {
 public:
  virtual ~APMETaskManagerDelegate() = default;
  // Whether the alarm should fetch now; false postpones by four hours.
  virtual bool taskManagerShouldFetchExperiments(APMETaskManager& taskManager) = 0;
  // The store was opened: its snapshots, table by table.
  virtual void taskManagerDidStartWithActivatedSnapshots(
      APMETaskManager& taskManager, const std::vector<APMESnapshot>& activated,
      const std::vector<APMESnapshot>& pending, const std::vector<APMESnapshot>& launched) = 0;
  // A fetch succeeded: the snapshots it brought (now pending) and per-client errors.
  virtual void taskManagerDidFinishFetchingExperimentSnapshots(
      APMETaskManager& taskManager, const std::vector<APMESnapshot>& snapshots,
      const std::map<std::string, platform::Error>& errors) = 0;
  // Snapshots marked for manual activation were stored.
  virtual void taskManagerDidUpsertPendingSnapshots(APMETaskManager& taskManager,
                                                    const std::vector<APMESnapshot>& snapshots) = 0;
};

class APMETaskManager : public std::enable_shared_from_this<APMETaskManager> {
 public:
  static constexpr std::string_view kWorkerQueueLabel = "APMExperimentWorkerQueue";
  static constexpr std::string_view kAlarmName = "APMExperimentAlarm";
  static constexpr std::string_view kSuiteName = "APMExperimentSuiteName";
  static constexpr std::string_view kSuccessTimestampKey = "APMExperimentFetchSuccessTimestamp";
  static constexpr std::string_view kFailureTimestampKey = "APMExperimentFetchFailureTimestamp";
  static constexpr std::string_view kBackoffTimestampKey = "APMExperimentFetchBackoffTimestamp";
  // The path on the experiment service (APMServiceEndpoints), whose host is also the network
  // object's reachability host.
  static constexpr std::string_view kFetchPath = "/sdk-exp";
  static constexpr double kFetchInterval = 14400;
  static constexpr double kInitialFetchDelay = 10;
  static constexpr double kFirstRetryInterval = 1800;
  static constexpr int kMaxRetries = 6;
  static constexpr double kBackoffInterval = 43200;
  // Inflated reply bodies larger than this are refused, and so are replies that hold more fields
  // (as the message decoder counts them: every snapshot, experiment and flag, and each of their
  // values) than the flags of the app's SDKs need.
  static constexpr size_t kMaxResponseBytes = size_t{4} << 20;
  static constexpr measurement_messages::DecodeLimits kResponseLimits{
      .maxFields = size_t{1} << 16, .maxTextBytes = kMaxResponseBytes};

  // The process's task manager: its own queue, alarm, network object, user-defaults suite, the
  // store in the library's folder and the shared request builder.
  static std::shared_ptr<APMETaskManager> init();
  static std::shared_ptr<APMETaskManager> initWithQueue(
      platform::dispatch::QueuePtr queue, std::shared_ptr<APMAlarm> alarm,
      std::shared_ptr<VUZAvavodu> network, std::shared_ptr<APMUserDefaults> persistedStorage,
      std::string databasePath, double initTimestamp,
      std::shared_ptr<APMEExperimentRequestBuilder> requestBuilder = nullptr);
  APMETaskManager(const APMETaskManager&) = delete;
  APMETaskManager& operator=(const APMETaskManager&) = delete;

  // "/sdk-exp" on the experiment service in force.
  static std::string fetchURL();

  // Opens the store, loads it into the delegate and schedules the first fetch (asynchronously).
  void startTaskManager();

  // The next fetch time (seconds since 1970) after a success at `lastSuccess` and a failure at
  // `lastFailure` (0 when there was none); 0 when no retry is left. The first call of a process
  // also marks the initial fetch as made.
  double fetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure);
  void scheduleFetchingExperimentsOnWorkerQueue();
  void postponeFetchExperiments();
  void fetchExperiments();
  // `data` is the inflated body, or nullopt when none came back or it did not inflate.
  void handleFetchingExperimentsResponse(const std::optional<VUZHTTPResponse>& response,
                                         const std::optional<std::string>& data,
                                         const absl::Status& error);

  // Requests from the manager, each run later on the worker queue.
  void activatePendingSnapshot(std::optional<APMESnapshot> snapshot, double timestamp);
  void resetToDefaultsForSDKName(std::string SDKName);
  void upsertPendingSnapshots(std::vector<APMESnapshot> snapshots);
  // Recreates the store, forgets the schedule and schedules again.
  void reset();
  // Deletes the store, forgets the schedule and cancels the pending fetch.
  void clearAndDelete();

  // The snapshots of a response: field 0's when it has any, else those of the per-client
  // responses (named after their client). Nullopt for no response (820015).
  static std::optional<std::vector<APMESnapshot>> experimentSnapshotsFromExperimentResponse(
      const APMPBExperimentResponse* response);
  // Per-client errors by SDK name; nullopt without response or per-client responses.
  static std::optional<std::map<std::string, platform::Error>> errorsFromExperimentResponse(
      const APMPBExperimentResponse* response);
  static std::optional<std::vector<APMESnapshot>> experimentSnapshotsFromData(
      std::string_view data);

  // Run a block on the worker queue. An exception from an asynchronous block is logged (820026)
  // and goes no further; one from a synchronous block is logged (820027) and rethrown. A
  // synchronous call from the worker queue itself runs in place.
  void dispatchAsyncOnWorkerQueue(std::function<void()> block);
  void dispatchSyncOnWorkerQueue(const std::function<void()>& block);

  std::shared_ptr<APMETaskManagerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<APMETaskManagerDelegate> delegate);
  bool hasMadeInitialFetch() const;
  void setHasMadeInitialFetch(bool made);
  double initializationTimestamp() const;
  void setInitializationTimestamp(double timestamp);

  const platform::dispatch::QueuePtr& workerQueue() const { return workerQueue_; }
  const std::shared_ptr<APMAlarm>& alarm() const { return alarm_; }
  const std::shared_ptr<APMEExperimentRequestBuilder>& requestBuilder() const {
    return requestBuilder_;
  }
  const std::string& databasePath() const { return databasePath_; }
  // The open store, or null. Read it on the worker queue.
  std::shared_ptr<APMEDatabase> database() const;

 private:
  APMETaskManager(platform::dispatch::QueuePtr queue, std::shared_ptr<APMAlarm> alarm,
                  std::shared_ptr<VUZAvavodu> network,
                  std::shared_ptr<APMUserDefaults> persistedStorage, std::string databasePath,
                  double initTimestamp, std::shared_ptr<APMEExperimentRequestBuilder> builder);

  void startTaskManagerOnWorkerQueue();
  void fetchAllSnapshotsOnWorkerQueue();
  void removeScheduleTimestamps(bool success);
  double now() const;

  const platform::dispatch::QueuePtr workerQueue_;
  const std::shared_ptr<APMAlarm> alarm_;
  const std::shared_ptr<VUZAvavodu> network_;
  const std::shared_ptr<APMUserDefaults> persistedStorage_;
  const std::string databasePath_;
  const std::shared_ptr<APMEExperimentRequestBuilder> requestBuilder_;

  mutable absl::Mutex mu_;
  std::shared_ptr<APMEDatabase> database_ ABSL_GUARDED_BY(mu_);
  bool hasMadeInitialFetch_ ABSL_GUARDED_BY(mu_) = false;
  double initializationTimestamp_ ABSL_GUARDED_BY(mu_);
  std::weak_ptr<APMETaskManagerDelegate> delegate_ ABSL_GUARDED_BY(mu_);
};

#endif  // MEASUREMENT_STORAGE_EXPERIMENT_FETCHER_H_
