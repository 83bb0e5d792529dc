// The upload of queued bundles: one pass bundles the waiting raw events, reads the oldest bundles
// within the configured count and size, applies the consent state of the moment and the server's
// redactions, keeps the leading run that belongs together, stamps it and posts it in one batch.
// The reply decides whether the sent bundles are deleted or wait with a higher retry count.
//
// Invariants of an upload pass:
// - The turn's budget: a pass's work in a worker turn stops once that turn, counted from its
//   start (work that ran in it before the pass included; for the pass an upload's success
//   starts, from the completion's start), has spent kUploadTurnBudget (20 ms) of the worker's
//   processor time; the rest goes on in later turns of the pass's own
//   ("APMMeasurement:uploadBundles"), and only a turn of the pass's own always gets one piece of
//   work done, so that the pass ends (UploadTest.AnUploadTurnsBudgetCountsTheWholeTurn,
//   UploadTest.ThePassASuccessStartsCountsItsTurnFromTheCompletionsStart,
//   ConfigFetchTest.TheFetchEndsAndItsUploadBundlesInTurnsOfTheirOwnAfterTheSwitch).
// - The filters the next bundle's events meet are read and compiled ahead of it, in as many
//   turns as they take, and once made ready the first evaluations begin a turn of their own: no
//   evaluation pays for them under its own fuse (UploadTest.AnUploadTurnsBudgetCountsTheWholeTurn,
//   its "filters" cases). A bundle whose evaluation reaches the budget takes no more events and
//   the rest of its group stay raw for a later turn; every event still reaches the server once,
//   with the bytes and results of an uncut bundle
//   (UploadTest.AGroupBundledInPiecesOverTurnsReachesTheServerOnceEachEvent,
//   BundlingTest.ABundleCutShortLeavesTheRestForLaterPassesCountedOnce).
// - Bundling in a turn ends with the bundle whose own transaction saw no raw event left after it:
//   no transaction is begun and committed only to find the table empty; every group stored
//   before that commit is still bundled and posted in the pass
//   (UploadTest.BundlingEndsWithTheTransactionThatTookTheLastRawEvent).
// - The batch turn: the query, the bundles' stamping and encoding and the post go in a turn of
//   their own ("APMMeasurement:uploadBatch") when the bundles spent the turn, the pass's last
//   bundle included (UploadTest.AnUploadTurnsBudgetCountsTheWholeTurn).
// - Between its turns the pass holds the network as a request on the wire does
//   (uploadBundlingInTurns_, read by isNetworkReadyForRequest): another pass, the configuration
//   fetch of becoming active and the conversion-value fetch are put off until the pass has posted
//   its batch or ended; each would otherwise start beside the pass, and a second pass would post
//   a batch of its own (UploadTest.AnUploadPassBetweenItsTurnsPutsOffEveryOtherRequest).
// - No batch is posted while an earlier batch's row IDs are still recorded (23047): a success
//   would delete the earlier bundles and keep the sent ones
//   (UploadTest.AnEarlierBatchStillInFlightStaysRecordedAndNothingIsPosted).
// - The data controls' names each bundle carries count in the batch's size; the first bundle
//   always goes (UploadTest.TheDataControlsEachBundleCarriesCountInTheBatchsSize).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/core/bundle_fields.h"
#include "measurement/core/measurement.h"
#include "measurement/core/psm_context.h"
#include "measurement/data/audience.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/foundation/boot_time.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/library_version.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/scheduler.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/array_lookup.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace upload_helpers {

constexpr double kEpsilon = DBL_EPSILON;

bool hasError(const platform::Error& error) { return !error.domain().empty(); }

double nowSeconds() { return platform::dispatch::runtimeClock()->nowSeconds(); }

std::string stringField(const APMPBMeasurementBundle& bundle, int32_t fieldID) {
  return APMPBMessageGetString(bundle, fieldID).value_or("");
}

bool isSuccess(int status) {
  return status == kVUZAvavoduHTTPStatusOK || status == kVUZAvavoduHTTPStatusNoContent;
}

// How many of the leading bundles may go in one batch: those with the app ID, and with no device
// identifier of the filter's kind other than the filter's own. `fieldsOf` gives an item's bundle
// fields.
template <typename Items, typename FieldsOf>
size_t compatiblePrefix(const std::optional<std::string>& appID,
                        const std::string& resettableDeviceID, const std::string& vendorDeviceID,
                        const Items& bundles, const FieldsOf& fieldsOf) {
  if (!resettableDeviceID.empty() && !vendorDeviceID.empty()) {
    APMLog(2, 23042, "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return 0;
  }
  const bool byResettable = !resettableDeviceID.empty();
  const std::string& filterID = byResettable ? resettableDeviceID : vendorDeviceID;
  const int32_t idField = byResettable ? APMPBMeasurementBundle::kResettableDeviceId
                                       : APMPBMeasurementBundle::kVendorDeviceId;
  size_t end = 0;
  for (; end < bundles.size(); ++end) {
    const APMPBMeasurementBundle& bundle = fieldsOf(bundles[end]);
    const std::string bundleID = stringField(bundle, idField);
    if (!bundleID.empty() && !filterID.empty() && bundleID != filterID) break;
    std::optional<std::string> bundleAppID =
        APMPBMessageGetString(bundle, APMPBMeasurementBundle::kAppId);
    if (!appID || !bundleAppID || *bundleAppID != *appID) break;
  }
  return end;
}

const APMPBMeasurementBundle& fieldsOfQueued(const APMDatabase::EncodedQueuedBundle& queued) {
  return queued.fields;
}

// The bundles are field number 1 of the batch message.
constexpr uint32_t kBatchBundlesField = 1;

}  // namespace upload_helpers

void APMMeasurement::uploadData(std::optional<platform::Duration> turnStart) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  const platform::Duration start =
      turnStart.value_or(platform::dispatch::runtimeClock()->threadCpuTime());
  if (database_ == nullptr || remoteConfig_ == nullptr || persistedConfig_ == nullptr) return;
  if (suspendedUploadTimestamp_ > 0) {
    updateSchedule();
    return;
  }
  APMLog(8, 23033, "Starting data upload");
  if (!isNetworkReadyForRequest()) {
    APMLog(8, 23034, "Network operation is pending. Ignoring upload request");
    return;
  }
  if (network_ == nullptr || !network_->isNetworkConnected()) {
    APMLog(7, 23035, "Network not connected, ignoring upload request");
    updateSchedule();
    return;
  }
  continueUploadData(0, start, false);
}

void APMMeasurement::continueUploadDataLater(std::string_view blockID, int64_t made) {
  uploadBundlingInTurns_ = true;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(blockID, [weak, made] {
    auto self = weak.lock();
    if (self == nullptr) return;
    const platform::Duration start = platform::dispatch::runtimeClock()->threadCpuTime();
    if (made < 0) {
      self->uploadBundlingInTurns_ = false;
      self->postUploadBatch();
    } else {
      self->continueUploadData(made, start, true);
    }
  });
}

void APMMeasurement::continueUploadData(int64_t made, platform::Duration turnStart, bool ownTurn) {
  uploadBundlingInTurns_ = false;
  if (database_ == nullptr || remoteConfig_ == nullptr || persistedConfig_ == nullptr) return;
  // The pass's work in this turn stops once the turn (counted from its start, whatever ran in it
  // before the pass) has spent kUploadTurnBudget of the worker's processor time; the rest goes on
  // in a later turn of its own, and no other request starts meanwhile. Only a turn of the pass's
  // own always gets one piece of work done, so that the pass ends.
  const std::shared_ptr<platform::Clock> clock = platform::dispatch::runtimeClock();
  const platform::Duration until = turnStart + kUploadTurnBudget;
  bool worked = false;
  // The configuration's age and whether an event filter may be stored, against one state of the
  // database (one lock of the file, not one each).
  bool expired = false;
  int64_t limit = 0;
  bool eventFiltersMayBeStored = false;
  database_->performReadsTogether([&] {
    expired = remoteConfig_->isExpired();
    if (expired) return;
    limit = remoteConfig_->maxBundlesCreatedPerIteration();
    eventFiltersMayBeStored = made < limit && audience_ != nullptr &&
                              !APMConsentSettingsUtil::isAnalyticsStorageDenied() &&
                              audience_->mayHaveStoredEventFilters();
  });
  if (!expired) {
    // The filters the next bundle's events are evaluated against are read and compiled first, in
    // as many turns as they take: their first evaluation would pay for it inside the bundle.
    // With no event filter stored there is nothing to prepare, and the names (a walk over the
    // next group's rows) are not looked for.
    if (eventFiltersMayBeStored) {
      platform::Error error;
      std::optional<std::vector<std::string>> names =
          database_->nextRawEventNames(kUploadPreparedNamesMost, &error);
      if (names && !names->empty()) {
        const APMAudience::Preparation prepared =
            audience_->prepareFiltersForEventNames(*names, until);
        if (prepared == APMAudience::Preparation::kMore) {
          continueUploadDataLater("APMMeasurement:uploadBundles", made);
          return;
        }
        // Prepared in this turn: the first evaluations (every filter of the configuration met
        // once, the costliest an event has) begin a turn of their own. Stuck: left to the
        // evaluations, under their own fuse.
        if (prepared == APMAudience::Preparation::kPrepared) {
          continueUploadDataLater("APMMeasurement:uploadBundles", made);
          return;
        }
      }
    }
    // Each bundle evaluates its events against every audience; a bundle whose evaluation reaches
    // the turn's end takes no more events, and the rest wait. A bundle's first event always goes
    // in, so another bundle starts in this turn only when what the last one cost still fits.
    platform::Duration lastBundle{0};
    bool rawEventsLeft = true;
    while (made < limit) {
      const platform::Duration now = clock->threadCpuTime();
      if ((worked || !ownTurn) && now + lastBundle >= until) {
        continueUploadDataLater("APMMeasurement:uploadBundles", made);
        return;
      }
      // The last bundle's transaction saw no raw event left: another pass in this turn would
      // begin and commit a transaction only to find none.
      if (!rawEventsLeft) break;
      if (!bundleRawEvents(until, &rawEventsLeft)) break;
      lastBundle = clock->threadCpuTime() - now;
      ++made;
      worked = true;
    }
  }
  // The batch: the query, the bundles' stamping and encoding and the post, in a turn of its own
  // when this one has spent its budget.
  if ((worked || !ownTurn) && clock->threadCpuTime() >= until) {
    continueUploadDataLater("APMMeasurement:uploadBatch", -1);
    return;
  }
  postUploadBatch();
}

void APMMeasurement::postUploadBatch() {
  // The bundles come with their events as stored: only their own fields are decoded, stamped and
  // encoded again, and the events go into the batch as they are.
  platform::Error error;
  std::optional<std::vector<APMDatabase::EncodedQueuedBundle>> queried =
      database_->queryEncodedBundlesWithCountLimit(
          remoteConfig_->uploadMaxBundlesLimit(), remoteConfig_->uploadMaxSizeLimitBytes(), &error);
  if (!queried) {
    if (upload_helpers::hasError(error)) {
      APMLog(1, 23036, "Failed to query bundles. Error", error);
      terminateBackgroundTask();
      return;
    }
    queried.emplace();
  }
  if (queried->empty()) {
    remoteConfig_->activateNewSnapshot();
    APMLog(8, 23037, "No data to upload");
    if (remoteConfig_->isExpired()) {
      fetchRemoteConfig();
    } else {
      terminateBackgroundTask();
    }
    return;
  }

  std::optional<platform::URL> url = remoteConfig_->uploadURL();
  std::map<std::string, std::string> headers;
  const bool sztm = remoteConfig_->SZTMUploadEnabled();
  if (sztm) {
    url = remoteConfig_->SZTMUploadURL();
    if (!url) {
      APMLog(1, 23263, "Unable to get a valid SZTM upload URL.");
      return;
    }
    if (auto extra = remoteConfig_->SZTMUploadHTTPHeaders()) {
      for (const auto& [name, value] : *extra) headers[name] = value;
    }
    if (auto preview = APMMeasurementState::shared().SZTMPreviewHeaders()) {
      for (const auto& [name, value] : *preview) headers[name] = value;
    }
  }
  if (!url) return;

  // The consent state of this moment, read once for every bundle.
  tcfClientSetConsentFromData();
  const std::string consentSignals = APMConsentSettingsUtil::consentSignals();
  const bool gateIDFA = remoteConfig_->gateIDFAOnATTMASEnabled();
  const std::string consentDiagnostics = APMConsentSettingsUtil::consentDiagnostics();
  const bool adUserDataDenied = APMConsentSettingsUtil::isAdUserDataDenied();
  std::optional<APMPBUserAttribute> npa;
  {
    platform::Error npaError;
    if (std::optional<APMUserAttribute> stored =
            database_->userAttributeWithName("_npa", &npaError)) {
      npa = stored->protoUserAttribute();
    }
  }
  bool forced = consentSignals.find('0') != std::string::npos;
  for (APMDatabase::EncodedQueuedBundle& queued : *queried) {
    APMPBMeasurementBundle& bundle = queued.fields;
    if (!forced && APMDatabase::encodedEventsHaveName(queued.events, "_f")) forced = true;
    if (identity_ != nullptr) {
      APMSetBundleIdentifierFields(bundle, consentSignals, gateIDFA, *identity_, forced);
    }
    APMSetBundleConsentDiagnostics(bundle, consentDiagnostics, adUserDataDenied, npa,
                                   *remoteConfig_, forced);
  }

  const double lastSuccess = persistedConfig_->lastSuccessfulUploadTimestamp();
  if (std::fabs(lastSuccess) >= upload_helpers::kEpsilon) {
    APMLog(8, 23038, "Uploading events. Elapsed time since last successful upload (s)",
           std::fabs(upload_helpers::nowSeconds() - lastSuccess));
  }

  // Bundles of one batch share the app ID and the one device identifier the first of them gives.
  const std::optional<std::string> appID =
      APMPBMessageGetString(queried->front().fields, APMPBMeasurementBundle::kAppId);
  std::string resettableDeviceID;
  std::string vendorDeviceID;
  for (const APMDatabase::EncodedQueuedBundle& queued : *queried) {
    const APMPBMeasurementBundle& bundle = queued.fields;
    std::string resettable =
        upload_helpers::stringField(bundle, APMPBMeasurementBundle::kResettableDeviceId);
    if (!resettable.empty()) {
      resettableDeviceID = std::move(resettable);
      break;
    }
    std::string vendor =
        upload_helpers::stringField(bundle, APMPBMeasurementBundle::kVendorDeviceId);
    if (!vendor.empty()) {
      vendorDeviceID = std::move(vendor);
      break;
    }
  }
  // The candidates are the leading run of the queried bundles; each one that joins the batch is
  // moved into it (the row IDs stay behind in `queried`).
  const size_t candidates = upload_helpers::compatiblePrefix(
      appID, resettableDeviceID, vendorDeviceID, *queried, upload_helpers::fieldsOfQueued);

  const int64_t uploadMs = static_cast<int64_t>(upload_helpers::nowSeconds() * 1000);
  const bool hasReference = candidates >= 2;
  const std::vector<std::string> dataControls = remoteConfig_->dataControls();
  const int64_t sizeLimit = std::max<int64_t>(remoteConfig_->uploadMaxSizeLimitBytes(), 0);
  const bool checksums = remoteConfig_->checksumEnabled();
  // The batch's encoding is written here directly: each bundle as the entry of the batch's bundle
  // field, then the batch's own fields; the same bytes as encoding the batch message.
  std::string payloadBytes;
  bool encoded = true;
  const APMPBMeasurementBundle* reference = nullptr;
  std::vector<int64_t> bundleIDs;
  int64_t largestEndMs = 0;
  for (size_t i = 0; i < candidates; ++i) {
    APMPBMeasurementBundle& bundle = (*queried)[i].fields;
    const std::string& events = (*queried)[i].events;
    APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kUploadLibraryVersion,
                         APMRudAvidereruziLibraryVersion());
    APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kUploadTimestampMillis, uploadMs);
    if (identity_ != nullptr) APMRedactBundleFields(bundle, dataControls, *identity_);
    std::optional<std::string> bytes = APMDatabase::encodeBundleWithEvents(bundle, events);
    if (checksums && bytes) {
      APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kChecksum, apm_64LSBMD5(*bytes));
      bytes = APMDatabase::encodeBundleWithEvents(bundle, events);
    }
    if (APMPBMessageHasField(bundle, APMPBMeasurementBundle::kEndTimestampMillis)) {
      largestEndMs = std::max(
          largestEndMs, APMPBMessageGetInt64(bundle, APMPBMeasurementBundle::kEndTimestampMillis));
    }
    // A bundle made under another consent state than the first goes in a later batch.
    // (The first bundle always joins: it is the reference.)
    if (hasReference && i > 0 && !APMBundlesHaveSameConsent(reference, &bundle)) break;
    // The bundles were chosen by their stored size; each carries the names of the data controls
    // besides, which may be megabytes: one that would take the batch past its size goes in a later
    // batch, so the batch (and the turn that writes it) stays what its size allows.
    if (i > 0 && !dataControls.empty() && bytes &&
        payloadBytes.size() + bytes->size() > static_cast<size_t>(sizeLimit)) {
      break;
    }
    if (i == 0) reference = &bundle;
    if (bytes) {
      APMPBAppendLengthDelimitedEntry(upload_helpers::kBatchBundlesField, *bytes, &payloadBytes);
    } else {
      encoded = false;
    }
    bundleIDs.push_back((*queried)[i].rowID);
  }
  lastEventEndTimestampMsec_ = std::max(lastEventEndTimestampMsec_, largestEndMs);

  const size_t batchSize = bundleIDs.size();
  if (sztm) {
    std::optional<std::string> subdomain = remoteConfig_->uploadSubdomain();
    if (subdomain && !subdomain->empty()) {
      APMPBMeasurementBatch batchFields;
      APMPBMessageSetString(batchFields, APMPBMeasurementBatch::kUploadSubdomain, *subdomain);
      std::optional<std::string> fieldBytes = batchFields.protoBuffer();
      if (fieldBytes) {
        payloadBytes.append(*fieldBytes);
      } else {
        encoded = false;
      }
    }
  }
  std::optional<std::string> payload;
  if (encoded) payload = std::move(payloadBytes);
  // The batch is described by its size only: its bundles carry device identifiers.
  APMLog(7, 23039, "Measurement data sent to network. Timestamp (ms), data", uploadMs,
         absl::StrCat("APMPBMeasurementBatch: ", batchSize, " bundles, ",
                      payload ? payload->size() : 0, " bytes"));

  if (!setUploadInProgressWithBundleIDs(bundleIDs)) {
    if (bundleIDs.empty()) dropUnsendableHeadBundle(queried->front().rowID);
    return;
  }
  if (!payload) {
    uploadingBundleIDs_.clear();
    return;
  }

  persistedConfig_->setLastFailedUploadTimestamp(upload_helpers::nowSeconds());
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(remoteConfig_->networkTimeout());
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // A request the network object refuses at once (an empty ID) still gets its completion; the
  // pass has ended here by then, so that completion must not handle it as an upload's reply.
  // Both run on the worker queue.
  auto refused = std::make_shared<bool>(false);
  const std::string requestID = network_->postURL(
      url->string(), headers, std::move(*payload), scheduler_->workerQueue(),
      shouldUseBackgroundSession(),
      [weak, refused](const std::optional<VUZHTTPResponse>& response, const std::string& /*data*/,
                      const absl::Status& error) {
        auto self = weak.lock();
        if (self == nullptr || *refused) return;
        self->isNetworkRequestPending_ = false;
        self->networkUploadCompletionHandlerWithResponse(response, error);
      },
      // The status decides; the body is never read, so it is not kept.
      VUZResponseBody::kDiscard);
  if (requestID.empty()) {
    APMLog(2, 23040, "Unable to create network session.");
    *refused = true;
    isNetworkRequestPending_ = false;
    uploadingBundleIDs_.clear();
  }
}

void APMMeasurement::dropUnsendableHeadBundle(int64_t rowID) {
  // The oldest bundle carries no app ID, so no batch can ever start with it: left in the queue it
  // would hold back every later upload. It goes, with a line that says data was lost.
  platform::Error error;
  if (!database_->deleteBundlesWithRowIDs({rowID}, &error)) {
    APMLog(1, 23122, "Failed to delete bundles from database. Error", error);
    return;
  }
  APMLog(1, kUnsendableBundleDroppedCode,
         "Data loss. Dropped a queued bundle that cannot be uploaded. Row ID", rowID);
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1807", [weak] {
    if (auto self = weak.lock()) self->uploadDataOrRegisterAlarm();
  });
}

APMMeasurement::QueuedBundles APMMeasurement::filteredBundlesWithCompatibleAppID(
    const std::optional<std::string>& appID, const std::string& resettableDeviceID,
    const std::string& vendorDeviceID, const QueuedBundles& bundlesToUpload) {
  const size_t end = upload_helpers::compatiblePrefix(
      appID, resettableDeviceID, vendorDeviceID, bundlesToUpload,
      [](const QueuedBundles::value_type& item) -> const APMPBMeasurementBundle& {
        return item.first;
      });
  return QueuedBundles(bundlesToUpload.begin(),
                       bundlesToUpload.begin() + static_cast<std::ptrdiff_t>(end));
}

bool APMMeasurement::setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs) {
  if (bundleIDs.empty()) {
    APMLog(2, 23046, "Bundle list is empty. Cancelling upload");
    return false;
  }
  if (!uploadingBundleIDs_.empty()) {
    // Posting now would send bundles whose row IDs are not recorded: a success would delete the
    // earlier batch instead of this one. The earlier batch stays, and nothing is posted.
    APMLog(2, 23047, "Set uploading progress before finishing the previous upload");
    return false;
  }
  uploadingBundleIDs_ = bundleIDs;
  return true;
}

void APMMeasurement::networkUploadCompletionHandlerWithResponse(
    const std::optional<VUZHTTPResponse>& response, const absl::Status& error) {
  const platform::Duration turnStart = platform::dispatch::runtimeClock()->threadCpuTime();
  const double now = upload_helpers::nowSeconds();
  const int status = response ? response->statusCode : 0;
  if (!upload_helpers::isSuccess(status)) {
    persistedConfig_->setLastFailedUploadTimestamp(now);
    if (status == kVUZAvavoduHTTPStatusCodeUnavailable ||
        status == kVUZAvavoduHTTPStatusCodeCannotAcceptTraffic) {
      persistedConfig_->setLastBackoffTimestamp(now);
    }
    APMLog(7, 23043, "Network upload failed. Will retry later. Code, error",
           static_cast<int64_t>(status), error.ok() ? std::string() : error.ToString());
    incrementRetryCounter();
    uploadingBundleIDs_.clear();
    updateSchedule();
    return;
  }

  APMLog(7, 23044, "Successful upload. Got network response. Code, size",
         static_cast<int64_t>(status), response->expectedContentLength);
  persistedConfig_->setLastSuccessfulUploadTimestamp(now);
  persistedConfig_->setLastFailedUploadTimestamp(0);
  persistedConfig_->setLastBackoffTimestamp(0);
  persistedConfig_->setLastUploadedEventTimestampMillis(
      std::max(persistedConfig_->lastUploadedEventTimestampMillis(), lastEventEndTimestampMsec_));
  stopProcessingSKANResponseAndResetRetryCount();
  updateSchedule();
  if (!removeBundlesFromDatabaseWithIDs(uploadingBundleIDs_)) {
    APMLog(1, 23045, "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
           static_cast<int64_t>(kUploadSuspensionSeconds));
    suspendUploads();
  } else {
    suspendedUploadTimestamp_ = 0;
  }
  uploadingBundleIDs_.clear();

  // Whether anything is left: the queue and the raw events against one state of the database.
  bool hasData = false;
  if (network_ != nullptr && network_->isNetworkConnected() && database_ != nullptr) {
    database_->performReadsTogether([&] { hasData = hasDataToUpload(); });
  }
  if (hasData) {
    uploadData(turnStart);
  } else if (remoteConfig_->isExpired()) {
    uploadData(turnStart);
  } else if (ODM1Context_ != nullptr && ODM1Context_->isPSMRequestPostponed()) {
    ODM1Context_->setIsPSMRequestPostponed(false);
    retrievePSMResponse(ODM1Context_);
  } else {
    updateSchedule();
    scheduleSKANCVFetchAfterDataUpload();
  }
}

void APMMeasurement::incrementRetryCounter() {
  platform::Error error;
  if (!database_->incrementRetryCounterForBundlesWithIDs(uploadingBundleIDs_, &error) &&
      upload_helpers::hasError(error)) {
    APMLog(2, 23166, "Failed to update the bundles' retry counts. Error", error);
  }
}

bool APMMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs) {
  platform::Error error;
  if (database_->deleteBundlesWithRowIDs(bundleIDs, &error)) return true;
  APMLog(1, 23122, "Failed to delete bundles from database. Error", error);
  return false;
}

void APMMeasurement::suspendUploads() {
  // The mark is never 0, which would read as "no suspension", even at the first instant of uptime.
  suspendedUploadTimestamp_ = std::max(APMTimeIntervalSinceBoot(), upload_helpers::kEpsilon);
}
