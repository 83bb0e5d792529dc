// The head of the event road on the worker queue: every event the controller stores passes here,
// from the app through the entry object or from the controller's own reporters. In order: the
// enabled check, the safelist, the session upkeep, the subscription de-duplication, duplicate
// rollout session starts, the app-exception rollouts, the session-start companion, the
// event-editing programs, the write, and the upload schedule.
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "measurement/core/analytics.h"
#include "measurement/core/measurement.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/event_editing.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/clock.h"

namespace {

// The event a program created: origin from its string "_o", else "app"; internal; its parameters
// as the program left them.
std::shared_ptr<APMEvent> createdEvent(const APMPEvent& created) {
  std::string origin = "app";
  auto o = created.parameters().find("_o");
  if (o != created.parameters().end()) {
    if (const std::string* text = o->second.asString()) origin = *text;
  }
  APMObjectParameters parameters;
  for (const auto& [name, value] : created.parameters()) parameters.emplace(name, value);
  return APMEvent::initWithOrigin(origin, false, created.name(), created.timestamp(), 0,
                                  parameters);
}

}  // namespace

// A null event is ignored. Default event parameters from the persisted config are merged into
// every event except "_err" before the shared path runs. Listeners are then notified with this
// same pointer even when handleEventOnWorkerQueue dropped the event, for example because
// collection is disabled or the name is not safelisted.
void APMMeasurement::handleInternalEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  if (event == nullptr) return;
  if (event->name() != "_err" && persistedConfig_) {
    if (std::optional<platform::Value::Dictionary> defaults =
            persistedConfig_->defaultEventParameters()) {
      APMObjectParameters parameters;
      for (const auto& [name, value] : *defaults) {
        // For "_cmp" only, defaults whose names start with "zad_" are left out. For example,
        // defaults {zad_x, level} give "_cmp" only level, and give any other event both.
        if (event->name() == "_cmp" && absl::StartsWith(name, "zad_")) continue;
        parameters.emplace(name, value);
      }
      // A missing defaults dictionary, an empty one, or one emptied by the zad_ filter applies
      // nothing.
      if (!parameters.empty()) event->applyParameters(parameters, true);
    }
  }
  handleEventOnWorkerQueue(event);
  APMAnalytics::notifyEventListeners(event);
}

// The three atomic counters are loaded one after another, so the snapshot need not come from a
// single instant.
APMLostItems APMMeasurement::lostToFailedStart() const {
  APMLostItems lost;
  lost.events = eventsLostToFailedStart_.load();
  lost.userPropertyChanges = userPropertiesLostToFailedStart_.load();
  lost.conditionalUserPropertyChanges = conditionalUserPropertiesLostToFailedStart_.load();
  return lost;
}

// Only the event counter grows here. The property counters reported by lostToFailedStart are not
// touched.
void APMMeasurement::noteEventLostToFailedStart(const APMEvent& event) {
  eventsLostToFailedStart_.fetch_add(1);
  APMLog(1, 23071, "Data loss. Cannot record raw event. Error",
         APMEventNameForDisplay(event.name()), "Analytics could not start");
}

// Must run on the background worker. The observer sees every non-null event, including ones
// dropped just below.
void APMMeasurement::handleEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue");
  if (event == nullptr) return;
  notifyEventHandlingObserver(*event);
  // A disabled controller counts the event as lost only when start failed. Otherwise it logs and
  // drops the event without counting it.
  if (!isEnabled()) {
    if (didStartFail()) {
      noteEventLostToFailedStart(*event);
      return;
    }
    APMLog(7, 23049, "Analytics is disabled. Event not logged");
    return;
  }
  // Every later step works on current, so a za_safelisted tag added here reaches the stored event.
  // Session upkeep runs before de-duplication, so a subscription event that is then dropped can
  // still extend or start a background session.
  std::shared_ptr<APMEvent> current = eventAfterSafelistingEvent(event);
  if (current == nullptr) return;
  processSessionFromEvent(*current);
  // A false result from dedupeSubscriptionEvent ends handling before any write.
  if (!dedupeSubscriptionEvent(*current)) return;
  if (shouldDropDuplicatedSessionStartWithRolloutEvent(*current)) return;
  // writeSessionStartEventOnWorkerQueue writes its "_ssr" companion before the "_s" event itself
  // is written further down.
  current = appExceptionEventWithZezuvizoFeatureRollouts(current);
  writeSessionStartEventOnWorkerQueue(*current);

  // When there is no remote config or no editing program, the event is written as it stands and
  // the schedule is updated.
  std::shared_ptr<APMPEventEditing> editing =
      remoteConfig_ ? remoteConfig_->eventEditing() : nullptr;
  if (editing == nullptr) {
    writeEventOnWorkerQueue(current);
    updateSchedule();
    return;
  }
  platform::Error error;
  const bool changed = editing->handleEvent(current->editEvent(), &error);
  std::shared_ptr<APMEvent> edited;
  if (changed && editing->hasEdits()) {
    edited = APMEvent::eventFromEditEvent(editing->eventContext().outputEvent());
  }
  // A failure is either an unchanged result carrying an error code or domain, or edits whose
  // output could not be turned into an event. An unchanged result with an empty error is not a
  // failure and writes current below.
  const bool failed = (!changed && (error.code() != 0 || !error.domain().empty())) ||
                      (changed && editing->hasEdits() && edited == nullptr);
  if (failed) {
    // The event is never lost to a failing program: it is stored as it came.
    writeEventOnWorkerQueue(current);
    APMLog(1, 23223, "Event editing failed. Event name", APMEventNameForDisplay(current->name()));
    updateSchedule();
    return;
  }
  // An edited event replaces the incoming one. Created events are written after it, and only when
  // changed is true. They go straight to the write, without this method's safelist, session or
  // de-duplication steps. A created event that fails to build is skipped.
  writeEventOnWorkerQueue(edited ? edited : current);
  if (changed && editing->hasCreatedEvents()) {
    for (const APMPEvent& created : editing->eventContext().eventsToLog()) {
      if (std::shared_ptr<APMEvent> next = createdEvent(created)) writeEventOnWorkerQueue(next);
    }
  }
  // Each path that writes updates the schedule exactly once. Paths that drop the event return
  // before reaching this call.
  updateSchedule();
}

std::shared_ptr<APMEvent> APMMeasurement::eventAfterSafelistingEvent(
    const std::shared_ptr<APMEvent>& event) {
  // An unset or empty safelist lets every event through unchanged.
  if (!safelistedEvents_.has_value() || safelistedEvents_->empty()) return event;
  // Names must match exactly. A match sets za_safelisted to 1, overwriting any value already
  // there. If copying fails, the original is returned without the tag. A name missing from the
  // list drops the event.
  for (const std::string& name : *safelistedEvents_) {
    if (name != event->name()) continue;
    APMObjectParameters parameters(event->parameters().begin(), event->parameters().end());
    parameters.insert_or_assign("za_safelisted", APMValue(int64_t{1}));
    std::shared_ptr<APMEvent> copy = event->copyWithParameters(parameters);
    return copy ? copy : event;
  }
  APMLog(3, 23174, "Event dropped. Reason: not in allowlist. Event name, origin", event->name(),
         event->origin());
  return nullptr;
}

void APMMeasurement::processSessionFromEvent(const APMEvent& event) {
  // Only events handled while the app is not active, and only when a session reporter exists,
  // reach the session checks.
  if (sessionReporter_ == nullptr || APMIsAppActive()) return;
  auto extend = event.parameters().find("extend_session");
  if (extend != event.parameters().end()) {
    // Only an int64 value of 1 acts. It starts a session at the event's own timestamp when the
    // session expired, or extends it otherwise. Any other value, such as the string "1" or the
    // number 2, only logs the warning.
    if (extend->second.isInt64() && extend->second.int64Value() == 1) {
      if (sessionReporter_->isSessionExpired()) {
        reportSessionStartOnWorkerQueueWithTimestamp(event.timestamp(), true);
      } else {
        sessionReporter_->extendSession();
      }
    } else {
      APMLog(3, 23179,
             "extend_session is a reserved parameter. To extend or start a session in the "
             "background, set an event parameter {@'extend_session': @1}");
    }
  }
  // This check also runs for events without extend_session, so an expired session loses its
  // session user properties on any background event.
  if (sessionReporter_->isSessionExpired()) removeSessionUserPropertiesOnWorkerQueue();
}

bool APMMeasurement::shouldDropDuplicatedSessionStartWithRolloutEvent(const APMEvent& event) {
  if (event.name() != "_ssr" || persistedConfig_ == nullptr) return false;
  const std::optional<std::string> stored = persistedConfig_->zezuvizoFeatureRollouts();
  auto found = event.parameters().find("_ffr");
  const APMValue* rollouts = found == event.parameters().end() ? nullptr : &found->second;
  const std::string* text = rollouts ? rollouts->stringValue() : nullptr;
  // With a stored value, only a string _ffr equal to it is a duplicate. With nothing stored, a
  // missing _ffr or an empty string is a duplicate. For example, with "a" stored: _ffr "a" is
  // dropped, _ffr "b" is kept and "b" is stored, and no _ffr keeps the event and clears the stored
  // value.
  const bool duplicate = stored.has_value() ? (text != nullptr && *text == *stored)
                                            : (rollouts == nullptr || (text && text->empty()));
  if (duplicate) {
    APMLog(8, 23191, "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  if (rollouts != nullptr && text == nullptr) {
    APMLog(2, 23190, "Unable to process zezuvizo feature rollouts, value is not a string.");
  }
  // Anything other than a non-empty string clears the stored rollouts, including a non-string
  // value, which is also logged above.
  persistedConfig_->setZezuvizoFeatureRollouts(
      text && !text->empty() ? std::optional<std::string>(*text) : std::nullopt);
  return false;
}

std::shared_ptr<APMEvent> APMMeasurement::appExceptionEventWithZezuvizoFeatureRollouts(
    const std::shared_ptr<APMEvent>& event) {
  // Only "_ae" events gain the stored rollouts as _ffr, replacing any _ffr they carried. Without a
  // stored value, or when copying fails, the event passes through unchanged.
  if (event->name() != "_ae" || persistedConfig_ == nullptr) return event;
  const std::optional<std::string> stored = persistedConfig_->zezuvizoFeatureRollouts();
  if (!stored.has_value()) return event;
  APMObjectParameters parameters(event->parameters().begin(), event->parameters().end());
  parameters.insert_or_assign("_ffr", APMValue(*stored));
  std::shared_ptr<APMEvent> copy = event->copyWithParameters(parameters);
  return copy ? copy : event;
}

void APMMeasurement::writeSessionStartEventOnWorkerQueue(const APMEvent& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("writeSessionStartEventOnWorkerQueue");
  // Only "_s" events are handled. The session id is backfilled only when both _sid and _sno are
  // present.
  if (event.name() != "_s") return;
  auto sid = event.parameters().find("_sid");
  auto sno = event.parameters().find("_sno");
  if (sid != event.parameters().end() && sno != event.parameters().end()) {
    backfillSessionID(sid->second, sno->second);
  }
  if (persistedConfig_) {
    if (std::optional<std::string> rollouts = persistedConfig_->zezuvizoFeatureRollouts()) {
      // The "_ssr" companion is stamped with the runtime clock's current time, not the session
      // start's timestamp. It is written directly, so
      // shouldDropDuplicatedSessionStartWithRolloutEvent never sees it.
      const double now = platform::dispatch::runtimeClock()->nowSeconds();
      if (auto companion = APMEvent::initWithOrigin("auto", false, "_ssr", now, 0,
                                                    APMParameters{{"_ffr", APMValue(*rollouts)}})) {
        writeEventOnWorkerQueue(companion);
      }
    }
  }
  if (remoteConfig_ && remoteConfig_->PSMSessionStartEnabled()) {
    // The ODM protocol uses the session start's own timestamp.
    initiateODMSessionStartProtocolWithTimestamp(event.timestamp());
  }
}
