// The remote-configuration fetch: a conditional GET of the app's measurement configuration, and
// the handling of the reply. A new configuration is decoded, checked against this app, handed to
// the remote configuration and its audiences to the audience store in one database transaction;
// only a committed one replaces the server's validators ("Last-Modified", "ETag"). 304 and 404 only
// renew the update time. A failing fetch shares the upload's failure and back-off times, so it
// delays uploads too.
//
// Invariants of a configuration's arrival (the reply's way from its completion to its switch):
// - Every worker turn of an arrival stays within 50 ms of the thread's processor time for any
//   reply the limits admit: the arrival is split into named turns
//   (continueRemoteConfigArrivalLater: "remoteConfigArrival:read", ":step", ":parse", ":switch",
//   then ":end" and the release turns), none doing another's work. Judged in the optimised build
//   by bench/turn_check.h over every worker item of audience_bench (BM_ConfigurationArrivalTurns,
//   BM_ArrivalInState/...) and config_reply_bench (the "filled/" and "honest/" rows).
// - The completion copies the body and reads nothing of it; the read takes no generation; each
//   step stages audiences and parses nothing; the settings are parsed once, a part a turn; the
//   switch applies without parsing again
//   (ConfigFetchTest.TheCompletionTheReadEachStepTheParseAndTheSwitchAreTurnsOfTheirOwn). The
//   settings and the audiences go in together, never in the turn that staged the last audiences
//   (ConfigFetchTest.TheSettingsAndTheAudiencesAreStoredInATurnOfTheirOwn). A program loads in a
//   turn of its own and every runtime let go ends in a turn after the switch
//   (ConfigFetchTest.AProgramLoadsInATurnOfItsOwnAndTheRuntimesLetGoEndAfterTheSwitch). The
//   fetch ends, and the upload it sets off starts, in turns of their own after the switch
//   (ConfigFetchTest.TheFetchEndsAndItsUploadBundlesInTurnsOfTheirOwnAfterTheSwitch).
// - Generations: an arrival owns its staging by the generation it takes at its first step (one
//   refused there takes it at its switch), past every generation the process has taken in any
//   database file (APMAudience::stageAudiences, APMDatabase::beginFilterArrival). Once another
//   arrival has begun or been switched in, a stale arrival's steps and switch do nothing and the
//   stored audiences stay (AudienceTest.AnArrivalOwnsItsStagingAndAnotherOnesStepsAndSwitchFail,
//   AudienceTest.TheNextArrivalDropsWhatAStoppedOneStaged).
// - The arrival's own hold: from its completion to its end an arrival holds uploads and fetches
//   with a count of its own (configurationArrivals_), which only its own end gives back; the
//   request's flag, a membership reply, a conversion value or another arrival's end do not
//   (ConfigFetchTest.NoOtherCompletionEndsAnArrivalsHoldOnUploads). Every caller of the
//   readiness check waits for it: the configuration fetch and the conversion-value fetch of
//   becoming active too (ConfigFetchTest.AnArrivalPutsOffBothFetchesOfBecomingActive).
// - A switch whose transaction rolls back puts back in memory what was in force before
//   (exchangeParsed again), so memory and disk hold the same configuration
//   (ConfigFetchTest.ARefusedConfigurationKeepsTheStoredOneInMemoryAndOnDisk).
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "measurement/core/measurement.h"
#include "measurement/data/audience.h"
#include "measurement/data/identity.h"
#include "measurement/data/tcf_client.h"
#include "measurement/foundation/event_editing.h"
#include "measurement/foundation/monitor.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/rules/runtime.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "message_runtime/wire_reader.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/process_allocator.h"
#include "platform/utilities/network.h"

namespace config_fetch_helpers {

double nowSeconds() { return platform::dispatch::runtimeClock()->nowSeconds(); }

bool isAccepted(int status) {
  return status == kVUZAvavoduHTTPStatusOK || status == kVUZAvavoduHTTPStatusNoContent ||
         status == kVUZAvavoduHTTPStatusNotModified || status == kVUZAvavoduHTTPStatusNotFound;
}

std::optional<std::string> headerValue(const std::optional<VUZHTTPResponse>& response,
                                       std::string_view name) {
  if (!response) return std::nullopt;
  auto it = response->allHeaderFields.find(name);
  if (it == response->allHeaderFields.end()) return std::nullopt;
  return it->second;
}

}  // namespace config_fetch_helpers

absl::StatusOr<APMConfigurationReply> APMSplitMeasurementConfig(std::string_view body) {
  // The audiences' field, as the message defines it.
  const uint32_t audiencesTag =
      APMPBMeasurementConfig::classSchema().fields[APMPBMeasurementConfig::kAudiences].tag;
  const uint32_t eventConfigsTag =
      APMPBMeasurementConfig::classSchema().fields[APMPBMeasurementConfig::kEventConfig].tag;
  size_t eventConfigs = 0;
  const size_t mostSettingsBytes =
      measurement_messages::MaxEncodedBytes(kAPMConfigurationSettingsLimits);
  APMConfigurationReply reply;
  std::string_view rest = body;
  while (!rest.empty()) {
    measurement_messages::WireField field;
    if (!measurement_messages::ReadWireField(&rest, &field)) {
      return absl::InvalidArgumentError("the configuration does not decode");
    }
    if (field.tag == audiencesTag && field.wireType == PB_WT_STRING) {
      // Encodings past the most audiences a configuration may hold are counted, not kept: such
      // a configuration's audiences are refused whole.
      if (reply.audiences.size() <= kAPMConfigurationMostAudiences) {
        reply.audiences.push_back(field.value);
      }
      ++reply.audienceCount;
      continue;
    }
    if (field.tag == eventConfigsTag && ++eventConfigs > kAPMConfigurationMostEventConfigs) {
      return absl::InvalidArgumentError("the configuration holds too many event configurations");
    }
    if (reply.settingsBytes.size() + field.whole.size() > mostSettingsBytes) {
      return absl::InvalidArgumentError("the configuration's settings hold too much");
    }
    reply.settingsBytes.append(field.whole);
  }
  std::optional<APMPBMeasurementConfig> settings =
      APMPBMeasurementConfig::initWithBuffer(reply.settingsBytes, kAPMConfigurationSettingsLimits);
  if (!settings) return absl::InvalidArgumentError("the configuration does not decode");
  reply.settings = *std::move(settings);
  return reply;
}

void APMMeasurement::fetchRemoteConfig() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("fetchRemoteConfig");
  if (remoteConfig_ == nullptr || network_ == nullptr) return;
  const int64_t libraryVersion = APMIdentity::rudAvidereruziLibraryVersion();
  std::optional<platform::URL> url = remoteConfig_->remoteConfigURLWithPlatform(
      "ios", libraryVersion, APMPRuntime::runtimeVersion());
  if (!url) {
    APMLog(2, 23125, "Invalid server URL to get configuration");
    return;
  }
  APMLog(8, 23126, "Fetching configuration from the server");

  std::map<std::string, std::string> headers;
  if (persistedConfig_ && persistedConfig_->configZMPVersion() == libraryVersion) {
    // A validator stored as anything but text is no validator.
    std::optional<platform::Value> lastModified =
        persistedConfig_->configServerLastModifiedString();
    if (lastModified && lastModified->asString() && !lastModified->asString()->empty()) {
      headers["If-Modified-Since"] = *lastModified->asString();
    }
    std::optional<std::string> etag = persistedConfig_->configServerETag();
    if (etag && !etag->empty()) headers["If-None-Match"] = *etag;
  }

  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(remoteConfig_->networkTimeout());
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  network_->getURL(
      url->string(), headers, scheduler_->workerQueue(), shouldUseBackgroundSession(),
      [weak](const std::optional<VUZHTTPResponse>& response, const std::string& data,
             const absl::Status& error) {
        std::shared_ptr<APMMeasurement> self = weak.lock();
        if (!self) return;
        self->isNetworkRequestPending_ = false;
        self->networkRemoteConfigFetchCompletionHandler(response, data, error);
      },
      kAPMConfigurationMaxReplyBytes);
}

void APMMeasurement::networkRemoteConfigFetchCompletionHandler(
    const std::optional<VUZHTTPResponse>& response, const std::string& data,
    const absl::Status& error) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("networkRemoteConfigFetchCompletionHandler");
  const double now = config_fetch_helpers::nowSeconds();
  const int status = response ? response->statusCode : 0;
  APMLog(8, 23127, "Fetched configuration. Status code", static_cast<int64_t>(status));

  // A 404 or a 304 reads no body: one past the reply's cap (an error page) is still the answer.
  const bool bodyUnread =
      status == kVUZAvavoduHTTPStatusNotFound || status == kVUZAvavoduHTTPStatusNotModified;
  if ((!error.ok() && !(bodyUnread && absl::IsResourceExhausted(error))) ||
      !config_fetch_helpers::isAccepted(status)) {
    APMLog(3, 23128, "Network request failed to fetch remote config. Code, Error",
           static_cast<int64_t>(status), error.ToString());
    if (persistedConfig_) {
      persistedConfig_->setLastFailedUploadTimestamp(now);
      if (status == kVUZAvavoduHTTPStatusCodeUnavailable ||
          status == kVUZAvavoduHTTPStatusCodeCannotAcceptTraffic) {
        persistedConfig_->setLastBackoffTimestamp(now);
      }
    }
    APMLog(3, 23129, "Network fetch failed. Will retry later. Code, error",
           static_cast<int64_t>(status), error.ToString());
    updateSchedule();
    return;
  }

  if (persistedConfig_) {
    persistedConfig_->setLastFailedUploadTimestamp(0);
    persistedConfig_->setLastBackoffTimestamp(0);
  }
  if (status == kVUZAvavoduHTTPStatusNotFound || status == kVUZAvavoduHTTPStatusNotModified) {
    if (status == kVUZAvavoduHTTPStatusNotFound) {
      APMLog(3, 23130, "Configuration not found. Using default configuration");
    } else {
      APMLog(8, 23131, "Configuration has not been modified. Using the same configuration. Code",
             static_cast<int64_t>(status));
    }
    recordRemoteConfigUpdateTime(now, 23132, "Failed to update config last set timestamp. Error");
  } else {
    APMLog(8, 23133, "Successfully fetched configuration from the server. Code, size",
           static_cast<int64_t>(status), response->expectedContentLength);
    recordRemoteConfigUpdateTime(now, 23134, "Failed to set last set timestamp in database. Error");
    if (!data.empty()) {
      // The fetch is not over until its configuration is in: no other fetch or upload starts
      // while its audiences arrive. The arrival holds a count of its own, which only its end
      // gives back: the request's flag is any completion's to clear (a membership reply's, a
      // conversion value's), and another arrival's end is not this one's.
      ++configurationArrivals_;
      std::weak_ptr<APMMeasurement> weak = weak_from_this();
      applyRemoteConfig(
          data, [weak, lastModified = config_fetch_helpers::headerValue(response, "Last-Modified"),
                 etag = config_fetch_helpers::headerValue(response, "ETag")](bool applied) {
            std::shared_ptr<APMMeasurement> self = weak.lock();
            if (!self) return;
            --self->configurationArrivals_;
            if (applied && self->persistedConfig_) {
              self->persistedConfig_->setConfigServerLastModifiedString(lastModified);
              self->persistedConfig_->setConfigServerETag(etag);
              self->persistedConfig_->setConfigZMPVersion(
                  APMIdentity::rudAvidereruziLibraryVersion());
            }
            self->finishRemoteConfigFetch();
          });
      return;
    }
  }
  finishRemoteConfigFetch();
}

void APMMeasurement::finishRemoteConfigFetch() {
  updateAdsOnDeviceConversionMeasurement();
  if (remoteConfig_ && remoteConfig_->PSMGroupIDEnabled()) initiateODMGroupIDProtocol();
  if (shouldRequestDeferredDeepLinkAfterConfigFetch_) {
    shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
    requestDeferredDeepLink();
  } else {
    // The upload the fetch sets off starts in a turn of its own.
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:uploadAfterFetch", [weak] {
      if (auto self = weak.lock()) self->uploadDataOrRegisterAlarm();
    });
  }
  if (tcfClient_ && remoteConfig_) tcfClient_->setIsDMARegion(remoteConfig_->isDMARegion());
}

void APMMeasurement::recordRemoteConfigUpdateTime(double now, int64_t failureCode,
                                                  std::string_view failureMessage) {
  if (database_ == nullptr) return;
  platform::Error error;
  if (!database_->updateRemoteConfigSuccessfulTimestamp(now, &error)) {
    APMLog(1, failureCode, failureMessage, error);
    suspendUploads();
    return;
  }
  suspendedUploadTimestamp_ = 0;
}

// A fetched configuration on its way in: the reply (what its audiences are decoded from), the
// settings it will apply, its audiences' arrival and the settings parsed. Each part of its way is
// a worker turn of its own: the reply read, each step of the audiences, each part of the parse
// (the settings; the program loaded; the rest), and the settings stored and put in force with the
// switch.
struct APMMeasurement::ArrivingConfig {
  std::string body;
  std::optional<APMPBMeasurementConfig> settings;
  std::optional<APMAudienceArrival> arrival;
  bool staged = false;
  std::shared_ptr<APMRemoteConfig> parsed;
  std::optional<APMRemoteConfig::ParsePart> parsing;
  std::function<void(bool)> done;
  // What the allocator held free when it began: what its end may hand back is what it freed.
  size_t freeHeapAtStart = 0;
};

void APMMeasurement::applyRemoteConfig(const std::string& body, std::function<void(bool)> done) {
  if (database_ == nullptr || remoteConfig_ == nullptr) return done(false);
  auto arriving = std::make_shared<ArrivingConfig>();
  arriving->body = body;
  arriving->done = std::move(done);
  arriving->freeHeapAtStart = platform::freeHeapBytes();
  continueRemoteConfigArrivalLater(std::move(arriving));
}

void APMMeasurement::endRemoteConfigArrival(std::shared_ptr<ArrivingConfig> arriving,
                                            bool applied) {
  // The fetch ends in a turn of its own, never in the switch's (or the turn that refused the
  // reply): what follows it (the validators stored, an upload started) is work of its own.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "remoteConfigArrival:end", [done = std::move(arriving->done), applied] { done(applied); });
  // Once the arrival is over (whatever its end), what it holds goes in a turn of its own: the
  // reply, the decoded settings and audiences, and what the parse holds now (the configuration
  // replaced, or the one refused). A program runtime it held (the one replaced, one that failed
  // to load) ends in a turn of its own, each: ending one frees every object its program made.
  // Then what the arrival's turns freed past the heap the process keeps goes back to the system,
  // in another.
  scheduler_->scheduleOnWorkerQueueBlockID(
      "releaseConfigurationArrival", [weak, arriving = std::move(arriving)]() mutable {
        std::vector<std::shared_ptr<APMPEventEditing>> programs;
        if (arriving->parsed) programs = arriving->parsed->dropParsed();
        const size_t freeBefore = arriving->freeHeapAtStart;
        arriving.reset();
        std::shared_ptr<APMMeasurement> self = weak.lock();
        if (!self) return;
        for (std::shared_ptr<APMPEventEditing>& program : programs) {
          self->scheduler_->scheduleOnWorkerQueueBlockID(
              "releaseConfigurationArrivalProgram",
              [program = std::move(program)]() mutable { program.reset(); });
        }
        self->scheduler_->scheduleOnWorkerQueueBlockID(
            "releaseConfigurationArrivalMemory",
            [freeBefore] { platform::handFreedMemoryBack(freeBefore); });
      });
}

void APMMeasurement::continueRemoteConfigArrivalLater(std::shared_ptr<ArrivingConfig> arriving) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // Each kind of turn under its own name, as the scheduler's turn observer sees them.
  const std::string_view blockID =
      !arriving->settings                      ? "remoteConfigArrival:read"
      : arriving->arrival && !arriving->staged ? "remoteConfigArrival:step"
      : !arriving->parsed || arriving->parsing ? "remoteConfigArrival:parse"
                                               : "remoteConfigArrival:switch";
  scheduler_->scheduleOnWorkerQueueBlockID(
      blockID, [weak, arriving = std::move(arriving)]() mutable {
        if (std::shared_ptr<APMMeasurement> self = weak.lock()) {
          self->continueRemoteConfigArrival(std::move(arriving));
        }
      });
}

bool APMMeasurement::readRemoteConfig(ArrivingConfig& arriving) {
  absl::StatusOr<APMConfigurationReply> reply = APMSplitMeasurementConfig(arriving.body);
  if (!reply.ok()) {
    APMLog(2, 23135, "Configuration data is invalid.");
    return false;
  }
  const std::string appID = identity_ ? identity_->appIDFromZMP() : std::string();
  if (APMPBMessageGetString(reply->settings, APMPBMeasurementConfig::kAppId).value_or("") !=
      appID) {
    APMLog(2, 23136, "Configuration does not have valid Duruzi App ID.");
    return false;
  }
  arriving.settings = std::move(reply->settings);
  if (audience_ != nullptr) {
    // The audiences are decoded one at a time by the steps that meet them, from the reply's
    // bytes, which the arrival keeps.
    arriving.arrival.emplace(std::move(reply->audiences), reply->audienceCount);
    // Validated against the limits the new configuration sets, as it will be in force when they
    // are; only the settings they are read from are read here.
    arriving.arrival->setLimits(APMAudienceLimits::of(*APMRemoteConfig::readerOfSettings(
        appID, *arriving.settings, APMRemoteConfig::audienceLimitSettingNames())));
  }
  return true;
}

void APMMeasurement::continueRemoteConfigArrival(std::shared_ptr<ArrivingConfig> arriving) {
  if (!arriving->settings) {
    if (!readRemoteConfig(*arriving)) return endRemoteConfigArrival(std::move(arriving), false);
    return continueRemoteConfigArrivalLater(std::move(arriving));
  }
  if (arriving->arrival && !arriving->staged) {
    switch (audience_->stageAudiences(*arriving->arrival)) {
      case APMAudience::ArrivalStep::kMore:
        return continueRemoteConfigArrivalLater(std::move(arriving));
      case APMAudience::ArrivalStep::kFailed:
        if (arriving->arrival->undecodable()) {
          APMLog(2, 23135, "Configuration data is invalid.");
        } else {
          APMLog(2, 23137, "Failed to update audiences with new server configuration",
                 static_cast<int64_t>(arriving->body.size()));
        }
        return endRemoteConfigArrival(std::move(arriving), false);
      case APMAudience::ArrivalStep::kStaged:
        APMLog(8, 23146, "Audiences of the new configuration staged. Audiences, steps",
               static_cast<int64_t>(arriving->arrival->audiencesDone()),
               static_cast<int64_t>(arriving->arrival->steps()));
        arriving->staged = true;
        return continueRemoteConfigArrivalLater(std::move(arriving));
    }
  }
  if (!arriving->parsed || arriving->parsing) {
    // Parsed once, a part a turn; the switch puts what was parsed in force.
    if (!arriving->parsed) {
      arriving->parsed = APMRemoteConfig::readerOf(remoteConfig_->appID());
      arriving->parsing = APMRemoteConfig::ParsePart::kSettings;
    }
    arriving->parsing = arriving->parsed->parsePart(*arriving->settings, *arriving->parsing);
    return continueRemoteConfigArrivalLater(std::move(arriving));
  }
  const bool committed = commitRemoteConfig(*arriving);
  endRemoteConfigArrival(std::move(arriving), committed);
}

bool APMMeasurement::commitRemoteConfig(ArrivingConfig& arriving) {
  // What is in force goes into the parsed configuration as the new one comes out of it, and back
  // if the database rolls the new one back: nothing is decoded or parsed again here.
  bool applied = false;
  const bool committed = database_->performTransaction([&]() -> bool {
    // The settings go into the configuration in force (moved: they may be megabytes).
    if (!remoteConfig_->updateMeasurementConfig(*std::move(arriving.settings), arriving.parsed)) {
      APMLog(2, 23138, "Failed to update configuration with new server configuration",
             static_cast<int64_t>(arriving.body.size()));
      return false;
    }
    applied = true;
    updateConsentSettingsUtilWithRemoteConfig();
    if (audience_ == nullptr || !arriving.arrival ||
        !audience_->switchInAudiences(*arriving.arrival)) {
      APMLog(2, 23137, "Failed to update audiences with new server configuration",
             static_cast<int64_t>(arriving.body.size()));
      return false;
    }
    return true;
  });
  if (arriving.arrival) audience_->endArrival(*arriving.arrival);
  if (!committed && applied) {
    // The remote configuration took the new one in memory; the database kept the old one.
    remoteConfig_->exchangeParsed(arriving.parsed);
    updateConsentSettingsUtilWithRemoteConfig();
  }
  return committed;
}
