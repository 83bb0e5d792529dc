/*
 * Keeps conditional user properties: a user property whose value is written only once a trigger
 * event arrives, and which is removed again when it times out or expires. The public calls check
 * and copy their input on the calling thread, then schedule the real work on the worker queue. The
 * worker-queue methods read and change the database inside a transaction, and log any triggered,
 * expired or timed-out event only after that transaction commits. The host, the query timeout and
 * the failed-start hooks are shared state guarded by mu_; each call takes a snapshot of the host
 * once and uses it throughout. processEventOnWorkerQueue runs the timeout, expiry and trigger
 * steps for each event inside the worker's batched transaction.
 */
#include "measurement/data/conditional_user_property_controller.h"

#include <chrono>
#include <utility>

#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/names.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/storage/storage_errors.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"

namespace {

using EventList = std::vector<std::shared_ptr<APMEvent>>;

// A database read that returns nullopt without setting the error is treated as "nothing found",
// not as a failure; only a set error counts as failed.
bool failed(const platform::Error& error) { return APMStorageErrorIsSet(error); }

// The event logged for a transition: the template's name and parameters, the property's origin,
// not public, no previous time, the transition time.
std::shared_ptr<APMEvent> buildEvent(const std::shared_ptr<APMEvent>& eventTemplate,
                                     const std::string& origin, double timestamp) {
  // Without a template there is no event, so callers check for null and skip the property.
  if (!eventTemplate) return nullptr;
  return APMEvent::initWithOrigin(origin, false, eventTemplate->name(), timestamp, 0,
                                  eventTemplate->parameters());
}

bool writeAttribute(APMDatabase& database, const APMConditionalUserProperty& property,
                    double lastSet, platform::Error* error) {
  // A property with no value writes nothing and sets no error, so the caller logs a failure whose
  // error is empty.
  if (!property.value()) return false;
  std::optional<APMUserAttribute> attribute = APMUserAttribute::initWithOrigin(
      property.origin(), property.name(), *property.value(), lastSet);
  if (!attribute) {
    APMSetError(error, 3, "Conditional user property does not make a valid user property");
    return false;
  }
  // The result is the database's; a failure there leaves its error in `error`.
  return database.updateUserAttribute(*attribute, error);
}

}  // namespace

// The checks run in this order: origin, name, then the value only if there is one, then both
// durations. The failure code is discarded. Both bounds are inclusive, so a trigger timeout equal
// to kMaxTimeout passes.
bool APMIsValidConditionalUserProperty(const APMConditionalUserProperty& property) {
  int64_t failure = 0;
  if (!APMDataTypeValidator::isValidConditionalUserPropertyOrigin(property.origin(), &failure)) {
    return false;
  }
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(property.name(), &failure)) {
    return false;
  }
  if (property.value()) {
    const APMObject value = *property.value();
    if (!APMDataTypeValidator::isValidConditionalUserPropertyValue(&value, &failure)) return false;
  }
  auto inRange = [](double seconds) {
    return seconds >= APMConditionalUserPropertyController::kMinTimeout &&
           seconds <= APMConditionalUserPropertyController::kMaxTimeout;
  };
  if (!inRange(property.triggerTimeout())) {
    APMLog(2, 11000, "Invalid conditional user property trigger timeout",
           property.triggerTimeout());
    return false;
  }
  if (!inRange(property.timeToLive())) {
    APMLog(2, 11001, "Invalid conditional user property time to live", property.timeToLive());
    return false;
  }
  return true;
}

std::shared_ptr<APMConditionalUserPropertyController>
APMConditionalUserPropertyController::sharedInstance() {
  // The pointer is heap-allocated and never freed, so the instance outlives static destruction.
  // Creating it with make_shared lets weak_from_this work in the scheduled blocks.
  static auto* instance = new std::shared_ptr<APMConditionalUserPropertyController>(
      std::make_shared<APMConditionalUserPropertyController>());
  return *instance;
}

void APMConditionalUserPropertyController::setHost(
    std::optional<APMConditionalUserPropertyHost> host) {
  // The shared host is built before the lock is taken; passing nullopt installs null. Readers that
  // already hold the old HostRef keep it alive until they finish.
  HostRef installed =
      host ? std::make_shared<const APMConditionalUserPropertyHost>(std::move(*host)) : nullptr;
  absl::MutexLock lock(&mu_);
  host_ = std::move(installed);
}

void APMConditionalUserPropertyController::setQueryTimeout(double seconds) {
  absl::MutexLock lock(&mu_);
  queryTimeoutSeconds_ = seconds;
}

void APMConditionalUserPropertyController::setFailedStart(
    std::optional<APMConditionalUserPropertyFailedStart> failedStart) {
  absl::MutexLock lock(&mu_);
  failedStart_ = std::move(failedStart);
}

bool APMConditionalUserPropertyController::noteLostToFailedStart(const std::string& name,
                                                                 bool clear) const {
  // The hooks are copied under the lock and called after it is released, so they never run with
  // mu_ held.
  std::optional<APMConditionalUserPropertyFailedStart> failedStart;
  {
    absl::MutexLock lock(&mu_);
    failedStart = failedStart_;
  }
  // Returns true only when a failed start is installed and its didStartFail reports a failure; the
  // loss then goes to noteLost, if that is set.
  if (!failedStart || !failedStart->didStartFail || !failedStart->didStartFail()) return false;
  if (failedStart->noteLost) failedStart->noteLost(name, clear);
  return true;
}

std::shared_ptr<APMScheduler> APMConditionalUserPropertyController::workerScheduler(
    const HostRef& host) const {
  // The host's scheduler comes first, then the failed start's scheduler. A null result means there
  // is no queue to run the work on.
  if (host && host->scheduler) return host->scheduler;
  absl::MutexLock lock(&mu_);
  return failedStart_ ? failedStart_->scheduler : nullptr;
}

APMConditionalUserPropertyController::HostRef APMConditionalUserPropertyController::host() const {
  absl::MutexLock lock(&mu_);
  return host_;
}

double APMConditionalUserPropertyController::now(const APMConditionalUserPropertyHost& host) const {
  // A host without a clock uses the runtime clock; a default-built host always does.
  return (host.clock ? host.clock : platform::dispatch::runtimeClock())->nowSeconds();
}

bool APMConditionalUserPropertyController::enabled(const HostRef& host) const {
  // A host needs both a database and a scheduler. A missing isEnabled counts as enabled.
  return host && host->database && host->scheduler && (!host->isEnabled || host->isEnabled());
}

bool APMConditionalUserPropertyController::transaction(APMDatabase& database,
                                                       const std::function<bool()>& block) {
  // When already nested in a transaction, the block runs inside it, and the outer commit decides
  // the outcome.
  if (database.isInTransaction()) return block();
  return database.performTransaction(block);
}

bool APMConditionalUserPropertyController::batchedTransaction(
    const APMConditionalUserPropertyHost& host, const std::function<bool()>& block) {
  APMDatabase& database = *host.database;
  if (database.isInTransaction()) return block();
  // The step of an event joins the worker's batch of event writes, as the event's own write
  // does, and commits with it; the one that opens the batch queues its commit behind itself.
  bool opened = false;
  // `opened` reports whether this call started the batch. Only the opener queues the commit, so a
  // batch is committed once.
  const bool succeeded = database.performBatchedTransaction(block, nullptr, &opened);
  if (opened) {
    std::weak_ptr<APMDatabase> weak = host.database;
    // The commit runs as a later block on the worker queue. The weak pointer makes it a no-op if
    // the database is gone by then.
    host.scheduler->workerQueue()->async([weak] {
      if (auto database = weak.lock()) database->commitBatch();
    });
  }
  return succeeded;
}

bool APMConditionalUserPropertyController::stepChangesAProperty(APMDatabase& database,
                                                                std::string_view eventName) {
  // Read errors are ignored here, so a failed lookup counts as "no change". This only decides
  // whether to commit alone; it does not decide the step's outcome.
  platform::Error error;
  auto any = [](const std::optional<std::vector<APMConditionalUserProperty>>& found) {
    return found.has_value() && !found->empty();
  };
  if (any(database.timedOutConditionalUserPropertiesWithError(&error)) ||
      any(database.expiredConditionalUserPropertiesWithError(&error)) ||
      any(database.triggeredConditionalUserPropertiesWithEventName(eventName, &error))) {
    return true;
  }
  // Mirrors the trigger step's fallback to the alternative event name, so an event that triggers
  // only under its alternative name is also counted.
  const APMNameMap& alternatives = APMAdImpressionAndPurchaseEventNameMap();
  auto it = alternatives.find(eventName);
  return it != alternatives.end() &&
         any(database.triggeredConditionalUserPropertiesWithEventName(it->second, &error));
}

// --- Public calls ---

void APMConditionalUserPropertyController::setConditionalUserProperty(
    const APMConditionalUserProperty* property, std::string_view name) {
  if (!property) {
    APMLog(2, 11002, "Cannot set nil conditional user property");
    return;
  }
  // The copy takes `name` in place of the property's own name, and that name is the one validated
  // and stored.
  APMConditionalUserProperty copy = *property;
  copy.setName(std::string(name));
  if (!APMIsValidConditionalUserProperty(copy)) return;
  HostRef h = host();
  std::shared_ptr<APMScheduler> scheduler = workerScheduler(h);
  if (!scheduler) {
    // A property without a value is a clear, so the loss is reported as a clear.
    if (noteLostToFailedStart(copy.name(), !copy.value())) return;
    APMLog(3, 11007, "Cannot set conditional user property. Analytics is disabled", copy.name());
    return;
  }
  // The creation time is taken now, on the calling thread, not when the block runs. Without a
  // host, a default host supplies the runtime clock.
  copy.setCreationTimestamp(now(h ? *h : APMConditionalUserPropertyHost{}));
  std::weak_ptr<APMConditionalUserPropertyController> weak = weak_from_this();
  scheduler->scheduleOnWorkerQueueBlockID(
      "APMConditionalUserPropertyController:88", [weak, copy = std::move(copy)] {
        std::shared_ptr<APMConditionalUserPropertyController> self = weak.lock();
        if (!self) return;
        // The value decides the action: with a value the property is set, without one it is
        // removed.
        if (copy.value()) {
          self->setConditionalUserPropertyOnWorkerQueue(&copy);
        } else {
          self->removeConditionalUserPropertyOnWorkerQueue(&copy);
        }
      });
}

void APMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    std::shared_ptr<APMEvent> clearEvent, std::string_view name) {
  int64_t failure = 0;
  // Only the name is checked; no origin or durations come with a clear.
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(name, &failure)) return;
  std::shared_ptr<APMScheduler> scheduler = workerScheduler(host());
  if (!scheduler) {
    if (noteLostToFailedStart(std::string(name), true)) return;
    APMLog(3, 11015, "Cannot remove conditional user property. Analytics is disabled", name);
    return;
  }
  APMConditionalUserProperty property;
  property.setName(std::string(name));
  property.setExpiredEvent(std::move(clearEvent));
  std::weak_ptr<APMConditionalUserPropertyController> weak = weak_from_this();
  scheduler->scheduleOnWorkerQueueBlockID(
      "APMConditionalUserPropertyController:113", [weak, property = std::move(property)] {
        if (std::shared_ptr<APMConditionalUserPropertyController> self = weak.lock()) {
          self->removeConditionalUserPropertyOnWorkerQueue(&property);
        }
      });
}

std::optional<std::vector<APMConditionalUserProperty>>
APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(
    std::string_view prefix, std::string_view origin) {
  HostRef h = host();
  // Unlike the worker-queue steps, this check does not consult isEnabled; the block checks again
  // with enabled().
  if (!h || !h->scheduler) {
    APMLog(3, 11005, "Cannot query for conditional user properties. Analytics is disabled");
    return std::nullopt;
  }
  // The answer lives beside the block, not on this stack: a block that runs after the wait gave
  // up writes into its own copy, never into a frame that has returned.
  struct Answer {
    absl::Mutex mu;
    std::optional<std::vector<APMConditionalUserProperty>> properties ABSL_GUARDED_BY(mu);
    platform::Error error ABSL_GUARDED_BY(mu);
    platform::dispatch::Semaphore done;
  };
  auto answer = std::make_shared<Answer>();
  std::weak_ptr<APMConditionalUserPropertyController> weak = weak_from_this();
  h->scheduler->scheduleOnWorkerQueueBlockID(
      "APMConditionalUserPropertyController:161",
      [weak, answer, prefix = std::string(prefix), origin = std::string(origin)] {
        std::shared_ptr<APMConditionalUserPropertyController> self = weak.lock();
        HostRef host = self ? self->host() : HostRef();
        if (!self || !self->enabled(host)) {
          APMLog(3, 11005, "Cannot query for conditional user properties. Analytics is disabled");
        } else {
          platform::Error error;
          auto properties =
              host->database->conditionalUserPropertiesWithPrefix(prefix, origin, &error);
          absl::MutexLock lock(&answer->mu);
          answer->properties = std::move(properties);
          answer->error = error;
        }
        // Signalled on every path, so a disabled controller does not hold the waiter until the
        // timeout. On that path properties stays nullopt and no error is set.
        answer->done.signal();
      });
  double timeout;
  {
    absl::MutexLock lock(&mu_);
    timeout = queryTimeoutSeconds_;
  }
  // The timeout is fractional seconds converted to nanoseconds; for example, 0.5 becomes
  // 500,000,000 ns.
  const bool answered = answer->done.waitFor(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout)));
  // The lock is taken before reading, because a block that finishes just after the wait may be
  // writing into the same answer.
  absl::MutexLock lock(&answer->mu);
  // A timeout gives nullopt, just like a failed read. The block may still run later and fill the
  // answer that no one reads.
  if (!answered) return std::nullopt;
  if (!answer->properties && failed(answer->error)) {
    APMLog(2, 11006, "Cannot query for conditional user properties. Name prefix, origin, error",
           prefix, origin, answer->error);
    return std::nullopt;
  }
  // Without an error this is either the found list or nullopt.
  return answer->properties;
}

// --- Worker queue ---

void APMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const APMConditionalUserProperty* property) {
  // Checks that the call is running on a background thread.
  APMScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue");
  HostRef h = host();
  if (!enabled(h)) {
    // The loss is reported as a set, not a clear.
    if (property && noteLostToFailedStart(property->name(), false)) return;
    APMLog(3, 11007, "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    APMLog(2, 11008, "Cannot set nil conditional user property on worker queue");
    return;
  }
  APMDatabase& database = *h->database;
  APMConditionalUserProperty p = *property;
  std::shared_ptr<APMEvent> triggeredEvent;
  const APMDatabase::Carrying carrying(database, APMAcceptedItem::kConditionalUserProperty);
  bool told = false;
  // The block resets its outputs at the start, so any rerun of it begins from a clean state.
  const bool committed = transaction(database, [&] {
    triggeredEvent = nullptr;
    told = false;
    platform::Error error;
    std::optional<APMConditionalUserProperty> stored =
        database.conditionalUserPropertyWithName(p.name(), &error);
    // Only a set error stops the step; a missing row with no error is a new property.
    if (!stored && failed(error)) {
      APMLog(1, 11009, "Cannot query conditional user property. Name, origin, error", p.name(),
             p.origin(), error);
      told = true;
      return false;
    }
    if (stored && stored->origin() != p.origin()) {
      APMLog(5, 11010,
             "Updating a conditional user property with different origin. Name, origin, saved "
             "origin",
             p.name(), p.origin(), stored->origin());
    }
    bool triggeredNow = false;
    // A property that is already active keeps its stored origin, creation time, trigger name,
    // triggered event and trigger timeout. The caller's value and remaining fields replace the
    // rest, and it is not triggered again.
    if (stored && stored->isActive()) {
      p.setOrigin(stored->origin());
      p.setCreationTimestamp(stored->creationTimestamp());
      p.setTriggerEventName(stored->triggerEventName());
      p.setTriggeredEvent(stored->triggeredEvent());
      p.setTriggerTimeout(stored->triggerTimeout());
    } else if (p.triggerEventName().empty()) {
      p.setActive(true);
      p.setTriggeredTimestamp(p.creationTimestamp());
      triggeredNow = true;
    }
    // A failure to write the user property is logged but does not stop the property from being
    // stored.
    if (p.isActive()) {
      platform::Error attributeError;
      if (writeAttribute(database, p, p.triggeredTimestamp(), &attributeError)) {
        APMLog(7, 11012, "User property updated. Name, origin", p.name(), p.origin());
      } else {
        APMLog(1, 11011,
               "Cannot update user property from conditional user property. Name, origin, error",
               p.name(), p.origin(), attributeError);
      }
      if (triggeredNow)
        triggeredEvent = buildEvent(p.triggeredEvent(), p.origin(), p.triggeredTimestamp());
    }
    // A property that was already active stays active in the stored row, with its original
    // triggered time.
    if (stored && stored->isActive()) {
      p.setActive(true);
      p.setTriggeredTimestamp(stored->triggeredTimestamp());
    }
    platform::Error storeError;
    // Returning false rolls back the whole transaction, including the user property written above.
    if (!database.updateConditionalUserProperty(p, &storeError)) {
      APMLog(1, 11014,
             "Cannot insert user property from conditional user property. Name, origin, error",
             p.name(), p.origin(), storeError);
      // The user property written above must not outlive a property that was not stored.
      triggeredEvent = nullptr;
      told = true;
      return false;
    }
    APMLog(7, 11013, "Conditional user property added. Name, origin", p.name(), p.origin());
    return true;
  });
  // `told` prevents a second log line when a step inside the block has already reported the
  // failure.
  if (!committed && !told) {
    // The transaction did not begin or did not commit: no step said what it cost.
    APMLog(1, 11014,
           "Cannot insert user property from conditional user property. Name, origin, error",
           p.name(), p.origin(), "the transaction did not commit");
  }
  // The event is written only after the commit, so a rolled-back change never logs it.
  if (committed && triggeredEvent && h->writeEvent) h->writeEvent(triggeredEvent);
}

void APMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const APMConditionalUserProperty* property) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeConditionalUserPropertyOnWorkerQueue");
  HostRef h = host();
  if (!enabled(h)) {
    if (property && noteLostToFailedStart(property->name(), true)) return;
    APMLog(3, 11015, "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    APMLog(0, 11016, "Cannot remove nil conditional user property on worker queue");
    return;
  }
  APMDatabase& database = *h->database;
  std::shared_ptr<APMEvent> expiredEvent;
  const APMDatabase::Carrying carrying(database, APMAcceptedItem::kConditionalUserProperty);
  bool told = false;
  const bool committed = transaction(database, [&] {
    expiredEvent = nullptr;
    told = false;
    platform::Error error;
    std::optional<APMConditionalUserProperty> stored =
        database.conditionalUserPropertyWithName(property->name(), &error);
    // A missing row with no error counts as success. Nothing is deleted, and the clear event is
    // not logged.
    if (!stored) {
      if (failed(error)) {
        APMLog(1, 11017, "Cannot query conditional user property to remove. Name, origin, error",
               property->name(), property->origin(), error);
        told = true;
        return false;
      }
      APMLog(4, 11018, "Cannot remove nonexistent conditional user property. Name, origin",
             property->name(), property->origin());
      return true;
    }
    // A delete that fails without setting the error does not stop the removal.
    if (!database.deleteConditionalUserPropertyWithName(stored->name(), &error) && failed(error)) {
      APMLog(1, 11019, "Cannot delete conditional user property. Name, origin, error",
             stored->name(), stored->origin(), error);
      told = true;
      return false;
    }
    // The user property exists only once the conditional property has been triggered, so it is
    // deleted only for an active row.
    if (stored->isActive() && !database.deleteUserAttributeWithName(stored->name(), &error) &&
        failed(error)) {
      APMLog(1, 11020,
             "Cannot remove conditional user property. Failed to delete the user property. Name, "
             "origin, error",
             stored->name(), stored->origin(), error);
      told = true;
      return false;
    }
    if (property->expiredEvent()) {
      // The event takes the stored origin and the current time.
      expiredEvent = buildEvent(property->expiredEvent(), stored->origin(), now(*h));
    }
    return true;
  });
  if (!committed && !told) {
    APMLog(1, 11019, "Cannot delete conditional user property. Name, origin, error",
           property->name(), property->origin(), "the transaction did not commit");
  }
  if (committed && expiredEvent && h->writeEvent) h->writeEvent(expiredEvent);
}

std::optional<std::vector<std::shared_ptr<APMEvent>>>
APMConditionalUserPropertyController::processEventOnWorkerQueue(const APMEvent* event) {
  if (!event) {
    APMLog(2, 10000, "Cannot process nil event for conditional user property");
    return std::nullopt;
  }
  HostRef h = host();
  // A disabled host is not a failure: an empty list means nothing triggered.
  if (!enabled(h)) return EventList{};
  // Nothing stored, nothing to time out, expire or trigger: no transaction for it.
  platform::Error countError;
  const std::optional<bool> stored = h->database->hasConditionalUserProperties(&countError);
  // Only a definite false skips the step; nullopt means the count could not be read.
  if (stored == std::optional<bool>(false)) return EventList{};
  // The database cannot be read (another program's write lock, no database open): the step
  // would fail as well, and count as a write lost where nothing may be at stake. Reported as a
  // failed step is: the caller takes the trigger into the event's own write, and leaves timeouts
  // and expiries to the next event.
  if (!stored) return std::nullopt;
  // A step that changes a property keeps its change when the event's commit fails, as it does
  // when each write commits alone: the batch of the writes before it commits first, and the step
  // commits by itself. Only such a step (a trigger, a timeout, an expiry) costs commits.
  APMDatabase& database = *h->database;
  // A step that changes a property commits the pending batch first, runs in its own batch, and
  // commits again after. Inside an existing transaction, no extra commits are made.
  const bool alone = !database.isInTransaction() && stepChangesAProperty(database, event->name());
  if (alone) database.commitBatch();
  EventList before;
  std::optional<EventList> triggered;
  // The block clears its outputs first, so any rerun of it begins from a clean state.
  const bool committed = batchedTransaction(*h, [&] {
    before.clear();
    triggered.reset();
    EventList timedOut;
    // Timeouts run first, then expiries, then triggers; a failure at any step rolls back all
    // three.
    if (!removeTimedOutCUPWithTimedOutEvents(&timedOut)) return false;
    EventList expired;
    if (!removeExpiredCUPWithExpiredEvents(&expired)) return false;
    before = std::move(timedOut);
    before.insert(before.end(), expired.begin(), expired.end());
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
    return triggered.has_value();
  });
  if (alone) database.commitBatch();
  // On failure no timed-out or expired events are written, and nullopt tells the caller the step
  // failed.
  if (!committed) return std::nullopt;
  // Timed-out and expired events are written here, after the commit. Triggered events go back to
  // the caller instead.
  if (h->writeFilteredEvent) {
    for (const std::shared_ptr<APMEvent>& e : before) h->writeFilteredEvent(e);
  }
  return triggered;
}

// For each timed-out property, deletes its row and builds its timed-out event. The first failed
// delete returns false and leaves `events` untouched.
bool APMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(EventList* events) {
  HostRef h = host();
  if (!enabled(h)) return false;
  APMDatabase& database = *h->database;
  platform::Error error;
  std::optional<std::vector<APMConditionalUserProperty>> timedOut =
      database.timedOutConditionalUserPropertiesWithError(&error);
  if (!timedOut && failed(error)) {
    APMLog(1, 10001, "Cannot fetch timed out conditional user properties. Error", error);
    return false;
  }
  EventList built;
  // One timestamp is shared by every event built in this pass.
  const double t = now(*h);
  for (const APMConditionalUserProperty& property :
       timedOut.value_or(std::vector<APMConditionalUserProperty>{})) {
    APMLog(7, 10002, "Conditional user property has timed out. Name", property.name());
    if (!database.deleteConditionalUserPropertyWithName(property.name(), &error) && failed(error)) {
      APMLog(1, 10003, "Cannot delete timed out condition user property. Name, error",
             property.name(), error);
      return false;
    }
    if (std::shared_ptr<APMEvent> e = buildEvent(property.timedOutEvent(), property.origin(), t)) {
      built.push_back(std::move(e));
    }
  }
  if (events) *events = std::move(built);
  return true;
}

// For each expired property, deletes the user property first, then the conditional row, and builds
// the expired event. Any failure returns false and leaves `events` untouched.
bool APMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(EventList* events) {
  HostRef h = host();
  if (!enabled(h)) return false;
  APMDatabase& database = *h->database;
  platform::Error error;
  std::optional<std::vector<APMConditionalUserProperty>> expired =
      database.expiredConditionalUserPropertiesWithError(&error);
  if (!expired && failed(error)) {
    APMLog(1, 10004, "Cannot fetch expired conditional user properties. Error", error);
    return false;
  }
  EventList built;
  const double t = now(*h);
  for (const APMConditionalUserProperty& property :
       expired.value_or(std::vector<APMConditionalUserProperty>{})) {
    APMLog(7, 10005, "Conditional user property has expired. Name, expired event", property.name(),
           property.expiredEvent() ? property.expiredEvent()->name() : std::string());
    // Deleting a user property that was never written fails without an error set, so inactive
    // expired rows still pass.
    if (!database.deleteUserAttributeWithName(property.name(), &error) && failed(error)) {
      APMLog(1, 10006,
             "Cannot remove conditional user property. Failed to delete the user property. Name, "
             "origin, error",
             property.name(), property.origin(), error);
      return false;
    }
    if (!database.deleteConditionalUserPropertyWithName(property.name(), &error) && failed(error)) {
      APMLog(1, 10007, "Cannot delete expired condition user property. Name, error",
             property.name(), error);
      return false;
    }
    if (std::shared_ptr<APMEvent> e = buildEvent(property.expiredEvent(), property.origin(), t)) {
      built.push_back(std::move(e));
    }
  }
  if (events) *events = std::move(built);
  return true;
}

std::optional<std::vector<std::shared_ptr<APMEvent>>>
APMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    std::string_view eventName) {
  HostRef h = host();
  if (!enabled(h)) return std::nullopt;
  APMDatabase& database = *h->database;
  platform::Error error;
  std::optional<std::vector<APMConditionalUserProperty>> waiting =
      database.triggeredConditionalUserPropertiesWithEventName(eventName, &error);
  if (!waiting && failed(error)) {
    APMLog(1, 10008, "Cannot fetch triggering conditional user properties. Event name, error",
           eventName, error);
    return std::nullopt;
  }
  // The alternative name is tried only when the event's own name finds nothing.
  if (!waiting || waiting->empty()) {
    const APMNameMap& alternatives = APMAdImpressionAndPurchaseEventNameMap();
    if (auto it = alternatives.find(eventName); it != alternatives.end()) {
      waiting = database.triggeredConditionalUserPropertiesWithEventName(it->second, &error);
      if (!waiting && failed(error)) {
        APMLog(1, 10008, "Cannot fetch triggering conditional user properties. Event name, error",
               it->second, error);
        return std::nullopt;
      }
    }
  }
  EventList built;
  for (APMConditionalUserProperty property :
       waiting.value_or(std::vector<APMConditionalUserProperty>{})) {
    // Each property takes its own current time, which is used for its user property, its event and
    // its stored triggered time.
    const double t = now(*h);
    platform::Error attributeError;
    // A failed user-property write is logged, and the property is still marked as triggered.
    if (writeAttribute(database, property, t, &attributeError)) {
      APMLog(7, 10010, "User property updated. Name, origin, value", property.name(),
             property.origin(), property.value() ? property.value()->description() : std::string());
    } else {
      APMLog(1, 10009,
             "Cannot update user property from conditional user property. Name, origin, error",
             property.name(), property.origin(), attributeError);
    }
    if (std::shared_ptr<APMEvent> e = buildEvent(property.triggeredEvent(), property.origin(), t)) {
      built.push_back(std::move(e));
    }
    // Marking the row active means later events will not trigger it again.
    property.setActive(true);
    property.setTriggeredTimestamp(t);
    if (!database.updateConditionalUserProperty(property, &error) && failed(error)) {
      APMLog(1, 10011, "Cannot update conditional user property. Name, origin, error",
             property.name(), property.origin(), error);
      // One failed store discards every event built so far, and the enclosing transaction rolls
      // back.
      return std::nullopt;
    }
  }
  return built;
}
