// Bundling: before each upload the controller turns the oldest stored raw events into one upload
// bundle. A group is the run of consecutive raw-event rows that share one metadata fingerprint and
// one clock hour, within the per-bundle count and size limits; its bundle is the stored metadata
// message filled with the group's event messages, the user properties, engagement, audience
// results, bundle indexes and times. Counting against the day's conversion and real-time limits,
// the event counters, audience evaluation and sampling happen here, not when the event is logged.
// The bundle goes into the upload queue (stored gzip-compressed) and the group's raw events are
// deleted, all in one transaction: any failure leaves everything as it was for the next attempt.
//
// Rows that can never be bundled (a raw event or a metadata row that no longer decodes, metadata
// that is gone) are deleted with a "Data loss" line instead of failing the pass: left in place they
// would be the oldest rows again at every later pass and stop all bundling for good.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "measurement/core/bundle_fields.h"
#include "measurement/core/measurement.h"
#include "measurement/data/audience.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/error_helpers.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/event_wire.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/names.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/daily_counts.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/raw_event_data.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/storage_errors.h"
#include "message_runtime/array_lookup.h"
#include "message_runtime/message_accessors.h"
#include "message_runtime/message_runtime.h"
#include "message_runtime/wire_reader.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/value.h"

namespace bundling_helpers {

using platform::Value;

double nowSeconds() { return platform::dispatch::runtimeClock()->nowSeconds(); }

bool wantsLog(int64_t level) { return APMMonitor::shared()->wantsMessage(level); }

// The clock hour of a raw event: its whole seconds as a 32-bit number, divided by 3600.
int32_t hourNumber(double timestampSeconds) {
  const double seconds = std::floor(timestampSeconds);
  int32_t whole = 0;
  if (seconds >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    whole = std::numeric_limits<int32_t>::max();
  } else if (seconds <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    whole = std::numeric_limits<int32_t>::min();
  } else if (seconds == seconds) {
    whole = static_cast<int32_t>(seconds);
  }
  return whole / 3600;
}

// A yes-or-no answer about an event name, asked once per name and kept.
class NameAnswers {
 public:
  explicit NameAnswers(std::function<bool(std::string_view)> ask) : ask_(std::move(ask)) {}
  bool operator()(std::string_view name) {
    auto it = answers_.find(name);
    if (it == answers_.end()) it = answers_.emplace(std::string(name), ask_(name)).first;
    return it->second;
  }

 private:
  std::function<bool(std::string_view)> ask_;
  std::map<std::string, bool, std::less<>> answers_;
};

const Value* rowColumn(const APMDatabase::Row& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

// Events subject to the day's real-time limit, and "_dcu" events with their own limit.
bool isSubjectToRealtimeLimit(const APMEvent& event) {
  if (APMMonitor::shared()->isDebugModeEnabled()) return false;
  const std::string& name = event.name();
  return name != "_iap" && name != "_f" && name != "_dcu" && name != "_fx";
}

// The purchases that get a customer type (whose counters it reads).
bool isCustomerTypePurchase(std::string_view name) {
  return name == "_iap" || name == "purchase" || name == "in_app_purchase" ||
         name == "ecommerce_purchase";
}

bool isDCUEvent(const APMEvent& event) {
  return !APMMonitor::shared()->isDebugModeEnabled() && event.name() == "_dcu";
}

std::optional<int64_t> integerParameter(const APMEvent& event, std::string_view name) {
  std::optional<APMParameterView> value = event.parameter(name);
  if (!value) return std::nullopt;
  if (value->isInt64()) return value->integer;
  if (value->isDouble()) return APMSaturatingInt64FromDouble(value->real);
  return std::nullopt;
}

std::vector<APMPBUserAttribute> userAttributesOf(const APMPBMeasurementBundle& bundle) {
  return APMPBMessageGetArray<APMPBUserAttribute>(bundle, APMPBMeasurementBundle::kUserAttributes)
      .value_or(std::vector<APMPBUserAttribute>());
}

// The event message that goes into the bundle: a first open's "_elt" travels in its own field.
APMPBEvent bundledEventMessage(const APMEvent& event) {
  APMPBEvent message = event.protoEvent();
  if (event.name() != "_f") return message;
  std::optional<int64_t> elt = integerParameter(event, "_elt");
  if (!elt) return message;
  std::vector<APMPBEventParam> params =
      APMPBMessageGetArray<APMPBEventParam>(message, APMPBEvent::kParams)
          .value_or(std::vector<APMPBEventParam>());
  params.erase(std::remove_if(params.begin(), params.end(),
                              [](const APMPBEventParam& param) {
                                return APMPBMessageGetString(param, APMPBEventParam::kName) ==
                                       "_elt";
                              }),
               params.end());
  APMPBMessageSetArray(message, APMPBEvent::kParams, params);
  APMPBMessageSetInt64(message, APMPBEvent::kEltMillis, *elt);
  return message;
}

// How a bundled event is written straight into the bundle's bytes: one entry of the bundle's
// repeated event field, the bytes exactly those of bundledEventMessage(event) encoded.
APMEventWireWriter::Options bundledEventOptions(const APMEvent& event) {
  APMEventWireWriter::Options options;
  options.entryField = 2;
  if (event.name() == "_f") options.eltMillis = integerParameter(event, "_elt");
  return options;
}

// Appends an encoded event message as one entry of the bundle's repeated event field.
void appendBundledEventBytes(std::string_view event, std::string* out) {
  APMPBAppendLengthDelimitedEntry(2, event, out);
}

}  // namespace bundling_helpers

// --- The pass ---

bool APMMeasurement::bundleRawEvents(platform::Duration evaluationUntil, bool* rawEventsLeft) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
  if (rawEventsLeft) *rawEventsLeft = true;
  if (database_ == nullptr || remoteConfig_ == nullptr) return false;
  bool done = false;
  // The bundle took the last raw event, as the pass's own transaction sees the table.
  bool tookTheLast = false;
  // Rows of the group that no longer decode; they are deleted with the group.
  std::vector<int64_t> undecodable;
  // Every event of the group was rejected and the group deleted: no bundle, but the rows are gone.
  bool allRejected = false;
  // The last row this pass takes: the group's last, or the one before the first event it left raw.
  int64_t takenRowID = 0;
  // What the pass changes outside the database waits here until the transaction commits.
  bundleAfterCommit_.emplace();
  // Nothing the pass writes (the bundle, the engagement and "_npa" properties it brings up to
  // date) is lost when it fails: its raw events stay, and the next pass does it again.
  std::optional<APMDatabase::Pass> pass;
  pass.emplace(*database_);
  const bool committed = database_->performTransaction([&]() -> bool {
    // The block runs once; what the pass changes after its commit is gathered here from nothing.
    bundleAfterCommit_->clear();
    platform::Error error;
    std::optional<int64_t> fingerprint = database_->nextMetadataFingerprintToProcess(&error);
    if (!fingerprint) {
      if (!APMStorageErrorIsSet(error)) {
        // Nothing stored: no session start waits either (the rows may have gone another way).
        afterBundleCommit([this] { startedSessionRows_.clear(); });
        return true;
      }
      APMLog(1, 23095, "Unable to fetch next event metadata. Error", error);
      return false;
    }

    int64_t lastRowID = 0;
    std::optional<std::vector<APMRawEventData>> rawEvents =
        rawEventsWithMetadataFingerprint(*fingerprint, &undecodable, &lastRowID);
    if (!rawEvents) {
      if (undecodable.empty()) return false;
      // Not one row of the group decodes: they go, or they would block every later pass.
      done = deleteRawEventGroup(lastRowID, *fingerprint);
      return done;
    }
    if (rawEvents->empty()) return true;
    takenRowID = lastRowID;

    error = platform::Error();
    std::optional<APMPBMeasurementBundle> metadata =
        database_->queryRawEventsMetadataWithFingerprint(*fingerprint, &error);
    if (!metadata) {
      if (APMStorageErrorIsSet(error) && !isRawEventMetadataUndecodable(*fingerprint)) {
        APMLog(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
               *fingerprint, error);
        return false;
      }
      // Metadata that is gone or no longer decodes can never make a bundle of these events.
      APMLog(1, 23110,
             "Data loss. Event metadata is missing or cannot be decoded. Deleting its raw events. "
             "Metadata fingerprint, last RowID",
             *fingerprint, lastRowID);
      if (!deleteRawEventGroup(lastRowID, *fingerprint)) return false;
      error = platform::Error();
      if (!database_->deleteRawEventMetadataWithMetadataFingerprint(*fingerprint, &error)) {
        APMLog(1, 23121, "Unable to delete raw event metadata. Metadata, error", *fingerprint,
               error);
        return false;
      }
      done = true;
      return true;
    }
    APMPBMeasurementBundle& bundle = *metadata;

    std::vector<int64_t> rejected;
    const std::vector<APMRawEventData> accepted = acceptedRawEvents(*rawEvents, &rejected);
    auto logRejected = [&](int64_t upToRowID) {
      for (const APMRawEventData& raw : *rawEvents) {
        if (raw.rowID() > upToRowID) break;
        if (std::binary_search(rejected.begin(), rejected.end(), raw.rowID())) {
          APMLog(4, 23099, "Rejected event. Event name",
                 APMEventNameForDisplay(raw.rawEvent()->name()));
        }
      }
    };
    if (accepted.empty()) {
      logRejected(lastRowID);
      if (!deleteRawEventGroup(lastRowID, *fingerprint)) return false;
      APMLog(4, 23100, "Rejected all events.");
      allRejected = true;
      return true;
    }

    // A session start in the group begins the session before any of its events is counted, unless
    // the pass that cut an earlier bundle short of it has begun it already.
    auto alreadyStarted = [this](const APMRawEventData& raw) {
      return std::find(startedSessionRows_.begin(), startedSessionRows_.end(),
                       std::make_pair(raw.rowID(), raw.rawEvent()->timestamp())) !=
             startedSessionRows_.end();
    };
    const bool sessionStart =
        std::any_of(rawEvents->begin(), rawEvents->end(), [&](const APMRawEventData& raw) {
          return raw.rawEvent()->name() == "_s" && !alreadyStarted(raw);
        });
    const bool analyticsDenied = APMConsentSettingsUtil::isAnalyticsStorageDenied();
    const bool sessionStarted = !sessionStart || startSessionForBundle(bundle);
    handleAnalyticsStorageConsentTransitions(bundle);
    // Their failures are tolerated, but one that made SQLite roll back by itself leaves no
    // transaction: every later statement would commit on its own.
    if (!database_->isInTransaction()) return false;
    APMAudienceEvaluationPass cache;
    // With no event filter stored, evaluating an event would look up its name's filters (a read
    // for each name the configuration's version has not met) and change nothing.
    const bool evaluateEvents =
        !analyticsDenied && audience_ != nullptr && audience_->mayHaveStoredEventFilters();
    std::optional<std::vector<std::shared_ptr<APMEvent>>> counted =
        eventsAfterUpdatingEventAggregates(accepted, cache, evaluateEvents, evaluationUntil);
    if (!counted) return false;
    // The bundle holds the events taken and the rows before the first one left raw; everything
    // below counts those alone.
    if (counted->size() < accepted.size()) {
      takenRowID = accepted[counted->size()].rowID() - 1;
      undecodable.erase(std::remove_if(undecodable.begin(), undecodable.end(),
                                       [&](int64_t id) { return id > takenRowID; }),
                        undecodable.end());
      // Session starts left raw belong to the session this pass has begun.
      if (sessionStart) {
        std::vector<std::pair<int64_t, double>> left;
        for (const APMRawEventData& raw : *rawEvents) {
          if (raw.rowID() > takenRowID && raw.rawEvent()->name() == "_s") {
            left.emplace_back(raw.rowID(), raw.rawEvent()->timestamp());
          }
        }
        afterBundleCommit([this, left = std::move(left)] {
          startedSessionRows_.insert(startedSessionRows_.end(), left.begin(), left.end());
        });
      }
    }
    std::vector<APMRawEventData> taken;
    std::vector<std::pair<int64_t, double>> takenSessionStarts;
    for (const APMRawEventData& raw : *rawEvents) {
      if (raw.rowID() > takenRowID) break;
      taken.push_back(raw);
      if (alreadyStarted(raw))
        takenSessionStarts.emplace_back(raw.rowID(), raw.rawEvent()->timestamp());
    }
    if (!takenSessionStarts.empty()) {
      afterBundleCommit([this, done = std::move(takenSessionStarts)] {
        std::erase_if(startedSessionRows_, [&](const std::pair<int64_t, double>& row) {
          return std::find(done.begin(), done.end(), row) != done.end();
        });
      });
    }
    logRejected(takenRowID);
    if (!applyDailyLimits(*counted)) return false;
    if (sessionStarted) engagementFromRawEvents(taken, sessionStart, bundle);
    if (!database_->isInTransaction()) return false;

    // Without sampling the event messages are only ever encoded: they are written straight into
    // the bundle's bytes (`encodedEvents`), and only an event of another shape is built as a
    // message. Sampling works on the messages.
    const bool sampling =
        remoteConfig_->isEventSamplingEnabled() && !APMMonitor::shared()->isDebugModeEnabled();
    std::vector<APMPBEvent> messages;
    std::string encodedEvents;
    APMEventWireWriter writer;
    size_t eventCount = 0;
    if (sampling) {
      messages.reserve(counted->size());
    } else {
      // Room for a typical bundle up front, so that the buffer seldom grows while the events are
      // written; sizing every event exactly beforehand would cost a second look at each of them.
      // The rest of the bundle (metadata, user properties, audience results) is written into the
      // same buffer when it is stored.
      encodedEvents.reserve(counted->size() * 160 + 8192);
    }
    bool psmFirstOpen = false;
    bool realtime = false;
    for (const std::shared_ptr<APMEvent>& event : *counted) {
      if (sampling) {
        messages.push_back(bundling_helpers::bundledEventMessage(*event));
      } else if (!writer.append(*event, bundling_helpers::bundledEventOptions(*event),
                                &encodedEvents)) {
        std::optional<std::string> bytes =
            bundling_helpers::bundledEventMessage(*event).protoBuffer();
        if (!bytes) {
          // As when the whole bundle fails to encode.
          platform::Error encodeError;
          APMSetError(&encodeError, 1, "Failed to insert nil bundle");
          APMLog(1, 23115, "Unable to insert bundle. Error", encodeError);
          return false;
        }
        bundling_helpers::appendBundledEventBytes(*bytes, &encodedEvents);
      }
      ++eventCount;
      if (event->name() == "_fx") {
        std::optional<APMParameterView> source = event->parameter("_fxs");
        if (source && source->isString() && source->text.starts_with("psm")) {
          psmFirstOpen = true;
        }
      }
      realtime = realtime || event->isRealtime();
    }

    if (sampling) {
      platform::Error samplingError;
      std::optional<std::vector<APMPBEvent>> sampled = sampleEvents(messages, &samplingError);
      if (!sampled) return false;
      messages = std::move(*sampled);
      eventCount = messages.size();
      if (messages.empty()) {
        APMLog(5, 23159, "No events left after sampling. Dropping bundle");
        // The events were evaluated all the same: their audience results are kept.
        if (audience_ && !audience_->saveEvaluationResults(&cache)) return false;
        done = deleteRawEventGroup(takenRowID, *fingerprint);
        return done;
      }
      APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kEvents, messages);
    } else {
      APMPBMessageClearField(bundle, APMPBMeasurementBundle::kEvents);
    }

    if (persistedConfig_) {
      if (std::optional<platform::Value> buffer = persistedConfig_->adCampaignInfoBuffer()) {
        const platform::Value::Data* data = buffer->asData();
        if (data != nullptr && !data->empty()) {
          if (std::optional<APMPBAdCampaignInfo> info = APMPBAdCampaignInfo::initWithBuffer(
                  std::string_view(reinterpret_cast<const char*>(data->data()), data->size()),
                  measurement_messages::kDecodeLimitsForOwnBytes)) {
            APMPBMessageSetMessage(bundle, APMPBMeasurementBundle::kAdCampaignInfo, *info);
          }
        }
      }
    }

    double start = taken.front().rawEvent()->timestamp();
    double end = start;
    for (const APMRawEventData& raw : taken) {
      start = std::min(start, raw.rawEvent()->timestamp());
      end = std::max(end, raw.rawEvent()->timestamp());
    }
    if (!updateAppMetadataForBundle(bundle, start, end, eventCount)) return false;

    std::vector<APMPBUserAttribute> attributes = bundling_helpers::userAttributesOf(bundle);
    // The stored "_npa" property catches up with the ad-personalisation decision; this bundle keeps
    // the attributes it was made with.
    if (shouldUpdateNPAUserProperty()) {
      setPersonalizedAdsUserPropertyOnWorkerQueue();
      if (!database_->isInTransaction()) return false;
      afterBundleCommit([this] { setShouldUpdateNPAUserProperty(false); });
    }

    if (APMConsentSettingsUtil::isAdStorageDenied() && !psmFirstOpen) {
      APMPBMessageClearField(bundle, APMPBMeasurementBundle::kOnDeviceMeasurementInfo);
      attributes.erase(
          std::remove_if(
              attributes.begin(), attributes.end(),
              [](const APMPBUserAttribute& attribute) {
                return absl::StartsWith(
                    APMPBMessageGetString(attribute, APMPBUserAttribute::kName).value_or(""),
                    "_psm");
              }),
          attributes.end());
      APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kUserAttributes, attributes);
    }

    if (!analyticsDenied && audience_) {
      for (const APMPBUserAttribute& attribute : attributes) {
        if (!audience_->evaluateFiltersForNanoUserProperty(attribute, &cache, start)) return false;
      }
      // Each audience result the bundle's evaluations changed is written once, here, with the
      // results the bundle carries.
      std::optional<std::vector<APMPBAudienceLeafFilterResult>> results;
      if (!audience_->resultsForBundling(&results, &cache)) {
        APMLog(1, 23113, "Unable to read audience evaluation results");
        return false;
      }
      if (results && !results->empty()) {
        APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kAudienceEvaluationResults, *results);
      }
    }

    addBundleMetadataIntoBundle(bundle, start, end);
    if (!remoteConfig_->sessionStitchingTokenFeatureEnabled() || analyticsDenied) {
      APMPBMessageClearField(bundle, APMPBMeasurementBundle::kSessionStitchingToken);
    }

    // The bundle goes in only together with the deletion of its raw events, or they would be
    // uploaded twice.
    if (!database_->isInTransaction()) return false;
    error = platform::Error();
    // The deletion of stale data that the insert may make is rolled back with the pass, and so
    // is its stored time.
    if (!database_->insertBundle(
            bundle, std::move(encodedEvents), realtime, &error,
            [this](std::function<void()> action) { afterBundleCommit(std::move(action)); })) {
      APMLog(1, 23115, "Unable to insert bundle. Error", error);
      return false;
    }
    if (bundling_helpers::wantsLog(8)) APMLog(8, 23221, APMConsentSettingsUtil::description());
    APMLog(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
           static_cast<int64_t>(APMPBMessageGetInt32(bundle, APMPBMeasurementBundle::kBundleIndex)),
           APMPBMessageGetInt64(bundle, APMPBMeasurementBundle::kEndTimestampMillis));
    done = deleteRawEventGroup(takenRowID, *fingerprint);
    // Asked here, where the transaction holds the file, rather than by a pass of its own after
    // the commit (a transaction begun and committed to find nothing: 14 system calls).
    if (done && rawEventsLeft) {
      platform::Error emptyError;
      tookTheLast = database_->isRawEventsTableEmpty(&emptyError).value_or(false);
    }
    return done;
  });
  pass.reset();
  std::vector<std::function<void()>> afterCommit = std::move(*bundleAfterCommit_);
  bundleAfterCommit_.reset();
  if (!committed) {
    done = false;
    allRejected = false;
  } else {
    for (const auto& action : afterCommit) action();
  }
  if (rawEventsLeft && committed && done && tookTheLast) *rawEventsLeft = false;
  if ((done || allRejected) && !undecodable.empty()) {
    APMLog(1, 23109,
           "Data loss. Deleted raw events that cannot be decoded. Count, first RowID, last RowID",
           static_cast<int64_t>(undecodable.size()), undecodable.front(), undecodable.back());
  }
  // A bundle made (or a group disposed of) clears an upload suspension.
  if (done) suspendedUploadTimestamp_ = 0;
  return done;
}

// --- Reading the group ---

std::optional<std::vector<APMRawEventData>> APMMeasurement::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, std::vector<int64_t>* undecodableRowIDs, int64_t* lastRowID) {
  const int64_t maxEvents = remoteConfig_->uploadMaxEventsPerBundle();
  const int64_t maxBytes = remoteConfig_->uploadMaxSizeLimitBytes();
  std::optional<int32_t> hour;
  int64_t previousRowID = 0;
  int64_t totalSize = 0;
  std::vector<int64_t> accepted;
  // The hour and the size come from the row's columns (the event message without its name, plus
  // the name's field), so a row is decoded once, by the database, not twice.
  APMDatabase::RawEventFilter filter = [&](size_t index,
                                           const APMDatabase::RawEventColumns& row) -> bool {
    if (index >= 1 && static_cast<int64_t>(index) >= maxEvents) return false;
    const int64_t id = row.rowID.value_or(0);
    if (index >= 1 && id != previousRowID + 1) return false;
    if (row.data && row.timestamp) {
      const int32_t eventHour = bundling_helpers::hourNumber(*row.timestamp);
      if (!hour) {
        hour = eventHour;
      } else if (*hour != eventHour) {
        return false;
      }
      const size_t nameLength = row.name ? row.name->size() : 0;
      const int64_t size = static_cast<int64_t>(
          row.data->size() + 1 + measurement_messages::VarintSize(nameLength) + nameLength);
      if (index >= 1 && totalSize + size >= maxBytes) return false;
      totalSize += size;
    }
    previousRowID = id;
    accepted.push_back(id);
    return true;
  };
  platform::Error error;
  std::optional<std::vector<APMRawEventData>> rawEvents =
      database_->rawEventsWithMetadataFingerprint(fingerprint, &error, filter);
  if (lastRowID && !accepted.empty()) *lastRowID = accepted.back();

  // Rows read but not converted are the ones that no longer decode. When the whole read failed,
  // each row is read again on its own, so that a failing database is never taken for bad rows.
  std::vector<int64_t> missing;
  if (rawEvents) {
    // The converted rows are a part of the accepted ones, in the same order.
    size_t next = 0;
    for (int64_t id : accepted) {
      if (next < rawEvents->size() && (*rawEvents)[next].rowID() == id) {
        ++next;
      } else {
        missing.push_back(id);
      }
    }
  } else {
    for (int64_t id : accepted) {
      if (!isRawEventRowUndecodable(id)) {
        missing.clear();
        break;
      }
      missing.push_back(id);
    }
  }
  for (int64_t id : missing) {
    APMLog(4, 23096, "Failed to filter raw event. Error", id);
  }
  if (undecodableRowIDs) *undecodableRowIDs = missing;
  if (!rawEvents) {
    APMLog(1, 23097, "Inconsistent state, raw event is expected. Error", error);
    return std::nullopt;
  }
  return rawEvents;
}

bool APMMeasurement::isRawEventRowUndecodable(int64_t rowID) {
  if (!database_ || !database_->store()) return false;
  platform::Error error;
  std::optional<APMSqliteStore::Rows> rows = database_->store()->recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE rowid = ?", {platform::Value(rowID)}, &error);
  if (!rows || rows->size() != 1) return false;
  return !database_->rawEventDataFromDictionary(rows->front(), nullptr).has_value();
}

bool APMMeasurement::isRawEventMetadataUndecodable(int64_t fingerprint) {
  if (!database_ || !database_->store()) return false;
  platform::Error error;
  std::optional<APMSqliteStore::Rows> rows = database_->store()->recordsForQuery(
      "SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = ?",
      {platform::Value(fingerprint)}, &error);
  if (!rows) return false;  // the database failed: keep everything for the next pass
  for (const APMDatabase::Row& row : *rows) {
    const platform::Value* metadata = bundling_helpers::rowColumn(row, "metadata");
    const platform::Value::Data* bytes = metadata ? metadata->asData() : nullptr;
    if (bytes == nullptr || bytes->empty()) return true;
    if (!APMPBMeasurementBundle::initWithBuffer(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
            measurement_messages::kDecodeLimitsForOwnBytes)) {
      return true;
    }
  }
  return rows->empty();
}

// --- Rejections and the day's limits ---

std::vector<APMRawEventData> APMMeasurement::acceptedRawEvents(
    const std::vector<APMRawEventData>& rawEvents, std::vector<int64_t>* rejectedRowIDs) {
  const APMNameMap& aliases = APMAdImpressionAndPurchaseEventNameMap();
  const bool blocklistInternal = remoteConfig_->blocklistInternal();
  const bool blocklistPublic = remoteConfig_->blocklistPublic();
  const bool removeRedundantEngagement = remoteConfig_->redundantEngagementRemovalEnabled();
  // The configuration's answer for each name is asked once per pass: a group holds few names, and
  // each question takes the configuration's lock and looks up its tables.
  bundling_helpers::NameAnswers blocklisted(
      [this](std::string_view name) { return remoteConfig_->isEventBlocklisted(name); });
  std::vector<APMRawEventData> remaining;
  remaining.reserve(rawEvents.size());
  for (const APMRawEventData& raw : rawEvents) {
    const std::shared_ptr<APMEvent>& event = raw.rawEvent();
    auto alias = aliases.find(event->name());
    if (alias != aliases.end() && blocklistInternal && !blocklistPublic) {
      remaining.push_back(raw);
      continue;
    }
    if (blocklisted(event->name()) || (alias != aliases.end() && blocklisted(alias->second))) {
      rejectedRowIDs->push_back(raw.rowID());
      continue;
    }
    if (removeRedundantEngagement && event->name() == "_e") {
      std::optional<APMParameterView> fr = event->parameter("_fr");
      if (fr && fr->isInt64() && fr->integer == 1) continue;
    }
    remaining.push_back(raw);
  }
  return remaining;
}

std::shared_ptr<APMEvent> APMMeasurement::processRawEvent(const APMRawEventData& raw) {
  std::shared_ptr<APMEvent> event = internalEventFromPublicEvent(raw.rawEvent());
  std::optional<APMRawEventData> internal =
      APMRawEventData::initWithRawEvent(event, raw.rowID(), raw.metadataFingerprint());
  return internal ? processInAppPurchaseEvent(*internal).rawEvent() : event;
}

bool APMMeasurement::applyDailyLimits(const std::vector<std::shared_ptr<APMEvent>>& events) {
  platform::Error error;
  std::optional<APMDailyCounts> dailyCounts = database_->dailyCounts(&error);
  if (!dailyCounts) {
    APMLog(1, 23101, "Failed to query daily event counts. Error", error);
    return false;
  }
  bundling_helpers::NameAnswers customConversion(
      [this](std::string_view name) { return remoteConfig_->isEventCustomConversion(name); });
  bool changed = false;
  for (const std::shared_ptr<APMEvent>& event : events) {
    changed |= checkConversion(*event, customConversion(event->name()), *dailyCounts);
    changed |= checkRealtime(*event, *dailyCounts);
  }
  if (changed) {
    error = platform::Error();
    if (!database_->updateDailyCounts(*dailyCounts, &error)) {
      APMLog(2, 23106, "Failed to update daily event counts. Name, error",
             events.empty() ? std::string() : events.back()->name(), error);
      return false;
    }
  }
  return true;
}

std::shared_ptr<APMEvent> APMMeasurement::internalEventFromPublicEvent(
    const std::shared_ptr<APMEvent>& event) {
  const APMNameMap& aliases = APMAdImpressionAndPurchaseEventNameMap();
  auto alias = aliases.find(event->name());
  if (alias == aliases.end()) return event;
  std::shared_ptr<APMEvent> internal =
      APMEvent::initWithOrigin(event->origin(), false, alias->second, event->timestamp(),
                               event->previousTimestamp(), event->parameters());
  return internal ? internal : event;
}

bool APMMeasurement::checkConversion(APMEvent& event, bool customConversion,
                                     APMDailyCounts& dailyCounts) {
  if (customConversion) event.setConversion(true);
  if (!APMIsPublicName(event.name()) || !event.isConversion()) return false;
  const int32_t limit = remoteConfig_->maxConversionsPerDay();
  if (dailyCounts.conversionsCount() >= limit) {
    event.setConversion(false);
    APMLog(3, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
           APMEventNameForDisplay(event.name()), static_cast<int64_t>(limit));
    return false;
  }
  // Only the conversions count moves: the event was counted when it was logged.
  dailyCounts.incrementCountsForCurrentDay(database_->currentDay(), false, true);
  dailyCounts.decrementAllEventsCount();
  return true;
}

bool APMMeasurement::checkRealtime(APMEvent& event, APMDailyCounts& dailyCounts) {
  if (!event.isRealtime() && !event.isConversion()) return false;
  if (bundling_helpers::isSubjectToRealtimeLimit(event)) {
    if (dailyCounts.realtimeCount() < remoteConfig_->maxRealtimeEventCountPerDay()) {
      dailyCounts.incrementRealtimeCountsForCurrentDay(database_->currentDay());
      event.setRealtime(true);
      if (bundling_helpers::wantsLog(7)) {
        APMLog(7, 23103,
               "Event is under real-time event count daily limit. Marking the event as real-time. "
               "Event name, parameters",
               APMEventNameForDisplay(event.name()), APMDescriptionOfObject(event.parameters()));
      }
      return true;
    }
    event.setRealtime(false);
    if (bundling_helpers::wantsLog(4)) {
      APMLog(4, 23104,
             "Number of real-time events is over the real-time event count daily limit. Event is "
             "no longer real-time. Event name, parameters",
             APMEventNameForDisplay(event.name()), APMDescriptionOfObject(event.parameters()));
    }
    return false;
  }
  if (bundling_helpers::isDCUEvent(event)) {
    if (dailyCounts.dcuRealtimeCount() >= remoteConfig_->maxRealtimeDCUEventCountPerDay()) {
      event.setRealtime(false);
      return false;
    }
    dailyCounts.incrementDCURealtimeCountsForCurrentDay(database_->currentDay());
    event.setRealtime(true);
    return true;
  }
  event.setRealtime(true);
  if (bundling_helpers::wantsLog(7)) {
    APMLog(7, 23105,
           "Event is not subject to real-time event count daily limit. Marking an event as "
           "real-time. Event name, parameters",
           APMEventNameForDisplay(event.name()), APMDescriptionOfObject(event.parameters()));
  }
  return false;
}

// --- Sessions, engagement and consent ---

bool APMMeasurement::startSessionForBundle(const APMPBMeasurementBundle& bundle) {
  if (audience_) {
    audience_->clearEvaluationResultsForSessionScopedFilters();
    for (const APMPBUserAttribute& attribute : bundling_helpers::userAttributesOf(bundle)) {
      if (!audience_->evaluateFiltersForNanoUserProperty(attribute, nullptr, std::nullopt)) {
        return false;
      }
    }
  }
  platform::Error error;
  if (!database_->clearCurrentSessionCounts(&error)) {
    APMLog(1, 23185, "Failed to clear event session counts. Error", error);
    return false;
  }
  return true;
}

void APMMeasurement::engagementFromRawEvents(const std::vector<APMRawEventData>& rawEvents,
                                             bool sessionStart, APMPBMeasurementBundle& bundle) {
  int64_t engagement = 0;
  for (const APMRawEventData& raw : rawEvents) {
    const APMEvent& event = *raw.rawEvent();
    if (event.parameter("_fr")) continue;
    if (std::optional<int64_t> et = bundling_helpers::integerParameter(event, "_et"))
      engagement += *et;
  }
  if (!updateUserEngagement(engagement, bundle, false)) return;
  if (sessionStart) {
    platform::Error error;
    if (!database_->deleteUserAttributeWithName("_se", &error)) {
      APMLog(1, 23188, "Unable to delete session engagement property on session start. Error",
             error);
      return;
    }
  }
  updateUserEngagement(engagement, bundle, true);
}

bool APMMeasurement::updateUserEngagement(int64_t engagementMillis, APMPBMeasurementBundle& bundle,
                                          bool sessionScoped) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateUserEngagement");
  const std::string name = sessionScoped ? "_se" : "_lte";
  if (engagementMillis < 0) {
    APMLog(2, 23186, "User engagement time is negative.");
    return false;
  }
  if (engagementMillis == 0) return true;
  platform::Error error;
  std::optional<APMUserAttribute> stored = database_->userAttributeWithName(name, &error);
  if (!stored && APMStorageErrorIsSet(error)) {
    APMLog(1, 23187, "Failed to query for user engagement user property. Name, error", name, error);
    return false;
  }
  int64_t total = engagementMillis;
  if (stored && stored->value().isInt64()) total += stored->value().int64Value();
  const double now = bundling_helpers::nowSeconds();
  std::optional<APMUserAttribute> attribute =
      APMUserAttribute::initWithOrigin("auto", name, APMValue(total), now);
  if (!attribute) return false;
  if (!setUserPropertyInDatabaseOnWorkerQueue(*attribute)) return false;

  std::vector<APMPBUserAttribute> attributes = bundling_helpers::userAttributesOf(bundle);
  bool found = false;
  for (APMPBUserAttribute& existing : attributes) {
    if (APMPBMessageGetString(existing, APMPBUserAttribute::kName) != name) continue;
    APMPBMessageSetInt64(existing, APMPBUserAttribute::kIntValue, total);
    APMPBMessageSetInt64(existing, APMPBUserAttribute::kSetTimestampMillis,
                         APMMillisecondsFromSeconds(now));
    found = true;
  }
  if (!found) attributes.push_back(attribute->protoUserAttribute());
  APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kUserAttributes, attributes);
  return true;
}

void APMMeasurement::handleAnalyticsStorageConsentTransitions(
    const APMPBMeasurementBundle& bundle) {
  if (persistedConfig_ == nullptr) return;
  const std::optional<std::string> previous = persistedConfig_->previousBundledConsentSignals();
  const std::optional<std::string> current =
      APMPBMessageGetString(bundle, APMPBMeasurementBundle::kConsentSignals);
  if (previous == current) return;
  const bool wasDenied = APMIsAnalyticsStorageDeniedInSignals(previous.value_or(""));
  const bool isDenied = APMIsAnalyticsStorageDeniedInSignals(current.value_or(""));
  platform::Error error;
  if (!wasDenied && isDenied) {
    if (!database_->createEventsSnapshotTable(&error)) {
      APMLog(4, 23266, "Unable to create table snapshot. Error", error);
    }
  } else if (wasDenied && !isDenied) {
    if (!database_->restoreFromEventsSnapshotTable(&error)) {
      APMLog(4, 23267, "Unable to restore from table snapshot. Error", error);
    }
  }
  std::shared_ptr<APMPersistedConfig> config = persistedConfig_;
  afterBundleCommit([config, current] { config->setPreviousBundledConsentSignals(current); });
}

void APMMeasurement::afterBundleCommit(std::function<void()> action) {
  if (bundleAfterCommit_) {
    bundleAfterCommit_->push_back(std::move(action));
  } else {
    action();
  }
}

// --- Event counters and audiences ---

std::optional<std::vector<std::shared_ptr<APMEvent>>>
APMMeasurement::eventsAfterUpdatingEventAggregates(const std::vector<APMRawEventData>& accepted,
                                                   APMAudienceEvaluationPass& cache,
                                                   bool allowEventFilterEvaluation,
                                                   platform::Duration until) {
  // Each name's counters are read once and written when needed, and the audiences get the
  // counters of each event as they stand. Only the customer type of a purchase reads the stored
  // counters (of every purchase name), so the changed ones are written before each purchase and at
  // the end.
  const bool customerType = remoteConfig_->customerTypeEnabled();
  // Each name's counters, and whether they changed since last written (written in name order).
  struct Counters {
    std::shared_ptr<APMEventAggregates> aggregates;
    bool changed = false;
  };
  std::map<std::string, Counters, std::less<>> counters;
  bool anyChanged = false;
  auto writeChanged = [&]() -> bool {
    for (auto& [name, entry] : counters) {
      if (!entry.changed) continue;
      platform::Error error;
      if (!database_->updateEventAggregates(*entry.aggregates, &error)) {
        APMLog(1, 23108, "Failed to update event aggregates. Error", error);
        return false;
      }
      entry.changed = false;
    }
    anyChanged = false;
    return true;
  };
  const std::shared_ptr<platform::Clock> clock = platform::dispatch::runtimeClock();
  // The thread's processor clock is a system call a reading: it is read at the first check, and
  // where the clock can raise an alarm at `until` the later checks read the alarm's flag instead
  // (a clock that tests drive has none, and is read at every check).
  std::shared_ptr<const std::atomic<bool>> spent;
  bool alarmAsked = false;
  auto timeSpent = [&] {
    if (spent) return spent->load(std::memory_order_relaxed);
    const platform::Duration now = clock->threadCpuTime();
    if (now >= until) return true;
    if (!std::exchange(alarmAsked, true) && until != platform::Duration::max()) {
      spent = clock->armThreadCpuAlarm(until - now);
    }
    return false;
  };
  std::vector<std::shared_ptr<APMEvent>> result;
  result.reserve(accepted.size());
  for (const APMRawEventData& raw : accepted) {
    // The events left once the time is spent are not looked at: not one of their effects (a
    // counter, a line logged, an audience result) comes before the pass that takes them.
    if (!result.empty() && timeSpent()) break;
    const std::shared_ptr<APMEvent> original = processRawEvent(raw);
    // The customer type comes from the counters before this event's own change.
    if (customerType && anyChanged && bundling_helpers::isCustomerTypePurchase(original->name()) &&
        !writeChanged()) {
      return std::nullopt;
    }
    std::shared_ptr<APMEvent> event = purchaseEventWithCustomerTypeParam(original);
    if (event == nullptr) event = original;
    auto known = counters.find(event->name());
    if (known == counters.end()) {
      platform::Error error;
      std::shared_ptr<APMEventAggregates> stored =
          database_->eventAggregatesWithName(event->name(), &error);
      if (!stored && APMStorageErrorIsSet(error)) {
        APMLog(1, 23107, "Failed to query event aggregates. Name, error", event->name(), error);
        return std::nullopt;
      }
      known = counters.emplace(event->name(), Counters{std::move(stored), false}).first;
    }
    std::shared_ptr<APMEventAggregates>& aggregates = known->second.aggregates;
    if (aggregates) {
      // The events are this pass's own, freshly read and already sanitised: the previous time is
      // set in place rather than on a copy built (and sanitised) again.
      event->setPreviousTimestamp(aggregates->lastFireTimestamp());
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentSessionCount();
      aggregates->setLastFireTimestamp(event->timestamp());
    } else {
      aggregates = APMEventAggregates::initWithName(event->name(), 1, 1, 1, event->timestamp());
      if (!aggregates) {
        APMLog(1, 23108, "Failed to update event aggregates. Error", event->name());
        return std::nullopt;
      }
    }
    known->second.changed = true;
    anyChanged = true;
    if (allowEventFilterEvaluation && audience_ &&
        !audience_->evaluateFiltersForEvent(*event, aggregates.get(), &cache)) {
      return std::nullopt;
    }
    result.push_back(std::move(event));
  }
  if (!writeChanged()) return std::nullopt;
  return result;
}

// --- Bundle bookkeeping ---

bool APMMeasurement::updateAppMetadataForBundle(APMPBMeasurementBundle& bundle,
                                                double bundleStartTimestamp,
                                                double bundleEndTimestamp,
                                                std::optional<size_t> knownEventCount) {
  platform::Error error;
  std::shared_ptr<APMAppMetadata> appMetadata = database_->queryAppMetadata(&error);
  if (!appMetadata) {
    APMLog(1, 23111, "Unable to fetch app metadata for bundling events. Error", error);
    return false;
  }
  const double lastStart = appMetadata->lastBundleStartTimestamp();
  const double lastEnd = appMetadata->lastBundleEndTimestamp();
  if (lastEnd > 0) {
    APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kPreviousBundleEndTimestampMillis,
                         APMMillisecondsFromSeconds(lastEnd));
  }
  if (lastStart > 0) {
    APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kPreviousBundleStartTimestampMillis,
                         APMMillisecondsFromSeconds(lastStart));
  } else if (lastEnd > 0) {
    APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kPreviousBundleStartTimestampMillis,
                         APMMillisecondsFromSeconds(lastEnd));
  }
  const size_t eventCount =
      knownEventCount ? *knownEventCount
                      : APMPBMessageGetArray<APMPBEvent>(bundle, APMPBMeasurementBundle::kEvents)
                            .value_or(std::vector<APMPBEvent>())
                            .size();
  appMetadata->increaseLastBundleIndex(eventCount);
  appMetadata->incrementLastDeliveryIndex();
  appMetadata->setLastBundleStartTimestamp(bundleStartTimestamp);
  appMetadata->setLastBundleEndTimestamp(bundleEndTimestamp);
  APMPBMessageSetInt32(bundle, APMPBMeasurementBundle::kBundleIndex,
                       appMetadata->lastBundleIndex());
  APMPBMessageSetInt32(bundle, APMPBMeasurementBundle::kDeliveryIndex,
                       appMetadata->lastDeliveryIndex());
  error = platform::Error();
  if (!database_->updateAppMetadata(appMetadata, &error)) {
    APMLog(1, 23112, "Unable to update the app metadata. Error", error);
    return false;
  }
  return true;
}

void APMMeasurement::addBundleMetadataIntoBundle(APMPBMeasurementBundle& bundle,
                                                 double bundleStartTimestamp,
                                                 double bundleEndTimestamp) {
  std::vector<int32_t> experiments = remoteConfig_->experimentIDs();
  if (!experiments.empty()) {
    std::vector<uint32_t> ids(experiments.begin(), experiments.end());
    APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kExperimentIds, ids);
  }
  const double lastSampled =
      persistedConfig_ ? persistedConfig_->lastMonitorDataSampledTimestamp() : 0;
  // The sample is read from a copy and taken out of the monitor only once the bundle carrying it
  // is stored: a rolled-back pass leaves it for the next one, and the lines logged after the copy
  // stay for the next bundle either way.
  const double samplePeriod = remoteConfig_->monitoringSamplePeriod();
  std::shared_ptr<APMMonitor> monitor = APMMonitor::shared();
  APMMonitor::SampleCopy copy = monitor->copySampleForDispatch();
  std::optional<std::string> monitoring =
      APMMonitoringSampledData(std::move(copy.sample))
          .monitoringDataForDispatchWithSamplePeriod(samplePeriod, lastSampled,
                                                     platform::dispatch::runtimeClock()->now());
  if (monitoring && !monitoring->empty()) {
    APMPBMessageSetString(bundle, APMPBMeasurementBundle::kMonitoringData, *monitoring);
    const double now = bundling_helpers::nowSeconds();
    std::shared_ptr<APMPersistedConfig> config = persistedConfig_;
    afterBundleCommit([monitor, config, mark = copy.mark, now] {
      monitor->sampleDispatched(mark);
      if (config) config->setLastMonitorDataSampledTimestamp(now);
    });
  }
  const int64_t version = remoteConfig_->version();
  if (version >= 0) APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kConfigVersion, version);
  if (APMPBMessageGetString(bundle, APMPBMeasurementBundle::kAppId).value_or("").empty()) {
    std::string appID = identity_ ? identity_->appID() : std::string();
    if (appID.empty()) appID = platform::BundleInfo::main().identifier();
    APMPBMessageSetString(bundle, APMPBMeasurementBundle::kAppId, appID);
  }
  APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kStartTimestampMillis,
                       APMMillisecondsFromSeconds(bundleStartTimestamp));
  APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kEndTimestampMillis,
                       APMMillisecondsFromSeconds(bundleEndTimestamp));
}

bool APMMeasurement::deleteRawEventGroup(int64_t lastRowID, int64_t fingerprint) {
  platform::Error error;
  if (!database_->deleteRawEventsWithMaxRowID(lastRowID, &error)) {
    APMLog(1, 23119, "Unable to delete raw events. RowID, error", lastRowID, error);
    return false;
  }
  std::optional<bool> inUse =
      database_->containsRawEventWithMetadataFingerprint(fingerprint, &error);
  if (!inUse) {
    APMLog(1, 23120, "Unable to query existence of raw event. Metadata, error", fingerprint, error);
    return false;
  }
  if (!*inUse && !database_->deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error)) {
    APMLog(1, 23121, "Unable to delete raw event metadata. Metadata, error", fingerprint, error);
    return false;
  }
  return true;
}
