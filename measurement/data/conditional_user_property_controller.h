// APMConditionalUserPropertyController: user properties that sibling components ask to be set later
// or for a limited time. A conditional property becomes the real user property when its trigger
// event is logged within its trigger timeout (or at once when it has none), and is removed again
// when its time to live runs out; each transition can log an event the requester chose
// (triggered, timed out, expired). The records live in the database table "conditional_properties".
//
// States of one name: absent; pending (stored, inactive, waiting for its trigger event); active
// (stored, its user attribute set). Time-outs and expiries are noticed only when an event is
// processed; there is no timer.
//
// The measurement controller installs its host (setHost) at start-up and calls
// processEventOnWorkerQueue() for every event it writes: it writes the timed-out and expired events
// (through writeFilteredEvent) before the processed event and the returned triggered events after
// it. The public calls (set, clear, query) may come from any thread; all changes run on the worker
// queue in the order they were scheduled, each in one database transaction, and events are only
// logged after a committed transaction. Without a host (or with measurement disabled) set, remove
// and query are refused with the "Analytics is disabled" messages.
#ifndef MEASUREMENT_DATA_CONDITIONAL_USER_PROPERTY_CONTROLLER_H_
#define MEASUREMENT_DATA_CONDITIONAL_USER_PROPERTY_CONTROLLER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/conditional_user_property.h"
#include "measurement/foundation/event.h"
#include "measurement/foundation/scheduler.h"
#include "measurement/storage/measurement_database.h"
#include "platform/dispatch/clock.h"

// What the controller needs of the measurement controller.
struct APMConditionalUserPropertyHost {
  // Measurement is enabled.
  std::function<bool()> isEnabled;
  std::shared_ptr<APMDatabase> database;
  std::shared_ptr<APMScheduler> scheduler;
  // Writes an event on the worker queue as the controller does for any logged event (including
  // the conditional-property step).
  std::function<void(std::shared_ptr<APMEvent>)> writeEvent;
  // Writes an event without the conditional-property step.
  std::function<void(std::shared_ptr<APMEvent>)> writeFilteredEvent;
  // The clock of "now"; the runtime's clock when null.
  std::shared_ptr<platform::Clock> clock;
};

// Validation of a property before it is stored: origin, name and (when present) value as the
// validator takes them, then trigger timeout (11000) and time to live (11001) within 0.001 to
// 15552000 seconds (180 days).
bool APMIsValidConditionalUserProperty(const APMConditionalUserProperty& property);

// What the measurement controller gives from its creation on, before its start has installed the
// host: its worker queue, where a set or a clear made meanwhile waits behind the start as a plain
// user property does; and, when the start failed (the database would not open), `noteLost`, which
// counts the change as lost and names it in a data-loss line, as the controller does for a plain
// user property. Without it such a change is dropped as when analytics is switched off.
struct APMConditionalUserPropertyFailedStart {
  std::shared_ptr<APMScheduler> scheduler;
  std::function<bool()> didStartFail;
  std::function<void(const std::string& name, bool clear)> noteLost;
};

class APMConditionalUserPropertyController
    : public std::enable_shared_from_this<APMConditionalUserPropertyController> {
 public:
  static constexpr double kMinTimeout = 0.001;
  static constexpr double kMaxTimeout = 15552000;
  // How long a query waits for the worker queue.
  static constexpr double kQueryTimeoutSeconds = 30;

  static std::shared_ptr<APMConditionalUserPropertyController> sharedInstance();
  APMConditionalUserPropertyController() = default;

  // The measurement controller's services; nullopt removes them.
  void setHost(std::optional<APMConditionalUserPropertyHost> host);
  void setFailedStart(std::optional<APMConditionalUserPropertyFailedStart> failedStart);
  // How long a query waits (30 seconds unless changed; tests shorten it).
  void setQueryTimeout(double seconds);

  // Any thread: validates a copy named `name`, stamps its creation time and queues it (a property
  // without a value is a removal).
  void setConditionalUserProperty(const APMConditionalUserProperty* property,
                                  std::string_view name);
  // Any thread: queues the removal of `name`; the clear event, when given, is logged.
  void clearConditionalUserPropertyWithClearEvent(std::shared_ptr<APMEvent> clearEvent,
                                                  std::string_view name);
  // Any thread but the worker queue: the stored properties whose name starts with `prefix` and
  // whose origin is `origin` (each only when non-empty). nullopt after 30 seconds without an
  // answer, when measurement is disabled, or when the read failed.
  std::optional<std::vector<APMConditionalUserProperty>> conditionalUserPropertiesWithNamePrefix(
      std::string_view prefix, std::string_view origin);

  // --- Worker queue ---
  void setConditionalUserPropertyOnWorkerQueue(const APMConditionalUserProperty* property);
  void removeConditionalUserPropertyOnWorkerQueue(const APMConditionalUserProperty* property);
  // The triggered events to write after `event`, or nullopt when the step failed (nothing
  // changed then; the caller then updates what the event triggers in the event's own write, with
  // updateConditionalUserPropertiesWithEventNameOnWorkerQueue). Timed-out and expired events are
  // written before it returns. The step is a member of the worker's batch; one that changes a
  // property commits on its own, apart from the events before it and ahead of the event, as when
  // every write commits alone.
  std::optional<std::vector<std::shared_ptr<APMEvent>>> processEventOnWorkerQueue(
      const APMEvent* event);
  bool removeTimedOutCUPWithTimedOutEvents(std::vector<std::shared_ptr<APMEvent>>* events);
  bool removeExpiredCUPWithExpiredEvents(std::vector<std::shared_ptr<APMEvent>>* events);
  std::optional<std::vector<std::shared_ptr<APMEvent>>>
  updateConditionalUserPropertiesWithEventNameOnWorkerQueue(std::string_view eventName);

 private:
  // The host as installed, shared rather than copied for each call (every event asks for it).
  using HostRef = std::shared_ptr<const APMConditionalUserPropertyHost>;
  HostRef host() const;
  double now(const APMConditionalUserPropertyHost& host) const;
  bool enabled(const HostRef& host) const;
  // Runs `block` in one transaction (inside the caller's when one is open).
  static bool transaction(APMDatabase& database, const std::function<bool()>& block);
  // The same as a member of the database's batch of event writes (see
  // APMDatabase::performBatchedTransaction), whose commit it queues on the worker when it opens
  // the batch.
  static bool batchedTransaction(const APMConditionalUserPropertyHost& host,
                                 const std::function<bool()>& block);
  // Whether the step for an event of this name would change a property: one has timed out or
  // expired, or waits for this event (reads only; a failed read answers false).
  static bool stepChangesAProperty(APMDatabase& database, std::string_view eventName);

  mutable absl::Mutex mu_;
  HostRef host_ ABSL_GUARDED_BY(mu_);
  std::optional<APMConditionalUserPropertyFailedStart> failedStart_ ABSL_GUARDED_BY(mu_);
  // Counts and names a set or a clear that cannot be stored because the start failed: true then.
  bool noteLostToFailedStart(const std::string& name, bool clear) const;
  // The host's worker queue, else the measurement controller's (see
  // APMConditionalUserPropertyFailedStart); null when there is neither.
  std::shared_ptr<APMScheduler> workerScheduler(const HostRef& host) const;
  double queryTimeoutSeconds_ ABSL_GUARDED_BY(mu_) = kQueryTimeoutSeconds;
};

#endif  // MEASUREMENT_DATA_CONDITIONAL_USER_PROPERTY_CONTROLLER_H_
