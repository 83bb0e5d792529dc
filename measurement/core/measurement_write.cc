// The write of one event: conditional user properties, the block list, the daily limits, the
// real-time decision, the event's aggregates row, the raw-event metadata with its fingerprint and
// the raw event itself, all in one transaction. What the write changes outside the database (the
// "_lair" property's identity flag, the unmatched-first-open flag with its "_fx" event, the
// keychain's first-open count) waits for the commit, so that a rolled-back event leaves no trace.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "measurement/core/analytics.h"
#include "measurement/core/bundle_fields.h"
#include "measurement/core/measurement.h"
#include "measurement/data/conditional_user_property_controller.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/data/lifetime_value_recorder.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/kept_answers.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/foundation/runtime_classes.h"
#include "measurement/storage/daily_counts.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/clock.h"
#include "platform/host/conversion_interop.h"

namespace {

// Events whose conversion flag the write sets.
bool isConversionEventName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"ecommerce_purchase", "_f",  "refund", "purchase",
                                                "in_app_purchase",    "_iap"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// Events that never lose their real-time flag to the daily limit.
bool isExemptFromRealtimeLimit(std::string_view name) {
  return name == "_iap" || name == "_f" || name == "_dcu" || name == "_fx";
}

// The parameters' text, for debug lines: built only when such a line is wanted.
std::string eventParametersDescription(const APMEvent& event) {
  return APMDescriptionOfObject(event.parameters());
}

bool isWriteError(const platform::Error& error) {
  return error.code() != 0 || !error.domain().empty();
}

// One on-device measurement value of the database; nullopt when the row lacks a part, or when its
// time does not fit the message (logged).
std::optional<APMRawEventMetadataInputs::ODMValue> odmValueFromRow(
    const platform::Value::Dictionary& row, std::string_view name) {
  auto timestamp = row.find("set_timestamp");
  auto value = row.find("value");
  if (timestamp == row.end() || value == row.end()) return std::nullopt;
  std::optional<double> seconds = timestamp->second.asDouble();
  if (!seconds) {
    if (auto whole = timestamp->second.asInt()) seconds = static_cast<double>(*whole);
  }
  const std::string* text = value->second.asString();
  if (!seconds || text == nullptr) return std::nullopt;
  std::optional<int64_t> millis = APMCheckedInt64FromDouble(*seconds * 1000);
  if (!millis) {
    APMLog(2, 23303, "On-device measurement value has an invalid set time. Value left out. Name",
           std::string(name), *seconds);
    return std::nullopt;
  }
  return APMRawEventMetadataInputs::ODMValue{*millis, *text};
}

}  // namespace

void APMMeasurement::installConditionalUserPropertyHost() {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  APMConditionalUserPropertyHost host;
  host.isEnabled = [weak] {
    auto self = weak.lock();
    return self != nullptr && self->isEnabled();
  };
  host.database = database_;
  host.scheduler = scheduler_;
  host.writeEvent = [weak](std::shared_ptr<APMEvent> event) {
    if (auto self = weak.lock()) self->writeEventOnWorkerQueue(event);
  };
  host.writeFilteredEvent = [weak](std::shared_ptr<APMEvent> event) {
    if (auto self = weak.lock()) self->writeFilteredEventOnWorkerQueue(event);
  };
  APMConditionalUserPropertyController::sharedInstance()->setHost(std::move(host));
}

void APMMeasurement::writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue");
  if (event == nullptr) return;
  if (APMMonitor::shared()->wantsMessage(7)) {
    APMLog(7, 23051, "Logging event: origin, name, params", event->origin(),
           APMEventNameForDisplay(event->name()), eventParametersDescription(*event));
  }
  // The checks before the event's own write (whether conditional user properties are stored)
  // read in the transaction the write then joins: the file's lock is taken once for both.
  if (database_ != nullptr && database_->beginBatchIfFree()) queueBatchCommitOnWorkerQueue();
  std::optional<std::vector<std::shared_ptr<APMEvent>>> triggered =
      APMConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(
          event.get());
  if (triggered) {
    writeFilteredEventOnWorkerQueue(event);
  } else {
    APMLog(4, 23050, "Unable to process conditional user property. Event name, origin",
           APMEventNameForDisplay(event->name()), event->origin());
    // The event is the trigger of what waits for it: the step that failed on its own (another
    // program's lock let go since, say) is taken into the event's write, so that the event is
    // never stored with the properties it triggers left waiting. Both are stored, or neither and
    // the event is counted.
    std::vector<std::shared_ptr<APMEvent>> triggeredWithin;
    writeFilteredEventOnWorkerQueue(event, &triggeredWithin);
    triggered = std::move(triggeredWithin);
  }
  for (const std::shared_ptr<APMEvent>& next : *triggered) writeFilteredEventOnWorkerQueue(next);
}

bool APMMeasurement::writeFilteredEventOnWorkerQueue(
    const std::shared_ptr<APMEvent>& event, std::vector<std::shared_ptr<APMEvent>>* triggers) {
  if (event == nullptr) return false;
  if (database_ == nullptr || remoteConfig_ == nullptr) {
    // Handled before the failed start turned collection off: there is nowhere to write it.
    noteEventLostToFailedStart(*event);
    return false;
  }
  if (remoteConfig_->isEventBlocklisted(event->name())) {
    APMLog(5, 23052, "Rejected event. Event name", APMEventNameForDisplay(event->name()));
    if (!remoteConfig_->blocklistInternal() && !remoteConfig_->blocklistPublic() &&
        !APMIsErrorEvent(*event)) {
      APMMakeErrorEventParameters(11, event->name(), 40, nullptr);
    }
    // A trigger's own step runs before the blocklist is looked at: one that failed on its own
    // runs here, in a write of its own (committed alone, as the step commits), and is counted as
    // a lost property change when that fails too.
    if (triggers != nullptr) {
      const APMDatabase::Carrying carrying(*database_, APMAcceptedItem::kConditionalUserProperty);
      std::vector<std::shared_ptr<APMEvent>> found;
      auto committed = std::make_shared<bool>(false);
      database_->commitBatch();
      database_->performBatchedTransaction(
          [&] {
            std::optional<std::vector<std::shared_ptr<APMEvent>>> triggered =
                APMConditionalUserPropertyController::sharedInstance()
                    ->updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
            if (!triggered) return false;
            found = std::move(*triggered);
            return true;
          },
          [committed](bool done) { *committed = done; }, nullptr);
      database_->commitBatch();
      triggers->clear();
      if (*committed) *triggers = std::move(found);
    }
    return false;
  }
  // The identity is read once for the whole write, however many of its answers it takes.
  APMIdentity::EventScope identityScope(identity_.get());
  if (identity_) identity_->updateIdentifiers();
  if (isConversionEventName(event->name())) event->setConversion(true);

  afterCommit_.clear();
  // What the write does outside the database, and whether it stored the event: known once the
  // event's part of the batch has run, acted on once the batch commits.
  struct Pending {
    std::vector<std::function<void()>> actions;
    bool stored = false;
    std::string name;
    std::shared_ptr<EventWriteWatch> watch;
  };
  auto pending = std::make_shared<Pending>();
  pending->name = APMEventNameForDisplay(event->name());
  if (eventWriteWatch_ != nullptr && eventWriteWatch_->name == event->name()) {
    pending->watch = eventWriteWatch_;
  }
  bool stored = false;
  bool opened = false;
  bool began = false;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The write joins the worker's batch: the events it handles one after the other are written in
  // one transaction, committed by a block queued behind them, so a backlog costs one sync, not
  // one per event. Each event keeps its own all-or-nothing inside it. Its member carries the
  // event: lost, it is counted once.
  const APMDatabase::Carrying carrying(*database_, APMAcceptedItem::kEvent);
  const bool written = database_->performBatchedTransaction(
      [&] {
        // The block runs once; what the event changes after its commit is gathered here from
        // nothing.
        afterCommit_.clear();
        began = true;
        stored = false;
        pending->actions.clear();
        pending->stored = false;
        if (triggers != nullptr) {
          // The properties this event triggers, ahead of the event as in a step of their own.
          std::optional<std::vector<std::shared_ptr<APMEvent>>> triggered =
              APMConditionalUserPropertyController::sharedInstance()
                  ->updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
          if (!triggered) return false;
          *triggers = std::move(*triggered);
        }
        if (!updateLifetimeValueWithEvent(*event)) return false;
        const bool isPublic = !absl::StartsWith(event->name(), "_");
        platform::Error error;
        std::optional<APMDailyCounts> counts = database_->dailyCounts(&error);
        if (!counts) {
          APMLog(1, 23054, "Data loss. Unable to query daily event counts. Error",
                 error.description());
          return false;
        }
        const bool process = shouldProcessEvent(*event, *counts, isPublic);
        const bool realtime = isRealtimeEvent(*event, *counts);
        if (!database_->updateDailyCounts(*counts, &error)) {
          APMLog(1, 23061, "Data loss. Unable to update daily event counts. Name, error",
                 APMEventNameForDisplay(event->name()), error.description());
          return false;
        }
        if (process) stored = writeEvent(*event, isPublic, realtime);
        if (process && !stored) return false;
        // Handed over before the block returns: the batch may commit as soon as it does.
        pending->actions = std::move(afterCommit_);
        pending->stored = stored;
        return true;
      },
      [weak, pending](bool committed) {
        if (!committed) {
          if (pending->watch) pending->watch->lost = true;
          // Every step went through but the commit did not (a full disk at the last moment):
          // the storage layer said the transaction failed; this says what it cost.
          if (pending->stored) {
            APMLog(1, 23071, "Data loss. Cannot record raw event. Error", pending->name,
                   "the transaction did not commit");
          }
          return;
        }
        if (pending->stored) {
          if (auto self = weak.lock()) ++self->storedEventCount_;
        }
        for (const auto& action : pending->actions) action();
      },
      &opened);
  afterCommit_.clear();
  if (!written) {
    if (triggers != nullptr) triggers->clear();
    pending->stored = false;
    if (pending->watch) pending->watch->lost = true;
  }
  if (!began) {
    // No step of the write ran to say so (another program holding the database past the busy
    // timeout, say): the event is named here.
    APMLog(1, 23071, "Data loss. Cannot record raw event. Error", pending->name,
           "the transaction did not begin");
  }
  // What the event does after its commit (a user property, a flag, an event of its own) is seen
  // by the events written after it, as when each event commits alone: such an event ends the
  // batch at once. They are rare (a first open, the first event after an advertising-ID reset or
  // with an advertising ID after a first open without one).
  if (written && !pending->actions.empty()) {
    database_->commitBatch();
    opened = false;
  }
  if (opened) queueBatchCommitOnWorkerQueue();
  return pending->stored;
}

void APMMeasurement::commitBatchedWritesOnWorkerQueue() {
  if (database_ != nullptr) database_->commitBatch();
}

void APMMeasurement::queueBatchCommitOnWorkerQueue() {
  if (scheduler_ == nullptr) return;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  std::function<void()> commit = [weak] {
    if (auto self = weak.lock()) self->commitBatchedWritesOnWorkerQueue();
  };
  // Events the start kept run one a turn after it: the commit goes behind the rest of them, so
  // that they share it (each committing alone cost a sync each: on a slow disk, a stop right after
  // a start saved a few of them within its wait).
  if (scheduler_->keepBehindReleasedWork("APMMeasurement:batchCommit", commit)) return;
  // Behind what waits on the worker; with nothing waiting, at the end of this turn, in it: an
  // event handled alone commits in its own turn rather than in a turn of the commit's.
  scheduler_->runAtTurnEnd(std::move(commit));
}

bool APMMeasurement::writeInBatchOnWorkerQueue(const std::function<bool()>& write,
                                               std::function<void(bool committed)> done) {
  if (database_ == nullptr) return false;
  bool opened = false;
  const bool written = database_->performBatchedTransaction(write, std::move(done), &opened);
  if (opened) queueBatchCommitOnWorkerQueue();
  return written;
}

bool APMMeasurement::updateLifetimeValueWithEvent(const APMEvent& event) {
  if (!APMLifetimeValueRecorder::isPurchaseEvent(event)) return true;
  if (APMLifetimeValueRecorder::recordLifetimeValueToDatabase(database_.get(), event)) return true;
  auto parameter = [&](std::string_view name) {
    auto found = event.parameters().find(name);
    return found == event.parameters().end() ? std::string() : found->second.description();
  };
  APMLog(1, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
         APMEventNameForDisplay(event.name()), parameter("currency"), parameter("value"));
  return false;
}

bool APMMeasurement::shouldProcessEvent(const APMEvent& event, APMDailyCounts& dailyCounts,
                                        bool isPublicEvent) {
  const int32_t today = database_->currentDay();
  if (dailyCounts.day() != today) dailyCounts.resetWithNewDay(today);
  const int64_t maxEvents = remoteConfig_->maxEventsPerDay();
  const int64_t over = int64_t{dailyCounts.allEventsCount()} - maxEvents;
  const bool isErrorEvent = APMIsErrorEvent(event);
  // Limits log on the first excess event and then on every thousandth.
  auto shouldLog = [](int64_t excess) { return excess % 1000 == 0; };
  bool rejected = false;
  if (over >= 0) {
    if (shouldLog(over)) {
      APMLog(1, 23055, "Data loss. Too many events logged. Name, limit",
             APMEventNameForDisplay(event.name()), maxEvents);
    }
    rejected = true;
  } else if (isErrorEvent &&
             dailyCounts.errorEventsCount() >= remoteConfig_->maxErrorEventsPerDay()) {
    const int64_t limit = remoteConfig_->maxErrorEventsPerDay();
    if (shouldLog(int64_t{dailyCounts.errorEventsCount()} - limit)) {
      auto code = event.parameters().find("_err");
      APMLog(1, 23056, "Too many error events logged. Error code, limit",
             code == event.parameters().end() ? std::string() : code->second.description(), limit);
    }
    rejected = true;
  } else if (isPublicEvent &&
             dailyCounts.publicEventsCount() >= remoteConfig_->maxPublicEventsPerDay()) {
    const int64_t limit = remoteConfig_->maxPublicEventsPerDay();
    if (shouldLog(int64_t{dailyCounts.publicEventsCount()} - limit)) {
      APMLog(1, 23057, "Data loss. Too many public events logged. Name, limit",
             APMEventNameForDisplay(event.name()), limit);
      APMLogInternalErrorEvent(16);
    }
    rejected = true;
  }
  if (isErrorEvent) {
    dailyCounts.incrementErrorEventsCountForCurrentDay(today);
  } else {
    dailyCounts.incrementCountsForCurrentDay(today, isPublicEvent, false,
                                             1 + APMTotalArrayItemCount(&event));
  }
  if (rejected && over < 0) dailyCounts.decrementAllEventsCount();
  return !rejected;
}

bool APMMeasurement::isRealtimeEvent(APMEvent& event, const APMDailyCounts& dailyCounts) {
  const bool debug = APMMonitor::shared()->isDebugModeEnabled();
  const bool subjectToLimit = !debug && !isExemptFromRealtimeLimit(event.name());
  const bool isDCUEvent = !debug && event.name() == "_dcu";
  const int64_t maxRealtime = remoteConfig_->maxRealtimeEventCountPerDay();
  bool conversionRealtime = false;
  if (event.isConversion() || remoteConfig_->isEventCustomConversion(event.name())) {
    conversionRealtime = dailyCounts.realtimeCount() < maxRealtime || !subjectToLimit;
  }
  if (event.isRealtime() && subjectToLimit && dailyCounts.realtimeCount() >= maxRealtime) {
    event.setRealtime(false);
    APMLog(4, 23060,
           "Too many real-time events. Event is no longer real-time. Event name, parameters",
           APMEventNameForDisplay(event.name()), eventParametersDescription(event));
  }
  if (event.isRealtime() && isDCUEvent &&
      dailyCounts.dcuRealtimeCount() >= remoteConfig_->maxRealtimeDCUEventCountPerDay()) {
    event.setRealtime(false);
  }
  maybeAddDebugAndRealtimeParameters(event);
  return conversionRealtime || event.isRealtime();
}

void APMMeasurement::maybeAddDebugAndRealtimeParameters(APMEvent& event) {
  if (!APMMonitor::shared()->isDebugModeEnabled()) return;
  event.setRealtime(true);
  event.setDebug(true);
  APMLog(7, 23073,
         "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
         APMEventNameForDisplay(event.name()), eventParametersDescription(event));
}

bool APMMeasurement::writeEvent(const APMEvent& event, bool isPublicEvent, bool isRealtime) {
  const std::string displayName = APMEventNameForDisplay(event.name());
  platform::Error error;
  // 1-2. The name's aggregates row, within the cardinality of public names.
  std::optional<bool> hasAggregates = database_->hasEventAggregatesWithName(event.name(), &error);
  if (!hasAggregates) {
    APMLog(1, 23063, "Cannot query event aggregates. Name, error", displayName,
           error.description());
    return false;
  }
  if (!*hasAggregates) {
    if (isPublicEvent) {
      std::optional<int64_t> count = database_->publicEventCount(&error);
      if (!count) {
        APMLog(1, 23064, "Cannot query event count. Error", error.description());
        return false;
      }
      if (*count >= remoteConfig_->maxEventNameCardinality()) {
        APMLog(1, 23065, "Cannot set event. Reached limit on set events. Name", displayName);
        APMLogInternalErrorEvent(8);
        return false;
      }
    }
    std::shared_ptr<APMEventAggregates> fresh =
        APMEventAggregates::initWithName(event.name(), 0, 0, 0, 0);
    if (!fresh || !database_->updateEventAggregates(*fresh, &error)) {
      APMLog(1, 23066, "Data loss. Cannot record event aggregates. Error", error.description());
      return false;
    }
  }

  // 3. The "_lair" property follows a reset advertising ID; it is set once the event is stored.
  if (identity_ && identity_->shouldSetLastAdvertisingIDResetUserProperty()) {
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    afterCommit_.push_back([weak] {
      if (auto self = weak.lock()) self->setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
    });
  }

  // 4-5. The metadata: device, app, identity, consent and the user properties.
  std::optional<std::vector<APMUserAttribute>> attributes =
      database_->userAttributesIncludingInternal(true, &error);
  if (!attributes) {
    APMLog(1, 23067, "Data loss. Cannot query user properties. Error", error.description());
    return false;
  }
  APMRawEventMetadataInputs inputs = rawEventMetadataInputs(std::move(*attributes));

  // 6. On-device measurement values; a failed read only leaves its value out.
  struct ODMField {
    const char* name;
    int64_t code;
    const char* message;
  };
  // In the order of the info's fields (kAPMODMInfoFields).
  static constexpr ODMField kODMFields[APMRawEventMetadataInputs::kODMFieldCount] = {
      {"odm1_value", 23287, "Failed to query ODM value. Error"},
      {"odm1_session_value", 23288, "Failed to query ODM session value. Error"},
      {"odm2_value", 23291, "Failed to query ODM value. Error"},
      {"odm1_group_id", 23302, "Failed to query ODM group ID. Error"},
  };
  for (size_t i = 0; i < std::size(kODMFields); ++i) {
    const ODMField& odm = kODMFields[i];
    platform::Error readError;
    std::optional<platform::Value::Dictionary> row =
        database_->ODMValueWithName(odm.name, &readError);
    if (!row) {
      if (isWriteError(readError)) APMLog(4, odm.code, odm.message, readError.description());
      continue;
    }
    inputs.odmValues[i] = odmValueFromRow(*row, odm.name);
  }

  // 7. What the app links that the server should know of.
  int32_t linkedFeatures = 0;
  if (APMDefaultIdentitySupport::sharedInstance()->hasAppDataConsentStatus()) linkedFeatures |= 1;
  if (isAPMPrivateSetMembershipClientLinked()) linkedFeatures |= 2;
  // One look-up of the conversion service tells its generation (as the two questions would).
  if (std::shared_ptr<ZIRConversionServiceProtocol> service = conversionServiceFromReflection()) {
    const int64_t version = service->versionNumber();
    if (version < 10001) linkedFeatures |= 4;
    if (version > 10000) linkedFeatures |= 8;
  }
  inputs.linkedFeatures = linkedFeatures;

  // The metadata of the last event stands while every input is the same; else it is built and
  // encoded again (the same bytes give the row and the raw event's fingerprint), and its
  // fingerprint taken again when the bytes differ.
  const bool keptInputs = APMKeptAnswersEnabled() && lastMetadataInputs_.has_value() &&
                          APMSameRawEventMetadataInputs(*lastMetadataInputs_, inputs);
  if (keptInputs) {
    ++keptMetadataCount_;
    if (APMKeptAnswersChecked()) {
      // The inputs are all the encoding reads: the bytes they encode to now are the kept ones.
      const APMPBMeasurementBundle fresh = APMRawEventMetadataFromInputs(inputs);
      APMCompareKeptAnswer("the raw-event metadata", lastMetadata_,
                           fresh.protoBuffer().value_or(""));
      APMCompareKeptAnswer(
          "the raw-event metadata's advertising ID", lastMetadataHasAdvertisingID_ ? "1" : "0",
          APMPBMessageHasField(fresh, APMPBMeasurementBundle::kResettableDeviceId) ? "1" : "0");
    }
  } else {
    lastMetadataInputs_.reset();
    const APMPBMeasurementBundle metadata = APMRawEventMetadataFromInputs(inputs);
    lastMetadataHasAdvertisingID_ =
        APMPBMessageHasField(metadata, APMPBMeasurementBundle::kResettableDeviceId);
    const std::optional<std::string> encoded = metadata.protoBuffer();
    const std::string_view bytes = encoded ? std::string_view(*encoded) : std::string_view();
    if (!APMKeptAnswersEnabled() || bytes.empty() || bytes != lastMetadata_) {
      lastMetadata_.assign(bytes);
      lastMetadataFingerprint_ = APMDatabase::metadataFingerprint(bytes);
    }
    // Bytes that could not be encoded are not kept for the next event.
    if (!bytes.empty()) lastMetadataInputs_ = std::move(inputs);
  }
  const std::string_view encodedBytes = lastMetadata_;

  // 8. A first open stored without an advertising ID is matched by the first event with one.
  const bool hasAdvertisingID = lastMetadataHasAdvertisingID_;
  if (persistedConfig_) {
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    if (hasAdvertisingID && persistedConfig_->unmatchedFirstOpenWithoutIDFA()) {
      const double timestamp = event.timestamp();
      afterCommit_.push_back([weak, timestamp] {
        if (auto self = weak.lock()) self->logFirstOpenConsentedEvent(timestamp);
      });
    } else if (!hasAdvertisingID && event.name() == "_f") {
      std::shared_ptr<APMPersistedConfig> config = persistedConfig_;
      afterCommit_.push_back([config] { config->setUnmatchedFirstOpenWithoutIDFA(true); });
    }
  }

  // 9. The metadata row, once per distinct content.
  const int64_t fingerprint = lastMetadataFingerprint_;
  if (!database_->insertIfNotExistsEncodedRawEventMetadata(encodedBytes, fingerprint, &error)) {
    APMLog(1, 23068, "Data loss. Cannot record event metadata. Error", error.description());
    return false;
  }

  // 10. Room for the new raw event. A failed trim is housekeeping: the event is still stored (the
  // next trim takes what this one left), unless the failure ended the transaction itself.
  std::optional<int64_t> deleted = database_->deleteRawEventsOverAbsoluteLimit(&error);
  if (!deleted) {
    APMLog(1, 23069, "Data loss. Unable to check raw event storage limit. Error",
           error.description());
    if (!database_->isInTransaction()) return false;
  } else if (*deleted != 0) {
    APMLog(4, 23070, "Data loss. Too many events stored on disk. Deleted count", *deleted);
  }

  // 11. The raw event under the metadata's fingerprint.
  platform::Error insertError;
  if (!database_->insertRawEvent(event, fingerprint, isRealtime, &insertError)) {
    APMLog(1, 23071, "Data loss. Cannot record raw event. Error", insertError.description());
    return false;
  }

  // 12. The count of first opens, kept in the keychain across installs.
  if (event.name() == "_f") {
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    afterCommit_.push_back([weak] {
      auto self = weak.lock();
      if (self == nullptr) return;
      int64_t count = 0;
      if (auto text = self->previousFirstOpenCount()) {
        if (!absl::SimpleAtoi(*text, &count) || count < 1) count = 0;
      }
      if (count < INT64_MAX) ++count;
      self->setPreviousFirstOpenCount(absl::StrCat(count));
    });
  }

  if (APMMonitor::shared()->wantsMessage(7)) {
    APMLog(7, 23072, "Event logged. Event name, event params", displayName,
           eventParametersDescription(event));
  }
  return true;
}

APMPBMeasurementBundle APMMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<APMUserAttribute>& userAttributes) {
  return APMRawEventMetadataFromInputs(rawEventMetadataInputs(userAttributes));
}

APMRawEventMetadataInputs APMMeasurement::rawEventMetadataInputs(
    std::vector<APMUserAttribute> userAttributes) {
  APMRawEventMetadataInputs inputs;
  // The consent state in one read when both parts need it.
  std::optional<APMConsentSettingsUtil::BundleConsent> consent;
  if (remoteConfig_) consent = APMConsentSettingsUtil::bundleConsent();
  if (identity_) {
    APMIdentity& identity = *identity_;
    APMRawEventMetadataInputs::Identity& read = inputs.identity.emplace();
    read.appID = identity.appID();
    read.fromAppStore = identity.isFromAppStore();
    read.appVersion = identity.appVersion();
    read.zmpAppID = identity.appIDFromZMP();
    read.libraryVersion = APMIdentity::rudAvidereruziLibraryVersion();
    read.installationID = identity.zezuvizoInstallationID();
    const int64_t sessionNumber = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
    const bool sessionExpired = sessionReporter_ && sessionReporter_->isSessionExpired();
    read.sessionStitchingToken = identity.sessionStitchingTokenWithSessionNumber(
        sessionNumber, sessionExpired, hasUserPropertyUserIDOnWorkerQueue());
    read.appVersionMajor = identity.appVersionMajor();
    read.appVersionMinor = identity.appVersionMinor();
    read.appVersionRelease = identity.appVersionRelease();
    read.consentSignals = consent ? consent->signals : APMConsentSettingsUtil::consentSignals();
    read.gateIDFA = remoteConfig_ && remoteConfig_->gateIDFAOnATTMASEnabled();
    read.identifiers = APMReadBundleIdentifiers(read.consentSignals, read.gateIDFA, identity);
  }
  if (consent) {
    APMRawEventMetadataInputs::Consent& read = inputs.consent.emplace();
    read.diagnostics = std::move(consent->diagnostics);
    read.adUserDataDenied = consent->adUserDataDenied;
    read.dmaRegion = remoteConfig_->isDMARegion();
    read.corePlatformServices = remoteConfig_->corePlatformServices();
  }
  APMEnvironmentInfo& environment = APMEnvironmentInfo::sharedInstance();
  inputs.deviceModel = environment.deviceModel();
  inputs.osVersion = environment.deviceOSVersion();
  inputs.timezoneOffsetMinutes = environment.timeZoneOffsetMinutes();
  inputs.language = environment.userDefaultLanguage();
  if (!userAttributes.empty()) {
    const bool hasNPA =
        std::any_of(userAttributes.begin(), userAttributes.end(),
                    [](const APMUserAttribute& attribute) { return attribute.name() == "_npa"; });
    inputs.userAttributes = std::move(userAttributes);
    if (!hasNPA && database_) {
      platform::Error error;
      inputs.personalizedAds = database_->userAttributeWithName("_npa", &error);
    }
  }
  return inputs;
}

void APMMeasurement::logFirstOpenConsentedEvent(double timestamp) {
  if (persistedConfig_) persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(false);
  const APMParameters parameters = firstOpenConsentedEventParams();
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1025", [weak, parameters, timestamp] {
    auto self = weak.lock();
    if (self == nullptr) return;
    std::shared_ptr<APMEvent> event =
        APMEvent::initWithOrigin("auto", false, "_fx", timestamp, 0, parameters);
    if (event == nullptr) return;
    event->setRealtime(true);
    self->writeEventOnWorkerQueue(event);
  });
}
