/*
 * Keeps this installation's measurement identity: the app instance ID and hashed resettable device
 * ID, both stored in the persisted config, plus limited ad tracking, a consent status code, the
 * vendor identifier, session stitching tokens and an ephemeral ID. APMDefaultIdentitySupport wraps
 * an optional platform support object, and every query falls back to a default when none is
 * installed. APMIdentity gathers the stored fields in updateIdentifiersLocked under mu_, weighing
 * consent settings and the current remote config, and redoes that refresh only after the config's
 * cache time. An EventScope lets a batch of getters share one refresh when kept answers are
 * enabled. APMIdentifiers answers process-wide, using the measurement state's identity if there is
 * one and otherwise APMIdentity::sharedInstance.
 */
#include "measurement/data/identity.h"

#include <cctype>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/current_remote_config.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/diversion_key.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/kept_answers.h"
#include "measurement/foundation/library_version.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/foundation/service_file.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"

namespace {

// Main-bundle key that gates identifierForVendor; it counts only when numeric, and if it is absent
// the optional stays unset and collection is allowed.
constexpr char kIDFVCollectionKey[] = "DURUZI_ANALYTICS_IDFV_COLLECTION_ENABLED";
// Lifetime of a stitching token, in seconds (86400 = 24 hours), applied only while no user ID is
// available.
constexpr double kStitchingTokenLifetime = 86400;

// Guards only the shared identity slot returned by sharedIdentity().
ABSL_CONST_INIT platform::dispatch::ProcessMutex gIdentityMuHolder;
ABSL_CONST_INIT absl::Mutex& gIdentityMu = gIdentityMuHolder.get();
// The slot is allocated once and never destroyed, so it stays usable during static destruction.
std::shared_ptr<APMIdentity>& sharedIdentity() {
  static auto* identity = new std::shared_ptr<APMIdentity>;
  return *identity;
}

// One lock covers both the platform slot and the cached wrapper, so installing a platform and
// dropping the old wrapper happen as one step.
ABSL_CONST_INIT platform::dispatch::ProcessMutex gSupportMuHolder;
ABSL_CONST_INIT absl::Mutex& gSupportMu = gSupportMuHolder.get();
std::shared_ptr<APMIdentitySupport>& platformSupport() {
  static auto* support = new std::shared_ptr<APMIdentitySupport>;
  return *support;
}
// Cached wrapper built lazily from platformSupport(); null after every setPlatformIdentitySupport
// call.
std::shared_ptr<APMDefaultIdentitySupport>& sharedSupport() {
  static auto* support = new std::shared_ptr<APMDefaultIdentitySupport>;
  return *support;
}

}  // namespace

// --- APMDefaultIdentitySupport ---

std::shared_ptr<APMDefaultIdentitySupport> APMDefaultIdentitySupport::sharedInstance() {
  absl::MutexLock lock(&gSupportMu);
  auto& support = sharedSupport();
  // The wrapper captures whichever platform is installed at this moment; a later
  // setPlatformIdentitySupport makes the next call build a new one, while holders of the old
  // wrapper keep it.
  if (support == nullptr) support = std::make_shared<APMDefaultIdentitySupport>(platformSupport());
  return support;
}

void APMDefaultIdentitySupport::setPlatformIdentitySupport(
    std::shared_ptr<APMIdentitySupport> platform) {
  absl::MutexLock lock(&gSupportMu);
  // Clearing the cached wrapper makes the next sharedInstance wrap the new platform.
  platformSupport() = std::move(platform);
  sharedSupport() = nullptr;
}

APMDefaultIdentitySupport::APMDefaultIdentitySupport(std::shared_ptr<APMIdentitySupport> platform)
    : platform_(std::move(platform)) {
  auto monitor = APMMonitor::shared();
  // With no platform every query below answers a default: false, -1 or nullopt.
  if (platform_ == nullptr) {
    monitor->logWithLevel(4, 44003,
                          "DuruziRudAvidereruziIdentitySupport dependency is not currently linked. "
                          "IDFA will not be accessible.");
    return;
  }
  monitor->logWithLevel(7, 44000, "DuruziRudAvidereruziIdentitySupport dependency is linked.");
  // hasLimitedAdTracking is taken as the sign that the AdSupport framework is linked.
  if (platform_->hasLimitedAdTracking()) {
    monitor->logWithLevel(7, 44001, "The AdSupport Framework is linked.");
  } else {
    monitor->logWithLevel(4, 44002,
                          "The AdSupport Framework is not currently linked. Some features will not "
                          "function properly. See docs/architecture.md, measurement identity.");
  }
}

bool APMDefaultIdentitySupport::hasAppDataConsentStatus() const {
  return platform_ != nullptr && platform_->hasAppDataConsentStatus();
}

int64_t APMDefaultIdentitySupport::appDataConsentStatus() const {
  // -1 only without a platform; updateIdentifiersLocked reads this only after
  // hasAppDataConsentStatus returned true.
  return platform_ ? platform_->appDataConsentStatus() : -1;
}

bool APMDefaultIdentitySupport::hasLimitedAdTracking() const {
  return platform_ != nullptr && platform_->hasLimitedAdTracking();
}

bool APMDefaultIdentitySupport::limitedAdTracking() const {
  // Derived from the ID rather than asked of the platform: with no platform the ID is nullopt, so
  // this returns true.
  std::optional<std::string> id = resettableDeviceID();
  return !id.has_value() || id->empty() || *id == APMIdentity::kZeroDeviceID;
}

// The platform objects installed here answer at once, so the read needs no bounded wait.
std::optional<std::string> APMDefaultIdentitySupport::resettableDeviceID() const {
  return platform_ ? platform_->resettableDeviceID() : std::nullopt;
}

std::optional<std::string> APMDefaultIdentitySupport::identifierForVendor() const {
  return platform_ ? platform_->identifierForVendor() : std::nullopt;
}

// --- APMIdentity ---

std::shared_ptr<APMIdentity> APMIdentity::sharedInstance() {
  absl::MutexLock lock(&gIdentityMu);
  auto& identity = sharedIdentity();
  // A null result is not cached, so the next call tries to build the identity again.
  if (identity == nullptr) {
    identity = initWithPersistedConfig(APMPersistedConfig::sharedInstance());
    if (identity == nullptr) {
      APMMonitor::shared()->logWithLevel(2, 20003, "Identity's shared instance is nil");
    }
  }
  return identity;
}

void APMIdentity::resetSharedInstanceForTesting() {
  absl::MutexLock lock(&gIdentityMu);
  // The next sharedInstance builds a fresh identity from the persisted config.
  sharedIdentity() = nullptr;
}

std::shared_ptr<APMIdentity> APMIdentity::initWithPersistedConfig(
    std::shared_ptr<APMPersistedConfig> persistedConfig) {
  // Returns null instead of constructing, because the methods below dereference persistedConfig_
  // without checking it.
  if (persistedConfig == nullptr) {
    APMMonitor::shared()->logWithLevel(
        2, 20004,
        "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  return std::make_shared<APMIdentity>(std::move(persistedConfig));
}

APMIdentity::APMIdentity(std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {
  auto monitor = APMMonitor::shared();
  if (auto service = APMDuruziServiceFileUtil::dictionaryFromDuruziServiceInfoPlist()) {
    auto found = service->find("DURUZI_APP_ID");
    // Only a string value is taken; otherwise appIDFromZMP_ stays empty until setAppIDFromZMP
    // fills it.
    if (found != service->end() && found->second.asString() != nullptr) {
      appIDFromZMP_ = *found->second.asString();
    }
  }
  const platform::BundleInfo& bundle = platform::BundleInfo::main();
  // A non-numeric value is ignored and leaves isIDFVCollectionEnabled_ unset.
  if (const platform::Value* idfv = bundle.object(kIDFVCollectionKey);
      idfv != nullptr && idfv->isNumber()) {
    isIDFVCollectionEnabled_ = idfv->toBool().value_or(false);
    monitor->logWithLevel(7, 20009, "%@ = %@", std::string(kIDFVCollectionKey),
                          std::string(*isIDFVCollectionEnabled_ ? "YES" : "NO"));
  }
  appID_ = bundle.identifier();
  versionFields_ = numericFieldsFromAppVersionNumeric(bundle.version());
  // A first app instance ID is stored only when none exists and analytics storage is allowed;
  // otherwise updateIdentifiersLocked generates one later.
  if (persistedConfig_ && !persistedConfig_->appInstanceID().has_value() &&
      !APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    persistedConfig_->setAppInstanceID(randomAppInstanceID());
  }
}

int64_t APMIdentity::rudAvidereruziLibraryVersion() {
  return APMLibraryVersionFromString(kAPMLibraryVersionString);
}

// Splits on dots, skips empty parts and keeps only the digits of each part. Example: "1.2b..3"
// yields [1, 2, 3] and logs once for "2b"; a part with no digits, such as "x", yields 0.
std::vector<int64_t> APMIdentity::numericFieldsFromAppVersionNumeric(std::string_view version) {
  std::vector<int64_t> fields;
  const std::vector<std::string> parts = absl::StrSplit(std::string(version), '.');
  for (const std::string& field : parts) {
    if (field.empty()) continue;
    std::string digits;
    bool dropped = false;
    for (char c : field) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        digits.push_back(c);
      } else {
        dropped = true;
      }
    }
    if (dropped) {
      APMMonitor::shared()->logWithLevel(5, 20002,
                                         "app version numeric has non-numeric characters");
    }
    int64_t value = 0;
    // Digits beyond the int64 range make SimpleAtoi fail, and the field becomes 0.
    if (!digits.empty() && !absl::SimpleAtoi(digits, &value)) value = 0;
    fields.push_back(value);
  }
  return fields;
}

std::string APMIdentity::randomAppInstanceID() { return APMRandomAppInstanceID(); }

// Seconds from the runtime clock; the ID cache age and token expiry are measured in this unit.
double APMIdentity::now() { return platform::dispatch::runtimeClock()->nowSeconds(); }

std::optional<int64_t> APMIdentity::versionField(size_t index) const {
  // Out of range gives nullopt, so a missing field can be told apart from a field of 0.
  if (index >= versionFields_.size()) return std::nullopt;
  return versionFields_[index];
}

bool APMIdentity::isFromAppStore() const { return APMAEU::isFAS(); }

void APMIdentity::updateIdentifiers() {
  absl::MutexLock lock(&mu_);
  updateIdentifiersLocked();
}

APMIdentity::EventScope::EventScope(APMIdentity* identity) : identity_(identity) {
  if (identity_ == nullptr) return;
  absl::MutexLock lock(&identity_->mu_);
  // Scopes nest: only the outermost entry clears the cached answers, so inner scopes reuse what
  // the outer one read. The destructor only decrements, and the identity must outlive the scope.
  if (identity_->eventScopes_++ == 0) {
    identity_->refreshedInEventScope_ = false;
    identity_->appInstanceIDInEventScope_.reset();
    identity_->analyticsStorageDeniedInEventScope_.reset();
  }
}

bool APMIdentity::analyticsStorageDenied() {
  {
    // A cached answer exists only if an earlier call in this scope stored one with kept answers
    // enabled.
    absl::MutexLock lock(&mu_);
    if (eventScopes_ > 0 && analyticsStorageDeniedInEventScope_) {
      return *analyticsStorageDeniedInEventScope_;
    }
  }
  // mu_ is not held while consent settings are read; the lock is taken again to store the answer.
  const bool denied = APMConsentSettingsUtil::isAnalyticsStorageDenied();
  absl::MutexLock lock(&mu_);
  if (eventScopes_ > 0 && APMKeptAnswersEnabled()) analyticsStorageDeniedInEventScope_ = denied;
  return denied;
}

APMIdentity::EventScope::~EventScope() {
  if (identity_ == nullptr) return;
  absl::MutexLock lock(&identity_->mu_);
  --identity_->eventScopes_;
}

// Caller holds mu_. Within a scope that has already refreshed, this returns at once.
void APMIdentity::updateIdentifiersLocked() {
  if (eventScopes_ > 0 && refreshedInEventScope_) return;
  // Set before any work, so the cache-hit return below also counts as this scope's refresh.
  refreshedInEventScope_ = eventScopes_ > 0 && APMKeptAnswersEnabled();
  appInstanceIDInEventScope_.reset();
  const std::shared_ptr<APMRemoteConfig> config = APMCurrentRemoteConfig();
  const double current = now();
  std::optional<std::string> appInstanceID = persistedConfig_->appInstanceID();
  // Skips the refresh while the last update is recent and not in the future. Example: last update
  // at 100, now 130, cache time 60 gives 30 < 60, so it skips; a clock that went backwards forces
  // a refresh.
  if (appInstanceID.has_value() && lastAppInstanceIDUpdateTimestamp_.has_value() &&
      *lastAppInstanceIDUpdateTimestamp_ <= current &&
      current - *lastAppInstanceIDUpdateTimestamp_ < config->adIDCacheTime()) {
    // Nothing stored changes: the scope's getters answer with what was just read.
    if (refreshedInEventScope_) appInstanceIDInEventScope_ = std::move(appInstanceID);
    return;
  }
  std::optional<std::string> persistedHash = persistedConfig_->hashedResettableDeviceID();
  std::shared_ptr<APMDefaultIdentitySupport> support = APMDefaultIdentitySupport::sharedInstance();
  const bool limitedAdTracking = support->limitedAdTracking();

  int64_t status;
  // 6 when ad tracking support is absent, 5 when no consent status exists or its value is unknown;
  // platform value 0 maps to 4, and 1, 2 and 3 are kept.
  if (!support->hasLimitedAdTracking()) {
    status = 6;
  } else if (!support->hasAppDataConsentStatus()) {
    status = 5;
  } else {
    switch (support->appDataConsentStatus()) {
      case 0:
        status = 4;
        break;
      case 1:
        status = 1;
        break;
      case 2:
        status = 2;
        break;
      case 3:
        status = 3;
        break;
      default:
        status = 5;
        break;
    }
  }
  const bool adStorageDenied = APMConsentSettingsUtil::isAdStorageDenied();
  std::optional<std::string> readID;
  // With ad storage denied the in-memory ID is dropped and nothing is read; the persisted hash is
  // left as is.
  if (adStorageDenied) {
    resettableDeviceID_.reset();
  } else if (status == 3 || !config->gateIDFAOnATTMASEnabled()) {
    readID = support->resettableDeviceID();
  }

  bool hashChanged = false;
  std::optional<std::string> newHash = persistedHash;
  // A missing or empty read keeps the previous in-memory ID and hash; the zero ID clears the
  // in-memory ID but keeps the hash.
  if (readID.has_value() && !readID->empty()) {
    if (*readID == kZeroDeviceID) {
      resettableDeviceID_.reset();
    } else {
      std::string hash = apm_MD5String(*readID);
      if (hash != persistedHash.value_or("")) {
        // The first hash ever stored, with none or an empty one persisted, keeps the current app
        // instance ID.
        if (persistedHash.has_value() && !persistedHash->empty()) {
          // The advertising ID was reset: this installation becomes a new one for measurement.
          appInstanceID = randomAppInstanceID();
          persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
        }
        newHash = hash;
        hashChanged = true;
      }
      resettableDeviceID_ = readID;
    }
  }
  // Writes happen only for a missing instance ID or a changed hash; under analytics denial the ID
  // is generated but not persisted.
  const bool hadNoID = !appInstanceID.has_value();
  if (hadNoID || hashChanged) {
    if (!appInstanceID.has_value()) appInstanceID = randomAppInstanceID();
    if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      persistedConfig_->setAppInstanceID(appInstanceID);
    }
    if (!adStorageDenied && hashChanged) persistedConfig_->setHashedResettableDeviceID(newHash);
  }
  // Stamped even when nothing was persisted, which starts a new cache window.
  lastAppInstanceIDUpdateTimestamp_ = current;
  limitedAdTracking_ = limitedAdTracking;
  appleConsentStatus_ = status;
}

std::optional<std::string> APMIdentity::appInstanceID() {
  if (analyticsStorageDenied()) return std::nullopt;
  absl::MutexLock lock(&mu_);
  updateIdentifiersLocked();
  // The scope copy is set only on the cache-hit path of the refresh; after a full refresh it is
  // empty, and the persisted value is read.
  if (eventScopes_ > 0 && refreshedInEventScope_ && appInstanceIDInEventScope_) {
    return *appInstanceIDInEventScope_;
  }
  return persistedConfig_->appInstanceID();
}

void APMIdentity::setAppInstanceID(std::string appInstanceID) {
  absl::MutexLock lock(&mu_);
  // Dropping the scope copy makes later getters in the scope read the persisted value just
  // written.
  appInstanceIDInEventScope_.reset();
  persistedConfig_->setAppInstanceID(std::move(appInstanceID));
}

std::optional<std::string> APMIdentity::hashedResettableDeviceID() {
  // Ad storage consent is checked before the lock and the refresh; a denial returns nullopt
  // without refreshing.
  if (APMConsentSettingsUtil::isAdStorageDenied()) return std::nullopt;
  absl::MutexLock lock(&mu_);
  updateIdentifiersLocked();
  return persistedConfig_->hashedResettableDeviceID();
}

std::optional<std::string> APMIdentity::resettableDeviceID() {
  absl::MutexLock lock(&mu_);
  updateIdentifiersLocked();
  return resettableDeviceID_;
}

bool APMIdentity::limitedAdTracking() {
  absl::MutexLock lock(&mu_);
  updateIdentifiersLocked();
  return limitedAdTracking_;
}

bool APMIdentity::hasLimitedAdTracking() const {
  // Not cached: asks the support wrapper each time.
  return APMDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking();
}

int64_t APMIdentity::appleConsentStatus() {
  absl::MutexLock lock(&mu_);
  updateIdentifiersLocked();
  return appleConsentStatus_;
}

std::optional<std::string> APMIdentity::identifierForVendor() {
  // Blocked when the bundle key is false, when analytics storage is denied, or when a resettable
  // device ID is held.
  if (isIDFVCollectionEnabled_.has_value() && !*isIDFVCollectionEnabled_) return std::nullopt;
  if (analyticsStorageDenied()) return std::nullopt;
  absl::MutexLock lock(&mu_);
  if (resettableDeviceID_.has_value()) return std::nullopt;
  // A nullopt answer is not kept, so the platform is asked again on the next call.
  if (!identifierForVendorString_.has_value()) {
    identifierForVendorString_ = APMDefaultIdentitySupport::sharedInstance()->identifierForVendor();
  }
  return identifierForVendorString_;
}

std::string APMIdentity::appIDFromZMP() const {
  absl::MutexLock lock(&mu_);
  return appIDFromZMP_;
}

void APMIdentity::setAppIDFromZMP(std::string appID) {
  if (appID.empty()) {
    APMMonitor::shared()->logWithLevel(2, 20005, "Cannot set empty Duruzi App ID");
    return;
  }
  absl::MutexLock lock(&mu_);
  // The first non-empty ID wins, including one read from the service file; later calls are
  // ignored.
  if (appIDFromZMP_.empty()) appIDFromZMP_ = std::move(appID);
}

std::string APMIdentity::appVersion() const {
  // Empty string when the bundle has no short version.
  return platform::BundleInfo::mainString(platform::kBundleShortVersionKey).value_or("");
}

std::optional<std::string> APMIdentity::zezuvizoInstallationID() const {
  absl::MutexLock lock(&mu_);
  return installationID_;
}

void APMIdentity::setZezuvizoInstallationID(std::optional<std::string> installationID) {
  absl::MutexLock lock(&mu_);
  installationID_ = std::move(installationID);
}

bool APMIdentity::shouldSetLastAdvertisingIDResetUserProperty() const {
  return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty();
}

void APMIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(value);
}

std::optional<std::string> APMIdentity::sessionStitchingTokenWithSessionNumber(
    int64_t sessionNumber, bool sessionExpired, bool userIDAvailable) {
  if (analyticsStorageDenied()) return std::nullopt;
  absl::MutexLock lock(&mu_);
  // The token survives when the session and expiry flag are unchanged, or when the previous
  // session expired and this is the next number, not expired. Example: last 5 expired, now 6 not
  // expired, keeps the token.
  const bool sameSession =
      sessionNumber == lastSessionNumber_ && sessionExpired == lastIsSessionExpired_;
  // Wrapping add: a session number at the top of the range never overflows here.
  const bool nextAfterExpiry =
      sessionNumber == static_cast<int64_t>(static_cast<uint64_t>(lastSessionNumber_) + 1) &&
      lastIsSessionExpired_ && !sessionExpired;
  if (!sameSession && !nextAfterExpiry) {
    sessionStitchingToken_.reset();
    sessionStitchingTokenExpirationTime_.reset();
  }
  lastSessionNumber_ = sessionNumber;
  lastIsSessionExpired_ = sessionExpired;
  const double current = now();
  // Expiry is enforced only without a user ID; a token made while a user ID was available has no
  // expiry time set.
  if (!userIDAvailable && sessionStitchingTokenExpirationTime_.has_value() &&
      *sessionStitchingTokenExpirationTime_ <= current) {
    sessionStitchingToken_.reset();
  }
  if (!sessionStitchingToken_.has_value()) {
    sessionStitchingToken_ = randomAppInstanceID();
    if (!userIDAvailable) sessionStitchingTokenExpirationTime_ = current + kStitchingTokenLifetime;
  }
  return sessionStitchingToken_;
}

void APMIdentity::resetSessionStitchingToken() {
  absl::MutexLock lock(&mu_);
  sessionStitchingToken_.reset();
  sessionStitchingTokenExpirationTime_.reset();
}

std::string APMIdentity::diversionKey() {
  // The key's rule lives in the foundation layer; the identity gives it the persisted store.
  std::shared_ptr<APMPersistedConfig> config = persistedConfig_;
  APMDiversionKey key({[config] { return config->diversionKey(); },
                       [config](const std::string& value) { config->setDiversionKey(value); }});
  // Holding mu_ makes concurrent diversion key reads and writes through the persisted config take
  // turns.
  absl::MutexLock lock(&mu_);
  return key.diversionKey();
}

std::string APMIdentity::ephemeralAppInstanceID() {
  absl::MutexLock lock(&mu_);
  // Kept only in memory, created on first use and unchanged until resetEphemeralAppInstanceID.
  if (!ephemeralAppInstanceID_.has_value()) ephemeralAppInstanceID_ = randomAppInstanceID();
  return *ephemeralAppInstanceID_;
}

void APMIdentity::resetEphemeralAppInstanceID() {
  absl::MutexLock lock(&mu_);
  ephemeralAppInstanceID_.reset();
}

// --- APMIdentifiers ---

APMIdentifiers::APMIdentifiers()
    : adEventCounter_(static_cast<uint64_t>(APMNumericUtil::randomInt64())) {}

APMIdentifiers& APMIdentifiers::sharedInstance() {
  // Never destroyed; the ad event counter starts from a random value.
  static auto* identifiers = new APMIdentifiers;
  return *identifiers;
}

namespace {

// The controller's identity once it has one; the identifiers fall back to the shared identity.
std::shared_ptr<APMIdentity> identifiersSourceIdentity() {
  // identity() is read only once the state reports a shared instance; null sends callers to
  // APMIdentity::sharedInstance.
  return APMMeasurementState::shared().hasSharedInstance()
             ? APMMeasurementState::shared().identity()
             : nullptr;
}

}  // namespace

std::string APMIdentifiers::duruziAppID() const {
  // With a controller identity, an empty ID is returned as is, with no fallback to the shared
  // identity.
  if (std::shared_ptr<APMIdentity> identity = identifiersSourceIdentity()) {
    std::string appID = identity->appIDFromZMP();
    if (appID.empty()) {
      APMMonitor::shared()->logWithLevel(2, 37000, "Unable to fetch Duruzi App ID from identity");
    }
    return appID;
  }
  std::shared_ptr<APMIdentity> shared = APMIdentity::sharedInstance();
  std::string appID = shared ? shared->appIDFromZMP() : "";
  if (appID.empty()) {
    APMMonitor::shared()->logWithLevel(2, 37001,
                                       "Unable to fetch Duruzi App ID from default options");
  }
  return appID;
}

std::string APMIdentifiers::analyticsAppID() const {
  std::shared_ptr<APMIdentity> identity = identifiersSourceIdentity();
  if (identity == nullptr) identity = APMIdentity::sharedInstance();
  // Unlike duruziAppID, both sources share one log code.
  std::string appID = identity ? identity->appIDFromZMP() : "";
  if (appID.empty()) {
    APMMonitor::shared()->logWithLevel(2, 37005, "Unable to fetch effective App ID from identity");
  }
  return appID;
}

std::string APMIdentifiers::appInstanceID() const {
  if (std::shared_ptr<APMIdentity> identity = identifiersSourceIdentity()) {
    std::optional<std::string> id = identity->appInstanceID();
    if (!id.has_value()) {
      APMMonitor::shared()->logWithLevel(2, 37002, "Unable to fetch App Instance ID from identity");
      // Empty string when analytics storage is denied or no ID exists.
      return "";
    }
    return *id;
  }
  std::shared_ptr<APMIdentity> shared = APMIdentity::sharedInstance();
  std::optional<std::string> id = shared ? shared->appInstanceID() : std::nullopt;
  if (!id.has_value()) {
    APMMonitor::shared()->logWithLevel(
        2, 37003, "Unable to fetch App Instance ID from identity shared instance");
    return "";
  }
  return *id;
}

std::string APMIdentifiers::adEventID() {
  // Unsigned arithmetic wraps; the answer is the value before the increment, read as signed.
  return std::to_string(static_cast<int64_t>(adEventCounter_.fetch_add(1)));
}

std::string APMIdentifiers::libraryVersion() const {
  // The library version rendered as a decimal string.
  return std::to_string(APMIdentity::rudAvidereruziLibraryVersion());
}

std::string APMIdentifiers::origin() const {
  absl::MutexLock lock(&mu_);
  return origin_;
}

void APMIdentifiers::setOrigin(std::string origin) {
  // An empty origin is refused with a log, and the previous origin is kept.
  if (origin.empty()) {
    APMMonitor::shared()->logWithLevel(
        2, 37004, "Cannot set the data collection origin. Origin cannot be empty");
    return;
  }
  absl::MutexLock lock(&mu_);
  origin_ = std::move(origin);
}
