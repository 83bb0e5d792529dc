// Event sampling at bundling time: of an event name that the server configuration samples at rate
// N, about one event in N goes into a bundle, carrying "_sr" = N so that the server can scale the
// counts back; the first event of a name on a new day (in the analytics account's time zone) always
// goes, marked "_efs" = 1. The per-name state lives in the event counters, so it holds across
// bundles and launches.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/random/random.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/measurement.h"
#include "measurement/foundation/error_helpers.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/monitor.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/storage_errors.h"
#include "message_runtime/message_accessors.h"

namespace sampling_helpers {

// One instance serves the whole process. The mutex guards both the test roll and the generator, so
// setting a roll never races with a draw.
struct SamplingRandom {
  absl::Mutex mu;
  APMMeasurement::SamplingRoll roll ABSL_GUARDED_BY(mu);
  absl::BitGen generator ABSL_GUARDED_BY(mu);
};

SamplingRandom& samplingRandom() {
  // The object is never destroyed, so draws made late in shutdown still find it.
  static auto* random = new SamplingRandom;
  return *random;
}

// A uniform draw in [0, bound).
uint32_t uniformBelow(uint32_t bound) {
  // A test roll, when set, decides every draw. The bound must be at least 1, which sampling
  // guarantees by drawing only for rates above 1.
  SamplingRandom& random = samplingRandom();
  absl::MutexLock lock(&random.mu);
  if (random.roll) return random.roll(bound);
  return absl::Uniform<uint32_t>(random.generator, 0, bound);
}

// The day of `seconds` in the analytics account's time zone.
int32_t samplingDay(double seconds, int32_t offsetMinutes) {
  // The offset shifts the time into the account's zone before whole days are counted. Example:
  // 176400 s with an offset of -120 minutes gives (176400 - 7200) / 86400 = 1.958, so the day is
  // 1.
  const double day = std::trunc((seconds + 60.0 * offsetMinutes) / 86400.0);
  // This comparison fails only for NaN.
  if (!(day == day)) return 0;
  if (day >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (day <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(day);
}

// An event with no parameter array gives an empty vector.
std::vector<APMPBEventParam> paramsOf(const APMPBEvent& event) {
  return APMPBMessageGetArray<APMPBEventParam>(event, APMPBEvent::kParams)
      .value_or(std::vector<APMPBEventParam>());
}

// Returns the first match. The pointer points into `params`, so it is valid only while that vector
// lives.
const APMPBEventParam* findParam(const std::vector<APMPBEventParam>& params,
                                 std::string_view name) {
  for (const APMPBEventParam& param : params) {
    if (APMPBMessageGetString(param, APMPBEventParam::kName) == name) return &param;
  }
  return nullptr;
}

// Adds the integer parameter unless the event has one of that name already.
void addIntParam(APMPBEvent& event, std::string_view name, int64_t value, int64_t failureCode,
                 std::string_view failureMessage) {
  // The whole parameter array is read, extended and written back. An existing parameter of that
  // name is kept with its value.
  std::vector<APMPBEventParam> params = paramsOf(event);
  if (findParam(params, name) != nullptr) return;
  APMPBEventParam param;
  // If the message cannot be built, the failure is logged and the event is left without the
  // parameter.
  if (param.messageInfo() == nullptr) {
    APMLog(2, failureCode, failureMessage);
    return;
  }
  APMPBMessageSetString(param, APMPBEventParam::kName, name);
  APMPBMessageSetInt64(param, APMPBEventParam::kIntValue, value);
  params.push_back(std::move(param));
  APMPBMessageSetArray(event, APMPBEvent::kParams, params);
}

}  // namespace sampling_helpers

// An empty roll puts draws back on the generator.
void APMMeasurement::setSamplingRollForTesting(SamplingRoll roll) {
  sampling_helpers::SamplingRandom& random = sampling_helpers::samplingRandom();
  absl::MutexLock lock(&random.mu);
  random.roll = std::move(roll);
}

// A rate of 1 or less always keeps the event. Otherwise the event is kept when the draw is 0; at
// rate 10 that is one draw in ten.
bool APMMeasurement::isEventBundledAfterRoll(int32_t samplingRate) {
  if (samplingRate <= 1) return true;
  return sampling_helpers::uniformBelow(static_cast<uint32_t>(samplingRate)) == 0;
}

// A rate of 1 or less is logged as invalid, and the event is then bundled as if it were not
// sampled.
bool APMMeasurement::canEventBeSampled(const APMPBEvent& event) const {
  if (remoteConfig_ == nullptr || !remoteConfig_->isEventSamplingEnabled()) return false;
  const std::string name = APMPBMessageGetString(event, APMPBEvent::kName).value_or("");
  if (!remoteConfig_->eventHasSamplingRate(name)) return false;
  if (remoteConfig_->samplingRateForEvent(name) <= 1) {
    APMLog(5, 23154, "Invalid sampling rate provided");
    return false;
  }
  return true;
}

// All aggregates are loaded into a cache keyed by name. Events are then walked in order, updating
// that cache as they go. Because of this, two events of one name in the same call share state: if
// the first is exempted on a new day, it sets the cached day, and the second on that day is
// dropped when its roll fails. On any storage failure the result is nullopt and `error` is set.
std::optional<std::vector<APMPBEvent>> APMMeasurement::sampleEvents(
    const std::vector<APMPBEvent>& events, platform::Error* error) {
  if (database_ == nullptr || remoteConfig_ == nullptr) {
    APMSetError(error, 2, "Sampling needs the database and the remote configuration");
    return std::nullopt;
  }
  platform::Error queryError;
  std::optional<std::vector<std::shared_ptr<APMEventAggregates>>> all =
      database_->allEventAggregates(&queryError);
  if (!all) {
    APMLog(1, 23157, "Unable to query all event aggregates for cache. error",
           queryError.description());
    APMStorageSetError(error, queryError);
    return std::nullopt;
  }
  std::map<std::string, std::shared_ptr<APMEventAggregates>, std::less<>> cache;
  for (std::shared_ptr<APMEventAggregates>& aggregates : *all) {
    // Null entries are skipped. For a repeated name, emplace keeps the first entry.
    if (aggregates) cache.emplace(aggregates->name(), std::move(aggregates));
  }

  const int32_t offsetMinutes = remoteConfig_->analyticsAccountTimeZoneOffsetMinutes();
  std::vector<APMPBEvent> kept;
  kept.reserve(events.size());
  for (const APMPBEvent& original : events) {
    const std::string name = APMPBMessageGetString(original, APMPBEvent::kName).value_or("");
    // An event with no name is dropped. It never reaches the sampling state.
    if (name.empty()) {
      APMLog(2, 23155, "Dropping event at sampling. Event has no name");
      continue;
    }
    auto found = cache.find(name);
    APMEventAggregates* aggregates = found == cache.end() ? nullptr : found->second.get();
    const double seconds = APMPBMessageGetInt64(original, APMPBEvent::kTimestampMillis) / 1000.0;
    const int32_t day = sampling_helpers::samplingDay(seconds, offsetMinutes);

    // Events that are not sampled are always kept, and they still record their time and day in the
    // cache.
    if (!canEventBeSampled(original)) {
      if (aggregates) {
        aggregates->setLastBundledTimestamp(seconds);
        aggregates->setLastBundledDay(day);
      }
      kept.push_back(original);
      continue;
    }

    const int32_t rate = remoteConfig_->samplingRateForEvent(name);
    // An event kept by the roll carries "_sr" and clears the remembered sampled complex event ID.
    if (isEventBundledAfterRoll(rate)) {
      APMPBEvent event = original;
      if (aggregates) {
        aggregates->setLastSamplingRate(rate);
        aggregates->setLastSampledComplexEventID(std::nullopt);
        aggregates->setLastBundledTimestamp(seconds);
        aggregates->setLastBundledDay(day);
      }
      sampling_helpers::addIntParam(event, "_sr", rate, 23153,
                                    "Failed to create sampling rate parameter");
      kept.push_back(std::move(event));
      continue;
    }

    int32_t lastDay = aggregates ? aggregates->lastBundledDay() : 0;
    // A stored day of 0 counts as unknown. The event's previous timestamp then supplies the day to
    // compare.
    if (lastDay == 0) {
      lastDay = sampling_helpers::samplingDay(
          APMPBMessageGetInt64(original, APMPBEvent::kPreviousTimestampMillis) / 1000.0,
          offsetMinutes);
    }
    if (aggregates) aggregates->setLastSamplingRate(rate);
    if (lastDay != day) {
      // The first event of the name on this day goes, exempt from sampling.
      APMPBEvent event = original;
      if (aggregates) {
        aggregates->setLastBundledTimestamp(seconds);
        aggregates->setLastBundledDay(day);
        aggregates->setLastExemptFromSampling(true);
      }
      sampling_helpers::addIntParam(event, "_sr", rate, 23153,
                                    "Failed to create sampling rate parameter");
      sampling_helpers::addIntParam(event, "_efs", 1, 23158,
                                    "Failed to create exempt from sampling parameter");
      kept.push_back(std::move(event));
      continue;
    }
    // A dropped event is not added to the kept list. Only its "_eid", if it has one, is
    // remembered.
    if (aggregates) {
      const std::vector<APMPBEventParam> params = sampling_helpers::paramsOf(original);
      if (const APMPBEventParam* eid = sampling_helpers::findParam(params, "_eid")) {
        aggregates->setLastSampledComplexEventID(
            APMPBMessageGetInt64(*eid, APMPBEventParam::kIntValue));
      }
    }
  }

  // Only the sampling state goes back; the counts were stored by bundling before sampling ran.
  for (const auto& [name, cached] : cache) {
    platform::Error readError;
    std::shared_ptr<APMEventAggregates> fresh =
        database_->eventAggregatesWithName(name, &readError);
    if (fresh == nullptr) {
      // A missing row with no error set is skipped.
      if (!APMStorageErrorIsSet(readError)) continue;
      APMLog(1, 23151, "Unable to query event aggregates to update database. Name, error", name,
             readError.description());
      APMStorageSetError(error, readError);
      return std::nullopt;
    }
    // A zero timestamp in the cache leaves the stored one as it is. The other sampling fields are
    // copied as they are.
    if (cached->lastBundledTimestamp() != 0) {
      fresh->setLastBundledTimestamp(cached->lastBundledTimestamp());
    }
    fresh->setLastSamplingRate(cached->lastSamplingRate());
    fresh->setLastSampledComplexEventID(cached->lastSampledComplexEventID());
    fresh->setLastExemptFromSampling(cached->lastExemptFromSampling());
    fresh->setLastBundledDay(cached->lastBundledDay());
    platform::Error writeError;
    // The first failed write ends the call. Names already written stay written, and no kept list
    // is returned.
    if (!database_->updateEventAggregates(*fresh, &writeError)) {
      APMLog(1, 23152,
             "Failed to update event aggregates after removing removing events due to sampling. "
             "Error",
             writeError.description());
      APMStorageSetError(error, writeError);
      return std::nullopt;
    }
  }
  return kept;
}
