/*
 * Keeps experiment clients and the snapshots that answer their flag queries. APMEClient is a thin
 * handle that forwards each call to the manager through a weak pointer, so it answers nothing once
 * the manager is gone. APMEManager keeps per-SDK maps of registered clients, default flags, and
 * activated, pending and launched snapshots. Most of its public calls reach these maps through one
 * serial queue, either waiting on it or posting to it. As the task manager's delegate, it restores
 * stored snapshots at start, stores fetched snapshots as pending and passes per-client fetch
 * errors on. Activation splits a pending snapshot into a launched part (experiment 0) and an
 * activated part, and flag lookup tries activated, then launched, then the registered defaults.
 */
#include "measurement/storage/experiment_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "measurement/foundation/error_helpers.h"
#include "measurement/foundation/log_context.h"

namespace {

// Null, bool, int, double and string are passed through as themselves. Any other type is reduced
// to an object carrying only its type name.
APMPBFlagInput flagInputFromValue(const platform::Value& value) {
  switch (value.type()) {
    case platform::Value::Type::kNull:
      return std::monostate{};
    case platform::Value::Type::kBool:
      return *value.asBool();
    case platform::Value::Type::kInt:
      return *value.asInt();
    case platform::Value::Type::kDouble:
      return *value.asDouble();
    case platform::Value::Type::kString:
      return *value.asString();
    default:
      return APMPBOtherObject{std::string(platform::valueTypeName(value.type()))};
  }
}

// Bools are logged as the integers 0 or 1, and a missing value as a null context.
APMLogContext flagValueContext(const std::optional<APMPBFlagValue>& value) {
  if (!value.has_value()) return nullptr;
  return std::visit(
      [](const auto& v) -> APMLogContext {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return APMLogContext(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return APMLogContext(static_cast<int64_t>(v));
        } else {
          return APMLogContext(v);
        }
      },
      *value);
}

// Formats a snapshot as its SDK name and experiment ids, for example "sdk [0, 31]".
APMLogContext snapshotContext(const std::optional<APMESnapshot>& snapshot) {
  if (!snapshot.has_value()) return nullptr;
  std::vector<int32_t> ids;
  for (const APMEExperiment& experiment : snapshot->experiments()) {
    ids.push_back(experiment.experimentID());
  }
  return APMLogContext::object(
      "APMESnapshot", absl::StrCat(snapshot->SDKName(), " [", absl::StrJoin(ids, ", "), "]"));
}

}  // namespace

// --- APMEClient ---

std::shared_ptr<APMEClient> APMEClient::initWithSDKProperty(
    std::shared_ptr<APMESDKProperty> property, std::vector<APMPBFlag> defaultFlags,
    std::weak_ptr<APMEManager> manager) {
  // A null property gives nullptr with a log entry instead of a client.
  if (!property) {
    APMELog(0, 830000, "Cannot initialize the client with nil property");
    return nullptr;
  }
  return std::shared_ptr<APMEClient>(
      new APMEClient(std::move(property), std::move(defaultFlags), std::move(manager)));
}

APMEClient::APMEClient(std::shared_ptr<APMESDKProperty> property,
                       std::vector<APMPBFlag> defaultFlags, std::weak_ptr<APMEManager> manager)
    : SDKProperty_(std::move(property)),
      defaultFlags_(std::move(defaultFlags)),
      manager_(std::move(manager)) {}

// Unlike valueForFlag, this performs no empty-name check and leaves it to the manager.
std::optional<APMPBFlagValue> APMEClient::objectForKeyedSubscript(std::string_view flagName) const {
  std::shared_ptr<APMEManager> manager = manager_.lock();
  if (!manager) return std::nullopt;
  return manager->flagValueForFlagName(flagName, SDKName());
}

std::optional<APMPBFlagValue> APMEClient::valueForFlag(std::string_view flagName) const {
  if (flagName.empty()) {
    APMELog(0, 830002, "Cannot get value for empty flag name");
    return std::nullopt;
  }
  return objectForKeyedSubscript(flagName);
}

// Returns false without touching error when the manager is gone.
bool APMEClient::activateLatestSnapshot(platform::Error* error) const {
  std::shared_ptr<APMEManager> manager = manager_.lock();
  return manager && manager->activateSnapshotOfSDK(SDKName(), error);
}

bool APMEClient::hasPendingSnapshot() const {
  std::shared_ptr<APMEManager> manager = manager_.lock();
  return manager && manager->hasPendingSnapshotOfSDKName(SDKName());
}

// Reported only when the manager still exists and computes the stale status.
bool APMEClient::hasStaleSnapshot() const {
  std::shared_ptr<APMEManager> manager = manager_.lock();
  return manager &&
         manager->activatedSnapshotStatusOfSDKName(SDKName()) == APMEManager::kStatusStale;
}

void APMEClient::resetToDefaults() const {
  if (std::shared_ptr<APMEManager> manager = manager_.lock()) {
    manager->resetToDefaultsOfSDKName(SDKName());
  }
}

// The mutex guards the weak delegate: the manager reads it on its own queues while callers may set
// it from any thread.
std::shared_ptr<APMEExperimentObserverDelegate> APMEClient::delegate() const {
  absl::MutexLock lock(&mu_);
  return delegate_.lock();
}

void APMEClient::setDelegate(std::weak_ptr<APMEExperimentObserverDelegate> delegate) {
  absl::MutexLock lock(&mu_);
  delegate_ = std::move(delegate);
}

// --- APMEManager ---

std::shared_ptr<APMEManager> APMEManager::sharedInstance() {
  // The function-local static builds the manager once and starts its task manager before any
  // caller receives it. Allocating the pointer on the heap means it is never destroyed at exit.
  static auto* manager = new std::shared_ptr<APMEManager>([] {
    std::shared_ptr<APMEManager> made = initWithTaskManager(APMETaskManager::init());
    made->taskManager()->startTaskManager();
    return made;
  }());
  return *manager;
}

std::shared_ptr<APMEManager> APMEManager::initWithTaskManager(
    std::shared_ptr<APMETaskManager> taskManager) {
  std::shared_ptr<APMEManager> manager(new APMEManager(std::move(taskManager)));
  // The delegate is set only after construction, because weak_from_this needs an owning shared_ptr
  // to exist.
  manager->taskManager_->setDelegate(manager);
  return manager;
}

APMEManager::APMEManager(std::shared_ptr<APMETaskManager> taskManager)
    : taskManager_(std::move(taskManager)),
      queue_(platform::dispatch::makeSerialQueue(std::string(kSerialQueueLabel),
                                                 platform::dispatch::QoS::kUtility)) {}

// Exceptions from the block are caught and logged, so a failing block ends there instead of
// leaving the queue.
void APMEManager::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  queue_->async([block = std::move(block)] {
    try {
      block();
    } catch (...) {
      APMELog(1, 800017, "Exception on async Experimentation serial queue",
              APMException::fromCurrentException());
    }
  });
}

void APMEManager::dispatchSyncOnSerialQueue(const std::function<void()>& block) {
  auto run = [&] {
    try {
      block();
    } catch (...) {
      APMELog(1, 800018, "Exception on sync Experimentation serial queue",
              APMException::fromCurrentException());
    }
  };
  // A delegate called on the serial queue may call back into the manager: run in place rather
  // than wait for the queue it is running on.
  if (queue_->isCurrent()) {
    run();
  } else {
    queue_->sync(run);
  }
}

// Validation and flag conversion run on the calling thread, and a single bad flag rejects the
// whole registration. The maps are updated by a posted block. Waiting calls made later from other
// threads queue behind that block on the serial queue, so they see the registration.
std::shared_ptr<APMEClient> APMEManager::registerSDKProperty(
    std::shared_ptr<APMESDKProperty> property,
    const std::map<std::string, platform::Value>& defaultFlags) {
  if (!property) {
    APMELog(0, 800000, "Cannot register client with a nil SDK property");
    return nullptr;
  }
  std::string name = property->name();
  if (name.empty()) {
    APMELog(0, 800001, "Cannot register experiment client with no SDK name");
    return nullptr;
  }
  std::vector<APMPBFlag> flags;
  std::map<std::string, APMPBFlag> flagsByName;
  for (const auto& [flagName, value] : defaultFlags) {
    std::optional<APMPBFlag> flag = APMPBFlagFromNameAndValue(flagName, flagInputFromValue(value));
    if (!flag.has_value()) {
      APMELog(0, 800002, "Cannot register experiment client invalid flags. Flag name, value",
              flagName, APMLogContext::fromValue(value));
      return nullptr;
    }
    // The vector keeps the flags in the map's name order, and flagsByName keys them for lookup.
    flags.push_back(*flag);
    flagsByName.insert_or_assign(flagName, *std::move(flag));
  }
  std::shared_ptr<APMEClient> client =
      APMEClient::initWithSDKProperty(property, std::move(flags), weak_from_this());
  if (!client) {
    APMELog(1, 800004, "Cannot register client. SDK name", name);
    return nullptr;
  }
  std::weak_ptr<APMEManager> weakSelf = weak_from_this();
  dispatchAsyncOnSerialQueue([weakSelf, name, client, property,
                              flagsByName = std::move(flagsByName)] {
    std::shared_ptr<APMEManager> self = weakSelf.lock();
    if (!self) return;
    // Registering the same SDK name again replaces its client and default flags, with a warning
    // logged.
    if (self->registeredClientsBySDKName_.objectForKey(name).has_value()) {
      APMELog(3, 800003,
              "Registered an SDK that has already registered. Default flags will be overwritten. "
              "SDK name",
              name);
    }
    self->registeredClientsBySDKName_.setObject(client, name);
    self->defaultFlagsBySDKName_.setObject(flagsByName, name);
    // The property is handed to the request builder, so later fetches include this client.
    self->taskManager_->requestBuilder()->addSDKProperty(property);
    APMELog(8, 800005, "Registered client", name);
  });
  return client;
}

std::shared_ptr<APMEClient> APMEManager::clientForSDKName(std::string_view SDKName) {
  if (SDKName.empty()) {
    APMELog(0, 800007, "Cannot find the client for empty SDK Name");
    return nullptr;
  }
  std::shared_ptr<APMEClient> client;
  // Reads the map on the serial queue, so it observes registrations already posted there.
  dispatchSyncOnSerialQueue([&] {
    client = registeredClientsBySDKName_.objectForKey(std::string(SDKName)).value_or(nullptr);
  });
  return client;
}

std::optional<APMPBFlagValue> APMEManager::flagValueForFlagName(std::string_view flagName,
                                                                std::string_view SDKName) {
  if (SDKName.empty()) {
    APMELog(0, 800010, "Cannot retrieve flag value for empty SDK name");
    return std::nullopt;
  }
  if (flagName.empty()) {
    APMELog(0, 800011, "Cannot retrieve flag value for empty flag name");
    return std::nullopt;
  }
  std::string name(SDKName);
  std::optional<APMPBFlagValue> answer;
  dispatchSyncOnSerialQueue([&] {
    // An SDK unknown here answers nullopt even if a client object exists, for instance before its
    // registration block has run.
    if (!registeredClientsBySDKName_.objectForKey(name).has_value()) {
      APMELog(3, 800012, "SDK is not registered yet", name);
      return;
    }
    std::optional<std::map<std::string, APMPBFlag>> defaults =
        defaultFlagsBySDKName_.objectForKey(name);
    if (!defaults.has_value()) {
      APMELog(3, 800013, "Cannot get flag for unregistered SDK. SDK name, flag name", name,
              flagName);
      return;
    }
    std::optional<APMESnapshot> activated = activatedSnapshotsBySDKName_.objectForKey(name);
    APMELog(8, 800015, "Looking for activated flag. SDK name, flag name, activated snapshot", name,
            flagName, snapshotContext(activated));
    if (activated.has_value()) {
      std::optional<APMPBFlag> flag = activated->flagByName(flagName);
      // If the flag is present but does not convert to a value, the lookup falls through to the
      // next source.
      if (flag.has_value() && (answer = APMPBFlagValueAsNumber(&*flag))) return;
    }
    std::optional<APMESnapshot> launched = launchedSnapshotsBySDKName_.objectForKey(name);
    APMELog(8, 800016,
            "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched "
            "flag",
            name, flagName, snapshotContext(launched));
    if (launched.has_value()) {
      std::optional<APMPBFlag> flag = launched->flagByName(flagName);
      if (flag.has_value() && (answer = APMPBFlagValueAsNumber(&*flag))) return;
    }
    // Defaults come last. For example, a client with default f=1, launched f=2 and activated f=3
    // answers 3.
    auto fallback = defaults->find(std::string(flagName));
    if (fallback != defaults->end()) {
      answer = APMPBFlagValueAsNumber(&fallback->second);
      APMELog(8, 800019,
              "Cannot find launched flag. Returned the default flag value. SDK name, flag name, "
              "default flag",
              name, flagName, flagValueContext(answer));
    } else {
      APMELog(8, 800014, "No default flag value. SDK name, flag name", name, flagName);
    }
  });
  return answer;
}

bool APMEManager::activateSnapshotOfSDK(std::string_view SDKName, platform::Error* error) {
  if (SDKName.empty()) {
    APMELog(3, 800022, "Cannot activate a pending snapshot for an empty SDK name");
    APMSetError(error, 1, "SDK name cannot be empty");
    return false;
  }
  std::string name(SDKName);
  bool activated = false;
  dispatchSyncOnSerialQueue([&] {
    // Nothing is pending, so nothing changes and the call returns false.
    std::optional<APMESnapshot> pending = pendingSnapshotsBySDKName_.objectForKey(name);
    if (!pending.has_value()) {
      APMELog(3, 800023, "No pending snapshot to activate. SDK name", name);
      return;
    }
    double now = APMENowSeconds();
    std::vector<APMEExperiment> activeExperiments;
    std::optional<APMESnapshot> launched;
    // Experiment id 0 becomes the launched snapshot, and if several share that id the last one
    // wins. All other experiments go to the activated snapshot.
    for (const APMEExperiment& experiment : pending->experiments()) {
      if (experiment.experimentID() != 0) {
        activeExperiments.push_back(experiment);
      } else {
        launched = APMESnapshot::initWithSDKName(name, {experiment});
      }
    }
    std::optional<APMESnapshot> active = APMESnapshot::initWithSDKName(name, activeExperiments);
    // If the activated snapshot cannot be built, every map stays as it was.
    if (!active.has_value()) return;
    active->setTimestamp(now);
    // With no experiment 0 in the pending snapshot, the previous launched snapshot is kept.
    if (launched.has_value()) launchedSnapshotsBySDKName_.setObject(*std::move(launched), name);
    activatedSnapshotsBySDKName_.setObject(*std::move(active), name);
    pendingSnapshotsBySDKName_.removeObjectForKey(name);
    // The pending snapshot is handed on along with the same activation time, so the in-memory and
    // stored states agree.
    taskManager_->activatePendingSnapshot(*std::move(pending), now);
    APMELog(8, 800028, "Successfully activated a snapshot of SDK", name);
    activated = true;
  });
  return activated;
}

int64_t APMEManager::activatedSnapshotStatusOfSDKName(std::string_view SDKName) {
  if (SDKName.empty()) {
    APMELog(0, 800024, "Cannot check activated snapshot for empty SDK Name");
    return kStatusUnknownSDK;
  }
  std::string name(SDKName);
  int64_t status = kStatusUnknownSDK;
  dispatchSyncOnSerialQueue([&] {
    // Unregistered SDKs keep the unknown status, as empty names do.
    if (!registeredClientsBySDKName_.objectForKey(name).has_value()) return;
    std::optional<APMESnapshot> activated = activatedSnapshotsBySDKName_.objectForKey(name);
    // A missing snapshot, or one whose timestamp is not above the epsilon, counts as having no
    // snapshot.
    if (!activated.has_value() || !(activated->timestamp() > kAPMEEpsilon)) {
      status = kStatusNoSnapshot;
      return;
    }
    // fabs makes a timestamp too far in the future count as stale too, just like one too far in
    // the past.
    status = std::fabs(activated->timestamp() - APMENowSeconds()) > kStaleInterval ? kStatusStale
                                                                                   : kStatusFresh;
  });
  return status;
}

void APMEManager::resetToDefaultsOfSDKName(std::string_view SDKName) {
  if (SDKName.empty()) {
    APMELog(0, 800025, "Cannot reset to defaults for empty SDK Name");
    return;
  }
  std::string name(SDKName);
  dispatchSyncOnSerialQueue([&] {
    // Only the activated snapshot is dropped, and launched and pending snapshots stay. An SDK with
    // nothing activated gets only a log entry.
    if (activatedSnapshotsBySDKName_.objectForKey(name).has_value()) {
      activatedSnapshotsBySDKName_.removeObjectForKey(name);
      taskManager_->resetToDefaultsForSDKName(name);
      APMELog(8, 800027, "Reset all experiments to default. SDK name", name);
    } else {
      APMELog(0, 800026, "Cannot reset to defaults for unregistered SDK name", name);
    }
  });
}

std::vector<int32_t> APMEManager::experimentIDs() {
  std::vector<int32_t> ids;
  dispatchSyncOnSerialQueue([&] {
    for (const auto& [name, client] : registeredClientsBySDKName_.dictionary()) {
      // Only clients without a diversion key of their own contribute ids.
      if (!client->SDKProperty()->diversionKey().empty()) continue;
      std::optional<APMESnapshot> activated = activatedSnapshotsBySDKName_.objectForKey(name);
      if (!activated.has_value()) continue;
      for (const APMEExperiment& experiment : activated->experiments()) {
        ids.push_back(experiment.experimentID());
      }
    }
  });
  // The ids are sorted ascending, and duplicates across SDKs are kept.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void APMEManager::reset() {
  forgetSnapshotsAfter([](APMETaskManager& taskManager) { taskManager.reset(); });
}

void APMEManager::clearAndDelete() {
  forgetSnapshotsAfter([](APMETaskManager& taskManager) { taskManager.clearAndDelete(); });
}

// Runs the storage request first and then empties all three snapshot maps, as one posted block on
// the serial queue.
void APMEManager::forgetSnapshotsAfter(std::function<void(APMETaskManager&)> storeRequest) {
  std::weak_ptr<APMEManager> weakSelf = weak_from_this();
  dispatchAsyncOnSerialQueue([weakSelf, storeRequest = std::move(storeRequest)] {
    std::shared_ptr<APMEManager> self = weakSelf.lock();
    if (!self) return;
    storeRequest(*self->taskManager_);
    self->activatedSnapshotsBySDKName_.removeAllObjects();
    self->pendingSnapshotsBySDKName_.removeAllObjects();
    self->launchedSnapshotsBySDKName_.removeAllObjects();
  });
}

// --- Task manager delegate ---

bool APMEManager::taskManagerShouldFetchExperiments(APMETaskManager& /*taskManager*/) {
  // Answers true as soon as one client has no delegate or a delegate that does not answer false.
  // It returns false when every client said false, and also when no client is registered.
  for (const auto& [name, client] : registeredClientsBySDKName_.dictionary()) {
    std::shared_ptr<APMEExperimentObserverDelegate> delegate = client->delegate();
    if (!delegate) return true;
    std::optional<bool> answer = delegate->shouldFetchExperimentsForClient(*client);
    if (!answer.has_value() || *answer) return true;
  }
  return false;
}

void APMEManager::taskManagerDidStartWithActivatedSnapshots(
    APMETaskManager& /*taskManager*/, const std::vector<APMESnapshot>& activated,
    const std::vector<APMESnapshot>& pending, const std::vector<APMESnapshot>& launched) {
  std::weak_ptr<APMEManager> weakSelf = weak_from_this();
  // Exact copies: an activated snapshot keeps the time it was activated, so its age (and
  // hasStaleSnapshot) survives a restart.
  dispatchAsyncOnSerialQueue([weakSelf, activated, pending, launched] {
    std::shared_ptr<APMEManager> self = weakSelf.lock();
    if (!self) return;
    // A later snapshot with the same SDK name overwrites an earlier one in each map.
    for (const APMESnapshot& s : activated) {
      self->activatedSnapshotsBySDKName_.setObject(s, s.SDKName());
    }
    for (const APMESnapshot& s : pending) {
      self->pendingSnapshotsBySDKName_.setObject(s, s.SDKName());
    }
    for (const APMESnapshot& s : launched) {
      self->launchedSnapshotsBySDKName_.setObject(s, s.SDKName());
    }
  });
}

void APMEManager::taskManagerDidFinishFetchingExperimentSnapshots(
    APMETaskManager& /*taskManager*/, const std::vector<APMESnapshot>& snapshots,
    const std::map<std::string, platform::Error>& errors) {
  // An empty result is logged and dropped here, so no block is posted.
  if (snapshots.empty() && errors.empty()) {
    APMELog(3, 800020, "No pending snapshots to notify the clients");
    return;
  }
  std::weak_ptr<APMEManager> weakSelf = weak_from_this();
  dispatchAsyncOnSerialQueue([weakSelf, snapshots, errors] {
    std::shared_ptr<APMEManager> self = weakSelf.lock();
    if (!self) return;
    std::vector<APMESnapshot> toNotify;
    for (const APMESnapshot& snapshot : snapshots) {
      // Each snapshot is copied, so the flag set below does not reach the caller's vector.
      APMESnapshot copy = snapshot.copy();
      std::shared_ptr<APMEClient> client =
          self->registeredClientsBySDKName_.objectForKey(copy.SDKName()).value_or(nullptr);
      std::shared_ptr<APMEExperimentObserverDelegate> delegate =
          client ? client->delegate() : nullptr;
      // Snapshots whose client delegate implements the new-snapshot callback are marked as
      // manually activated and collected. All snapshots, marked or not, become pending in memory.
      if (delegate && delegate->implementsClientDidReceiveNewSnapshot()) {
        copy.setManuallyActivated(true);
        toNotify.push_back(copy);
      }
      self->pendingSnapshotsBySDKName_.setObject(copy, copy.SDKName());
    }
    for (const auto& [name, error] : errors) {
      std::shared_ptr<APMEClient> client =
          self->registeredClientsBySDKName_.objectForKey(name).value_or(nullptr);
      std::shared_ptr<APMEExperimentObserverDelegate> delegate =
          client ? client->delegate() : nullptr;
      if (delegate && delegate->implementsClientDidReceiveFetchError()) {
        // Errors are delivered on the manager's serial queue, and only to delegates that implement
        // the error callback.
        delegate->clientDidReceiveFetchError(*client, error);
      }
    }
    // Only the marked snapshots are upserted through the task manager.
    if (!toNotify.empty()) self->taskManager_->upsertPendingSnapshots(std::move(toNotify));
  });
}

void APMEManager::taskManagerDidUpsertPendingSnapshots(APMETaskManager& /*taskManager*/,
                                                       const std::vector<APMESnapshot>& snapshots) {
  for (const APMESnapshot& snapshot : snapshots) {
    std::shared_ptr<APMEClient> client =
        registeredClientsBySDKName_.objectForKey(snapshot.SDKName()).value_or(nullptr);
    std::shared_ptr<APMEExperimentObserverDelegate> delegate =
        client ? client->delegate() : nullptr;
    if (!delegate || !delegate->implementsClientDidReceiveNewSnapshot()) {
      APMELog(0, 800021,
              "Cannot notify new snapshot for SDK because the delegate does not implement "
              "-clientDidReceiveNewSnapshot:",
              snapshot.SDKName());
      continue;
    }
    // The callback runs on the delegate's own queue, or on the main queue when it has none.
    platform::dispatch::QueuePtr queue = delegate->queue();
    if (!queue) queue = platform::dispatch::mainQueue();
    std::weak_ptr<APMEExperimentObserverDelegate> weakDelegate = delegate;
    // The delegate is captured weakly, so one released before the block runs is not called. The
    // client is held strongly until then.
    queue->async([weakDelegate, client] {
      if (auto delegate = weakDelegate.lock()) delegate->clientDidReceiveNewSnapshot(*client);
    });
  }
}

// These accessors read their maps directly, without passing through the serial queue.
std::optional<APMESnapshot> APMEManager::activatedSnapshotForTesting(
    std::string_view SDKName) const {
  return activatedSnapshotsBySDKName_.objectForKey(std::string(SDKName));
}

bool APMEManager::hasPendingSnapshotOfSDKName(std::string_view SDKName) const {
  return pendingSnapshotsBySDKName_.objectForKey(std::string(SDKName)).has_value();
}

std::optional<APMESnapshot> APMEManager::pendingSnapshotForTesting(std::string_view SDKName) const {
  return pendingSnapshotsBySDKName_.objectForKey(std::string(SDKName));
}

std::optional<APMESnapshot> APMEManager::launchedSnapshotForTesting(
    std::string_view SDKName) const {
  return launchedSnapshotsBySDKName_.objectForKey(std::string(SDKName));
}
