// Default event parameters: kept validated and limited in the persisted configuration, merged into
// every event the app logs, and written into events already stored in this run when they are set
// before the app's first event ("backfill"). The same backfill writes the session identifier and
// number into the events stored before a session began. Also the two parameters that the
// first-open consented events carry from the keychain and the stored user properties.
#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/numbers.h"
#include "measurement/core/measurement.h"
#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/raw_event_data.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/storage_errors.h"
#include "message_runtime/message_accessors.h"

namespace {

// Error codes sent as internal error events: too many default parameters, and an array given as a
// default parameter.
constexpr int64_t kErrorCodeTooManyDefaultParameters = 26;
constexpr int64_t kErrorCodeArrayDefaultParameter = 27;
// How far before its identifier (its start second) a session reaches back into stored events.
constexpr double kSessionBackfillWindowSeconds = 15;

bool isArrayObject(const APMObject& object) {
  if (const auto* value = std::get_if<APMValue>(&object)) return value->isArray();
  // Any object that is not an APMValue holds a platform::Value.
  return std::get<platform::Value>(object).isArray();
}

bool isNullObject(const APMObject& object) {
  const auto* value = std::get_if<platform::Value>(&object);
  return value != nullptr && value->isNull();
}

// Null, a number (booleans are numbers to callers) or a string.
bool isScalarOrNull(const APMObject& object) {
  if (const auto* value = std::get_if<APMValue>(&object)) {
    return value->isDouble() || value->isInt64() || value->isString();
  }
  const platform::Value& value = std::get<platform::Value>(object);
  // A platform value passes if it is null or readable as a boolean, integer, double or string.
  // Arrays and dictionaries fail.
  return value.isNull() || value.asBool() || value.asInt() || value.asDouble() || value.asString();
}

// The object as the persisted dictionary keeps it.
platform::Value plainValue(const APMObject& object) {
  if (const auto* value = std::get_if<APMValue>(&object)) return value->toValue();
  return std::get<platform::Value>(object);
}

std::string describe(const platform::Value::Dictionary& dictionary) {
  return platform::Value(dictionary).description();
}

// A number's whole value; nullopt for other kinds and for doubles outside the 64-bit range.
std::optional<int64_t> integerValue(const APMValue& value) {
  if (value.isInt64()) return value.int64Value();
  if (value.isDouble()) {
    const double d = value.doubleValue();
    // 9223372036854775808.0 is 2^63. Checking it together with NaN and infinity keeps the cast to
    // int64_t defined. For example, 1.7e9 becomes 1700000000, and 2.5 is truncated to 2.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  if (const std::string* text = value.stringValue()) {
    int64_t parsed = 0;
    // A string counts only if it is a whole decimal integer. For example, "12x" gives nullopt.
    if (absl::SimpleAtoi(*text, &parsed)) return parsed;
  }
  return std::nullopt;
}

}  // namespace

void APMMeasurement::logEvent(const std::shared_ptr<APMEvent>& event) {
  // A null event is logged and dropped. Any other event is handled later on the worker queue.
  if (event == nullptr) {
    APMLog(4, 23048, "Attempted to log nil event");
    return;
  }
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2642", [weak, event] {
    if (auto self = weak.lock()) self->handleEventOnWorkerQueue(event);
  });
}

void APMMeasurement::setDefaultEventParameters(std::optional<APMObjectParameters> parameters) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "APMMeasurement:2650", [weak, parameters = std::move(parameters)] {
        auto self = weak.lock();
        if (self == nullptr) return;
        // Whether to backfill is decided inside the worker block, when it runs, not when the
        // setter is called.
        const bool backfill = self->shouldBackfillEvents();
        self->handleSetDefaultEventParametersOnWorkerQueue(parameters, backfill);
      });
}

void APMMeasurement::handleSetDefaultEventParametersOnWorkerQueue(
    const std::optional<APMObjectParameters>& parameters, bool backfillEvents) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "handleSetDefaultEventParametersOnWorkerQueue:");
  platform::Value::Dictionary defaults;
  // Passing nullopt starts from an empty dictionary. The loop below is then skipped, so every
  // stored default is cleared.
  if (parameters.has_value() && persistedConfig_ != nullptr) {
    defaults = persistedConfig_->defaultEventParameters().value_or(platform::Value::Dictionary{});
  }
  if (parameters.has_value()) {
    // Keys are always strings here, so the design's check of the key's kind has nothing to catch.
    for (const auto& [name, object] : *parameters) {
      // Values that are not scalars are skipped. Arrays also raise internal error 27.
      if (!isScalarOrNull(object)) {
        if (isArrayObject(object)) APMLogInternalErrorEvent(kErrorCodeArrayDefaultParameter);
        APMLog(4, 23213, "Invalid key in default event parameters. Parameter ignored.");
        continue;
      }
      int64_t failureCode = 0;
      if (!APMDataTypeValidator::isValidPublicEventParameterName(name, &failureCode)) {
        APMLog(4, 23214, "Invalid default event parameter name. Name", name);
        continue;
      }
      // A null value removes that default and keeps the others.
      if (isNullObject(object)) {
        defaults.erase(name);
        continue;
      }
      std::optional<APMValue> value = APMValue::valueFromObject(object);
      if (!value) continue;
      const APMObject asObject{*value};
      // The check is made on the converted value, but what is stored is the original object's
      // plain value.
      if (APMDataTypeValidator::isValidPublicEventParameterValue(&asObject, &failureCode)) {
        defaults[name] = plainValue(object);
      }
    }
  }

  const int64_t maxParameters = APMMeasurement::remoteConfig()->maxPublicEventParams();
  // When over the remote limit, APMTrimPublicParameters chooses the names to keep. Every entry not
  // kept is erased, including entries whose value fails to convert.
  if (static_cast<int64_t>(defaults.size()) > maxParameters) {
    APMParameters kept;
    for (const auto& [name, value] : defaults) {
      if (auto converted = APMValue::valueFromObject(value)) kept.emplace(name, *converted);
    }
    APMTrimPublicParameters(kept, maxParameters);
    for (auto it = defaults.begin(); it != defaults.end();) {
      // erase returns the iterator after the removed entry, so the walk neither skips nor repeats
      // an entry.
      it = kept.count(it->first) > 0 ? std::next(it) : defaults.erase(it);
    }
    APMLogInternalErrorEvent(kErrorCodeTooManyDefaultParameters);
    APMLog(4, 23215,
           "Too many default event parameters set. Discarding beyond event parameter limit");
  }

  if (backfillEvents) {
    APMObjectParameters objects;
    for (const auto& [name, value] : defaults) objects.emplace(name, value);
    const double since = initTimestamp_;
    // The backfill writes the complete default set, not just the changed names. It covers only
    // events stored at or after this object's init time, marked as public.
    backfillEventsWithParameters(objects, true, [since](const APMRawEventData& rawEvent) {
      return rawEvent.rawEvent()->timestamp() >= since;
    });
    APMLog(7, 23272, "Updating default event parameters with backfill. Parameters",
           describe(defaults));
  } else {
    APMLog(7, 23216, "Updating default event parameters. Parameters", describe(defaults));
  }
  // The defaults are persisted after the backfill.
  if (persistedConfig_ != nullptr) persistedConfig_->setDefaultEventParameters(defaults);
}

bool APMMeasurement::shouldBackfillEvents() {
  if (database_ == nullptr) return false;
  platform::Error error;
  std::optional<std::vector<APMRawEventData>> stored = database_->allRawEventsWithError(&error);
  // A failed fetch or an empty store means there is nothing to backfill.
  if (!stored || stored->empty()) return false;
  for (const APMRawEventData& rawEvent : *stored) {
    const APMEvent& event = *rawEvent.rawEvent();
    // Any event since init whose origin begins with "app" stops the backfill. For example, one
    // "app" event at init+5 s means the defaults apply only to later events.
    if (event.timestamp() >= initTimestamp_ && event.origin().rfind("app", 0) == 0) return false;
  }
  return true;
}

void APMMeasurement::backfillEventsWithParameters(const APMObjectParameters& parameters,
                                                  bool isPublic,
                                                  const RawEventFilter& eventFilter) {
  // An empty parameter set, or no database, is a no-op.
  if (parameters.empty() || database_ == nullptr) return;
  platform::Error error;
  std::optional<std::vector<APMRawEventData>> stored = database_->allRawEventsWithError(&error);
  if (!stored) {
    APMLog(1, 23270, "Unable to backfill events with default event parameters. Fetch failed. Error",
           error);
    return;
  }
  int64_t failed = 0;
  platform::Error lastError;
  for (const APMRawEventData& rawEvent : *stored) {
    // A null filter accepts every stored event.
    if (eventFilter && !eventFilter(rawEvent)) continue;
    rawEvent.rawEvent()->applyParameters(parameters, isPublic);
    platform::Error updateError;
    // A failed update is counted and the loop goes on. Only the last error is kept for the log.
    if (!database_->updateRawEvent(rawEvent, &updateError)) {
      ++failed;
      lastError = updateError;
    }
  }
  if (failed > 0) {
    APMLog(1, 23271,
           "Unable to backfill some events with default event parameters. Update failed. Count, "
           "last error",
           failed, lastError);
  }
}

void APMMeasurement::backfillSessionID(const APMValue& sessionID, const APMValue& sessionNumber) {
  APMObjectParameters parameters;
  // The session pair is applied as non-public parameters.
  parameters.emplace("_sid", sessionID);
  parameters.emplace("_sno", sessionNumber);
  const double start = backfillStartTimestampForSessionID(sessionID);
  // The cache is shared by all filter calls of this backfill. The metadata of each fingerprint is
  // then queried only once.
  auto cache = std::make_shared<std::map<int64_t, bool>>();
  // The stored events take the session in the worker's batch, which the session's first event
  // joins right after: one commit for both. Each event's update stays as it would alone.
  writeInBatchOnWorkerQueue([&] {
    backfillEventsWithParameters(
        parameters, false, [this, sessionID, start, cache](const APMRawEventData& rawEvent) {
          return shouldBackfillSessionID(sessionID, start, cache.get(), rawEvent);
        });
    return true;
  });
}

double APMMeasurement::backfillStartTimestampForSessionID(const APMValue& sessionID) {
  // The session ID is read as whole seconds, minus the window. For example, 1700000000 gives
  // 1699999985. A non-numeric ID gives -15.
  const double start =
      static_cast<double>(integerValue(sessionID).value_or(0)) - kSessionBackfillWindowSeconds;
  if (database_ == nullptr) return start;
  platform::Error error;
  std::optional<std::vector<APMRawEventData>> stored = database_->allRawEventsWithError(&error);
  if (!stored) return start;
  for (const APMRawEventData& rawEvent : *stored) {
    // The first stored event named "_f", in fetch order, replaces the window. Its timestamp
    // becomes the start.
    if (rawEvent.rawEvent()->name() == "_f") return rawEvent.rawEvent()->timestamp();
  }
  return start;
}

bool APMMeasurement::shouldBackfillSessionID(
    const APMValue& /*sessionID*/, double startTimestamp,
    std::map<int64_t, bool>* fingerprintToSessionIDExistence, const APMRawEventData& onEvent) {
  // Events before the start are never backfilled.
  if (onEvent.rawEvent()->timestamp() < startTimestamp) return false;
  const int64_t fingerprint = onEvent.metadataFingerprint();
  auto cached = fingerprintToSessionIDExistence->find(fingerprint);
  if (cached != fingerprintToSessionIDExistence->end()) return !cached->second;
  platform::Error error;
  std::optional<APMPBMeasurementBundle> metadata =
      database_->queryRawEventsMetadataWithFingerprint(fingerprint, &error);
  // A fetch error returns false without caching, so another event with that fingerprint queries
  // again. No metadata and no error counts as having no "_sid".
  if (!metadata && APMStorageErrorIsSet(error)) {
    APMLog(1, 23273, "Unable to backfill session ID. Fetch metadata failed. Error", error);
    return false;
  }
  bool hasSessionID = false;
  if (metadata) {
    auto attributes = APMPBMessageGetArray<APMPBUserAttribute>(
        *metadata, APMPBMeasurementBundle::kUserAttributes);
    for (const APMPBUserAttribute& attribute :
         attributes.value_or(std::vector<APMPBUserAttribute>{})) {
      if (APMPBMessageGetString(attribute, APMPBUserAttribute::kName) == "_sid") {
        hasSessionID = true;
        break;
      }
    }
  }
  (*fingerprintToSessionIDExistence)[fingerprint] = hasSessionID;
  return !hasSessionID;
}

std::optional<APMObjectParameters> APMMeasurement::mergedWithDefaultEventParameters(
    const APMObjectParameters& parameters) {
  std::optional<platform::Value::Dictionary> defaults =
      persistedConfig_ ? persistedConfig_->defaultEventParameters() : std::nullopt;
  // nullopt, not the input, is returned when no defaults are stored.
  if (!defaults || defaults->empty()) return std::nullopt;
  APMObjectParameters merged;
  for (const auto& [name, value] : *defaults) merged.emplace(name, value);
  // Event parameters replace defaults of the same name. For example, a default {a:1,b:2} with an
  // event {b:3} gives {a:1,b:3}.
  for (const auto& [name, value] : parameters) merged.insert_or_assign(name, value);
  return merged;
}

APMParameters APMMeasurement::firstOpenConsentedEventParams() {
  int64_t count = 0;
  if (std::optional<std::string> text = previousFirstOpenCount()) {
    // A stored count that does not parse counts as 0.
    if (!absl::SimpleAtoi(*text, &count)) count = 0;
  }
  // The parameter is one less than the stored count, never below 0. For example, "3" gives 2, and
  // "0" or "1" gives 0.
  const int64_t previous = count > 0 ? count - 1 : 0;
  int64_t unwanted = 0;
  if (database_ != nullptr) {
    platform::Error error;
    std::optional<APMUserAttribute> fi = database_->userAttributeWithName("_fi", &error);
    if (fi) {
      const APMValue& value = fi->value();
      const double number =
          value.isDouble() ? value.doubleValue() : static_cast<double>(value.int64Value());
      // "_uwa" is 1 only when the "_fi" attribute is numeric and below 1. Strings or a missing
      // attribute leave 0.
      if ((value.isDouble() || value.isInt64()) && number < 1) unwanted = 1;
    }
  }
  APMParameters parameters;
  parameters.emplace("_pfo", APMValue(previous));
  parameters.emplace("_uwa", APMValue(unwanted));
  return parameters;
}

APMParameters APMMeasurement::paramsWithAddedFirstOpenConsentedEventParams(
    const APMParameters& parameters) {
  APMParameters merged = firstOpenConsentedEventParams();
  // The caller's own "_pfo" or "_uwa" override the computed ones.
  for (const auto& [name, value] : parameters) merged.insert_or_assign(name, value);
  return merged;
}
