// The controller's once-only component initialisation and the consent steps of start-up.
#include <utility>

#include "measurement/core/analytics.h"
#include "measurement/core/measurement.h"
#include "measurement/core/registration.h"
#include "measurement/data/audience.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/data/search_ad_reporter.h"
#include "measurement/data/session_reporter.h"
#include "measurement/data/tcf_client.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/file_paths.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/foundation/runtime_classes.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/utilities/app_environment.h"

namespace {

// Wraps each string value in a platform::Value under the same key; an empty map gives empty
// settings.
APMConsentSettingsUtil::Settings asSettings(const std::map<std::string, std::string>& map) {
  APMConsentSettingsUtil::Settings settings;
  for (const auto& [key, value] : map) settings[key] = platform::Value(value);
  return settings;
}

}  // namespace

// The open error is dropped; callers see only a null database.
std::shared_ptr<APMDatabase> APMMeasurement::openDatabase() const {
  platform::Error error;
  return APMDatabase::initWithDatabaseName(kDatabaseName, persistedConfig_, &error);
}

// Returns false only when there is no shared identity; a failed wipe is logged and start-up goes
// on.
bool APMMeasurement::initializeComponentsUpToDatabase() {
  noteStep("identity");
  identity_ = APMIdentity::sharedInstance();
  if (identity_ == nullptr) return false;
  APMMeasurementState::shared().setIdentity(identity_);

  noteStep("prospective consent");
  // Consent is settled before updateIdentifiers below, which decides from it whether to make an
  // app instance ID.
  setProspectiveConsentSettings();
  // The start-up settings were just read by setProspectiveConsentSettings; removing them keeps a
  // later launch from applying them again.
  APMAnalytics::removeStartUpConsentSettings();
  APMAnalytics::removeDeferredResetOnDeniedConsent();

  noteStep("wipe on app ID change");
  const std::string persistedAppID =
      persistedConfig_ ? persistedConfig_->appIDFromZMP().value_or("") : "";
  // The count is raised before the wipe, so an interrupted wipe leaves it at 1 or more and
  // shouldWipeDataWithAppID wipes again on the next launch; a failure at 9 makes 10 and ends the
  // forced wipes.
  if (shouldWipeDataWithAppID(appID_, identity_->appIDFromZMP(), persistedAppID)) {
    APMAnalytics::setResetRetryCount(APMAnalytics::resetRetryCount() + 1);
    if (wipeoutAnalyticsDataAndResetComponents()) {
      APMAnalytics::setResetRetryCount(0);
    } else {
      APMLog(4, 23208, "Failed to wipe out Analytics data");
    }
  }

  // The identity reads the advertising ID and tracking status, and makes the app instance ID when
  // consent allows one and there is none yet.
  noteStep("identity identifiers");
  identity_->updateIdentifiers();
  // A reset that could not finish in an earlier launch drew the ID the app has been told of since;
  // the identity takes it over, so that the bundles carry it.
  noteStep("app instance ID after reset");
  // The held ID is removed once taken over, so it is applied in one launch only.
  if (std::optional<std::string> held = APMAnalytics::appInstanceIDAfterReset();
      held.has_value() && !held->empty()) {
    identity_->setAppInstanceID(*held);
    APMAnalytics::removeAppInstanceIDAfterReset();
  }
  noteStep("update persisted app ID");
  // Runs after the wipe decision, so that decision compared against the value stored by the
  // previous launch.
  updatePersistedAppIDFromZMP();
  return true;
}

// Returns null when the database fails to open on both attempts, and the remote configuration is
// then not created.
std::shared_ptr<APMRemoteConfig> APMMeasurement::initializeDatabaseAndConfiguration() {
  noteStep("database");
  database_ = openDatabase();
  if (database_ == nullptr) {
    noteStep("database retry");
    database_ = openDatabase();
  }
  if (database_ == nullptr) return nullptr;

  noteStep("remote configuration");
  APMRemoteConfig::Environment environment;
  // The app's tracking authorisation comes from the identity once it reads one; unknown until then.
  environment.appDataConsentStatus = [] { return int64_t{-1}; };
  // Its stored configuration is read and parsed in turns of their own
  // (startMeasurementOnWorkerQueue); it takes the controller's place once that configuration is in
  // force.
  return APMRemoteConfig::initLeavingStoredConfig(appID_, database_, persistedConfig_,
                                                  experimentManager_, environment);
}

void APMMeasurement::initializeComponentsFromConfiguration(
    std::shared_ptr<APMRemoteConfig> config) {
  {
    // The assignment is made under remoteConfigMu_ before the shared limits and measurement state
    // take the same object.
    absl::MutexLock lock(&remoteConfigMu_);
    remoteConfig_ = std::move(config);
  }
  APMConfigLimits::setCurrent(remoteConfig_);
  APMMeasurementState::shared().setRemoteConfig(remoteConfig_);
  installConditionalUserPropertyHost();

  noteStep("audiences");
  // The session reporter must exist before installReporterHooks, which hands it to the hooks.
  audience_ = std::make_shared<APMAudience>(database_);
  noteStep("session reporter");
  sessionReporter_ = std::make_shared<APMSessionReporter>(persistedConfig_);
  installReporterHooks();

  noteStep("backup exclusion");
  platform::Error backupError;
  // A failure is logged only; start-up continues.
  if (!APMExcludeFileFromBackup(APMLibraryDirectoryPath(), &backupError)) {
    APMLog(5, 23015, "Failed to exclude directory from backup. Error", backupError.description());
  }
  noteStep("ready");
  APMLog(7, 23016, "Analytics is ready to receive events");
  APMMonitor::shared()->setEncodeContexts(DOZAppEnvironmentUtil::isFromAppStore());

  // Start-up's writes join the worker's batch, as events do: the events logged right after start
  // share its commit instead of waiting behind one sync per write.
  noteStep("stale data");
  platform::Error staleError;
  std::optional<bool> staleDeleted;
  // The time of the deletion is kept once the deletion is on disk.
  auto marks = std::make_shared<std::vector<std::function<void()>>>();
  // The first closure does the work inside the batch; the second runs with whether the batch
  // committed.
  writeInBatchOnWorkerQueue(
      [&] {
        // Cleared first, so the marks left behind come from the latest run of the closure.
        marks->clear();
        staleDeleted = database_->maybeDeleteStaleData(
            &staleError,
            [marks](std::function<void()> mark) { marks->push_back(std::move(mark)); });
        return true;
      },
      [marks](bool committed) {
        // Without a commit the marks are dropped and no deletion time is recorded.
        if (!committed) return;
        for (const auto& mark : *marks) mark();
      });
  // An empty result, whether the closure did not run or the deletion failed, is logged as a
  // failure.
  if (!staleDeleted.has_value()) {
    APMLog(5, 23018, "Unable to delete stale data. Error", staleError.description());
  }

  noteStep("consent defaults");
  updateConsentSettingsUtilWithRemoteConfig();

  noteStep("on-device measurement checks");
  checkPSMDependencyOnWorkerQueue();
  checkODM2DependencyOnWorkerQueue();
  maybeDeleteExpiredPSMValueOnWorkerQueue();
  noteStep("advertising state");
  // Copies the legacy "_zbraid" property into the campaign buffer before the next call deletes it,
  // so the call order matters.
  updateCachedAdCampaignInfoWithExistingGBRAIDProperty();
  removeLegacyGBRAIDUserProperty();

  // Before first open: the first bundles already carry "_npa" as the consent settles it.
  noteStep("non-personalised ads");
  setPersonalizedAdsUserPropertyOnWorkerQueue();

  noteStep("session number backfill");
  backfillSessionNumber();

  noteStep("first open");
  reportFirstOpenOnWorkerQueue();

  noteStep("stored campaign or deferred deep link");
  reportStoredCampaignOrRequestDeferredDeepLinkOnWorkerQueue();

  noteStep("app and OS updates");
  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();

  noteStep("group ID");
  // The group ID protocol starts only while the remote configuration has not expired and enables
  // it.
  if (!remoteConfig_->isExpired() && remoteConfig_->PSMGroupIDEnabled()) {
    initiateODMGroupIDProtocol();
  }
  noteStep("search-ad reporter");
  searchAdReporter_ =
      APMSearchAdReporter::initWithWorkerQueue(scheduler_->workerQueue(), persistedConfig_);
  // A null reporter is neither enabled nor started.
  if (searchAdReporter_) {
    searchAdReporter_->setSearchAdReporterEnabled(true);
    searchAdReporter_->start();
  }

  noteStep("TCF");
  APMTCFClient::Hooks hooks;
  // TCF consent takes the entry object's consent call: its priority check, its persisted layer
  // (so the next launch starts from it) and the "_dcu" event all apply.
  hooks.setConsent = [](const APMConsentSettingsUtil::Settings& consent, std::string_view key) {
    APMAnalytics::setConsent(consent, std::string(key));
  };
  hooks.logInternalEvent = [](std::string_view origin, std::string_view name,
                              const APMParameters& parameters) {
    // The reporters' parameters are copied into the object form that the entry object's logging
    // takes.
    APMObjectParameters objects(parameters.begin(), parameters.end());
    APMAnalytics::logInternalEventWithOrigin(std::string(origin), std::string(name), objects);
  };
  tcfClient_ = std::make_shared<APMTCFClient>(std::move(hooks));
  // The region is set before the TCF data is read, so that consent is derived with it.
  tcfClient_->setIsDMARegion(remoteConfig_->isDMARegion());
  tcfClientSetConsentFromData();

  noteStep("feature rollouts");
  // Stored feature rollouts are cleared when the named runtime class is absent.
  if (persistedConfig_ && persistedConfig_->zezuvizoFeatureRollouts().has_value() &&
      !APMClassExists("ROZUrerodAdeviz")) {
    persistedConfig_->setZezuvizoFeatureRollouts(std::nullopt);
  }

  noteStep("lifecycle notifications");
  subscribeForAppForegroundBackgroundNotifications();
}

// Chooses one consent layer in order: TCF, plist, start-up, then third-party; TCF is passed over
// when third-party settings exist and the current source is not TCF already. For example, with
// both non-empty and the current source the public API, the plist is tried next.
void APMMeasurement::setProspectiveConsentSettings() {
  using Settings = APMConsentSettingsUtil::Settings;
  const int64_t current = APMConsentSettingsUtil::consentSource();
  const Settings thirdParty = APMAnalytics::consentSettings3P();
  const Settings startUp = APMAnalytics::consentSettings1PStart();
  const Settings plist = APMConsentSettingsUtil::consentSettingsFromPlist();
  const Settings tcf = APMAnalytics::consentSettingsTCF();
  Settings chosen;
  int64_t source = kAPMConsentSourcePublicAPI;
  if (!tcf.empty() && APMConsentSettingsUtil::isConsentSourceHigherPriority(kAPMConsentSourceTCF) &&
      (thirdParty.empty() || current == kAPMConsentSourceTCF)) {
    chosen = tcf;
    source = kAPMConsentSourceTCF;
  } else if (!plist.empty() &&
             APMConsentSettingsUtil::isConsentSourceHigherPriority(kAPMConsentSourcePublicStart)) {
    chosen = plist;
    source = kAPMConsentSourcePublicStart;
  } else if (APMClassExists("ZOZOvuzadudi") && (current == kAPMConsentSourceInternalStart ||
                                                current == kAPMConsentSourceInternalAPI)) {
    // Clears consent and returns before any layer is applied or persisted.
    APMAnalytics::clearConsent();
    return;
  } else if (!startUp.empty() && APMConsentSettingsUtil::isConsentSourceHigherPriority(
                                     kAPMConsentSourceInternalStart)) {
    chosen = startUp;
    source = kAPMConsentSourceInternalStart;
  } else {
    chosen = thirdParty;
    source = kAPMConsentSourcePublicAPI;
  }
  // The third-party fallback may be empty, and any layer below the current source's priority is
  // skipped too.
  if (chosen.empty() || !APMConsentSettingsUtil::isConsentSourceHigherPriority(source)) return;
  APMConsentSettingsUtil::updateSettings(chosen, source);
  // Applied in memory and persisted with its source, so the next launch starts from the same
  // layer.
  APMAnalytics::persistConsentSettings(chosen, source);
}

void APMMeasurement::updateCachedAdCampaignInfoWithExistingGBRAIDProperty() {
  if (persistedConfig_ == nullptr || database_ == nullptr) return;
  // A non-empty buffer, whether stored as data or as a string, is left untouched.
  if (auto cached = persistedConfig_->adCampaignInfoBuffer()) {
    const std::vector<uint8_t>* data = cached->asData();
    if ((data && !data->empty()) || (cached->asString() && !cached->asString()->empty())) return;
  }
  platform::Error error;
  // The lookup error is ignored; with no stored property nothing is written.
  std::optional<APMUserAttribute> zbraid = database_->userAttributeWithName("_zbraid", &error);
  if (!zbraid) return;
  APMPBAdCampaignInfo info;
  // The property's last set time is converted from seconds to milliseconds for the campaign
  // timestamp.
  APMPBMessageSetInt64(info, APMPBAdCampaignInfo::kCampaignTimestampMillis,
                       APMMillisecondsFromSeconds(zbraid->lastSetTimestamp()));
  APMPBMessageSetString(info, APMPBAdCampaignInfo::kZbraid, zbraid->value().description());
  // If serialisation fails, the buffer stays unset.
  if (std::optional<std::string> encoded = info.protoBuffer()) {
    persistedConfig_->setAdCampaignInfoBuffer(
        platform::Value(platform::Value::Data(encoded->begin(), encoded->end())));
  }
}

void APMMeasurement::removeLegacyGBRAIDUserProperty() {
  if (database_ == nullptr) return;
  // The deletion joins the worker's batch, and its error is discarded.
  writeInBatchOnWorkerQueue([this] {
    platform::Error ignored;
    database_->deleteUserAttributeWithName("_zbraid", &ignored);
    return true;
  });
}

bool APMMeasurement::shouldWipeDataWithAppID(const std::string& /*appID*/,
                                             const std::string& appIDFromZMP,
                                             const std::string& persistedAppIDFromZMP) {
  // A count from 1 to 9 forces a wipe whatever the IDs say.
  const int64_t retries = APMAnalytics::resetRetryCount();
  if (retries >= 1 && retries <= 9) return true;
  // Both IDs must be non-empty: a stored "A" against an empty current ID never triggers a wipe.
  if (!appIDFromZMP.empty() && !persistedAppIDFromZMP.empty() &&
      appIDFromZMP != persistedAppIDFromZMP) {
    APMLog(4, 23294,
           "Analytics data will reset due to change in Duruzi App ID. Original ID, new ID",
           persistedAppIDFromZMP, appIDFromZMP);
    return true;
  }
  return false;
}

void APMMeasurement::updatePersistedAppIDFromZMP() {
  if (persistedConfig_ == nullptr || identity_ == nullptr) return;
  const std::string identityAppID = identity_->appIDFromZMP();
  // Written only when it differs from the stored value, which counts as empty when absent.
  if (identityAppID != persistedConfig_->appIDFromZMP().value_or("")) {
    persistedConfig_->setAppIDFromZMP(identityAppID);
  }
  // For origin "fa" the controller's own app ID overwrites the value just written.
  if (APMIdentifiers::sharedInstance().origin() == "fa") persistedConfig_->setAppIDFromZMP(appID_);
  // The other persisted app ID is cleared on every call that passes the null checks.
  persistedConfig_->setAppIDFromVoZoz(std::nullopt);
}

void APMMeasurement::updateConsentSettingsUtilWithRemoteConfig() {
  if (remoteConfig_ == nullptr) return;
  const std::optional<int64_t> before = APMConsentSettingsUtil::adPersonalization();
  const auto defaults = remoteConfig_->consentDefaults();
  const auto delegations = remoteConfig_->consentDelegations();
  // Defaults and delegations are replaced together, and only when either is non-empty; otherwise
  // the previous settings stay.
  if (!defaults.empty() || !delegations.empty()) {
    APMConsentSettingsUtil::setDefaultSettings(asSettings(defaults));
    APMConsentSettingsUtil::setDelegatedSettings(asSettings(delegations));
  }
  const auto regional = remoteConfig_->regionalDefaults();
  if (!regional.empty()) {
    APMConsentSettingsUtil::setRegionalDefaults(asSettings(regional));
  } else {
    // Empty regional defaults clear any earlier ones instead of keeping them.
    APMConsentSettingsUtil::setRegionalDefaults(std::nullopt);
  }
  // A changed ad-personalisation consent asks the next bundling to refresh "_npa".
  const std::optional<int64_t> after = APMConsentSettingsUtil::adPersonalization();
  // A change from none to 1 triggers it; a change from 1 to none does not, because after then has
  // no value.
  if (after.has_value() && after != before) setShouldUpdateNPAUserProperty(true);
}

void APMMeasurement::tcfClientSetConsentFromData() {
  if (tcfClient_ != nullptr) tcfClient_->setConsentFromTCFData();
}

void APMMeasurement::backfillSessionNumber() {
  if (persistedConfig_ == nullptr || database_ == nullptr) return;
  // Backfills only while the stored session number is 0.
  if (persistedConfig_->sessionNumber() != 0) return;
  platform::Error error;
  std::shared_ptr<APMEventAggregates> aggregates = database_->eventAggregatesWithName("_s", &error);
  // A non-zero error code with no aggregates is a failed query, which is logged while the number
  // stays 0; no aggregates without an error means no sessions, so 0 is stored.
  if (aggregates == nullptr && error.code() != 0) {
    APMLog(1, 23063, "Unable to query event aggregates. Name, error", APMEventNameForDisplay("_s"),
           error.description());
    return;
  }
  // Sets the session number to the lifetime count of "_s" events.
  persistedConfig_->setSessionNumber(aggregates ? aggregates->lifetimeCount() : 0);
}

// The reporters below the controller log their automatic events through the facade and set their
// user properties on the worker queue; the screen-view reporter reaches the session reporter.
void APMMeasurement::installReporterHooks() {
  APMInstallReporterEventLogger();
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The setter holds only a weak pointer, so calls made after the controller is gone do nothing.
  APMReporterHooks::setUserPropertySetter(
      [weak](const std::string& name, std::optional<APMValue> value, const std::string& origin) {
        auto self = weak.lock();
        if (self == nullptr) return;
        const double now = platform::dispatch::runtimeClock()->nowSeconds();
        // A removal carries a placeholder value; only the name counts.
        std::optional<APMUserAttribute> attribute = APMUserAttribute::initWithOrigin(
            origin.empty() ? "auto" : origin, name, value.value_or(APMValue(0.0)), now);
        if (!attribute) return;
        if (value.has_value()) {
          self->setUserAttribute(std::move(attribute));
        } else {
          self->removeUserAttribute(std::move(attribute));
        }
      });
  APMReporterHooks::setSessionReporter(sessionReporter_);
}
