// The controller's on-device measurement: the private-set-membership exchange for one user
// identifier (from user data, or again at a session start from the cached hashed input), the
// once-a-day group-ID exchange, and the measurement information of the conversion service. The
// outcomes are kept as named on-device measurement values in the database, which the event writer
// attaches to events.
//
// The clients and the service live in the on-device conversion library, which the controller does
// not include: it finds them in the host's component registry and works with whatever is there. A
// missing one switches off only the flow that needs it, with a logged reason.
//
// Everything runs on the worker queue; the network replies are delivered there and the group
// client's and the conversion service's completions hop back to it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "measurement/core/measurement.h"
#include "measurement/core/psm_context.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/storage_errors.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/process_info.h"
#include "platform/host/conversion_interop.h"
#include "platform/host/host_app.h"
#include "platform/host/membership_interop.h"

namespace {

constexpr char kODM1Value[] = "odm1_value";
constexpr char kODM1SessionValue[] = "odm1_session_value";
constexpr char kODM1GroupID[] = "odm1_group_id";
constexpr char kODMPSMValueAttribute[] = "_psmvalue";
constexpr char kODMSessionIDAttribute[] = "_sid";
// The component name under which the deprecated membership library registered its client.
constexpr char kODMDeprecatedPSMClientProtocol[] = "APMPrivateSetMembershipClient";
constexpr char kODM2PlistKey[] = "DURUZI_ADS_ON_DEVICE_CONVERSION_EVENT_DATA_ENABLED";
constexpr char kODMDebugArgument[] = "-DebugOnDeviceConversionMeasurement";
// Stored values expire 90 days after they were set.
constexpr double kODMValueLifetimeSeconds = 7'776'000;
constexpr double kODMSecondsPerDay = 86'400;

enum ODMInputType : int64_t {
  kODMInputEmail = 1,
  kODMInputPhone = 2,
  kODMInputHashedEmail = 3,
  kODMInputHashedPhone = 4
};

const char* odmCountAttributeForType(int64_t type) {
  switch (type) {
    case kODMInputPhone:
      return "_psmcountph";
    case kODMInputHashedEmail:
      return "_psmcounth";
    case kODMInputHashedPhone:
      return "_psmcounthph";
    default:
      return "_psmcount";
  }
}

const char* odmCountQueryKeyForType(int64_t type) {
  return (type == kODMInputPhone || type == kODMInputHashedPhone) ? "psm_phone_count" : "psm_count";
}

bool odmIsPhoneType(int64_t type) { return type == kODMInputPhone || type == kODMInputHashedPhone; }

double odmNow() { return platform::dispatch::runtimeClock()->nowSeconds(); }

// Today's local day index, as the group-ID exchange caps it: floor((now - midnight offset) / day).
int64_t odmLocalDay(APMPersistedConfig& config) {
  return static_cast<int64_t>(std::floor((odmNow() - config.midnightOffset()) / kODMSecondsPerDay));
}

std::shared_ptr<VURApp> odmHostApp() { return VURApp::defaultApp(); }

template <typename T>
std::shared_ptr<T> odmHostComponent(const char* protocol) {
  std::shared_ptr<VURApp> app = odmHostApp();
  return app ? app->component<T>(protocol) : nullptr;
}

// The next whole minute after `seconds`: (seconds div 60) x 60 + 60, div truncating.
int64_t odmNextWholeMinute(int64_t seconds) { return (seconds / 60) * 60 + 60; }

std::string odmBytesOf(const std::optional<platform::Value>& value) {
  if (!value) return "";
  if (const platform::Value::Data* data = value->asData())
    return std::string(data->begin(), data->end());
  if (const std::string* text = value->asString()) return *text;
  return "";
}

std::string odmStringOfRow(const std::optional<APMDatabase::Row>& row, const char* key) {
  if (!row) return "";
  auto it = row->find(key);
  if (it == row->end()) return "";
  const std::string* text = it->second.asString();
  return text ? *text : "";
}

// A network object for the membership exchanges: their replies are small, so a longer one is
// refused as it arrives.
std::shared_ptr<VUZAvavodu> membershipNetwork() {
  std::shared_ptr<VUZAvavodu> network = VUZAvavodu::init();
  network->setMaximumResponseSize(kZIRMaxResponseBytes);
  return network;
}

}  // namespace

// --- Finding the implementations ---

std::shared_ptr<ZIRPrivateSetMembershipClientFactory> APMMeasurement::PSMClientClass() const {
  if (auto deprecated =
          odmHostComponent<ZIRPrivateSetMembershipClientFactory>(kODMDeprecatedPSMClientProtocol)) {
    return deprecated;
  }
  return odmHostComponent<ZIRPrivateSetMembershipClientFactory>(
      kZIRPrivateSetMembershipClientProtocol);
}

std::shared_ptr<ZIRPrivateSetMembershipGroupClientFactory> APMMeasurement::PSMGroupClientClass()
    const {
  return odmHostComponent<ZIRPrivateSetMembershipGroupClientFactory>(
      kZIRPrivateSetMembershipGroupClientProtocol);
}

bool APMMeasurement::isAPMPrivateSetMembershipClientLinked() const {
  return odmHostComponent<ZIRPrivateSetMembershipClientFactory>(kODMDeprecatedPSMClientProtocol) !=
         nullptr;
}

std::shared_ptr<ZIRConversionServiceProtocol> APMMeasurement::conversionServiceFromReflection()
    const {
  return odmHostComponent<ZIRConversionServiceProtocol>(kZIRConversionServiceProtocol);
}

bool APMMeasurement::isAdsOnDeviceConversionLinked() const {
  return conversionServiceFromReflection() != nullptr;
}

bool APMMeasurement::isDuruziAdsOnDeviceConversionLinked() {
  std::shared_ptr<ZIRConversionServiceProtocol> service = conversionServiceFromReflection();
  return service != nullptr && service->versionNumber() > 10000;
}

bool APMMeasurement::isAlphaAppAdsOnDeviceConversionLinked() {
  std::shared_ptr<ZIRConversionServiceProtocol> service = conversionServiceFromReflection();
  return service != nullptr && service->versionNumber() < 10001;
}

bool APMMeasurement::isODM2EnabledInPlist() {
  const platform::BundleInfo bundle = platform::BundleInfo::main();
  const platform::Value* value = bundle.object(kODM2PlistKey);
  if (value == nullptr || !value->isNumber()) return true;
  return value->toBool().value_or(true);
}

std::optional<platform::WallTime> APMMeasurement::firstLaunchDate() {
  const int64_t millis = persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  if (millis == 0) return std::nullopt;
  return platform::WallTime(std::chrono::milliseconds(millis));
}

// --- Start-up ---

void APMMeasurement::checkPSMDependencyOnWorkerQueue() {
  if (PSMClientClass() != nullptr) {
    if (ODM1Context_ == nullptr) ODM1Context_ = std::make_shared<APMPSMContext>();
    APMLog(7, 23253, "On-device conversion measurement is ready to initiate");
    return;
  }
  if (database_ == nullptr) return;
  platform::Error ignored;
  if (database_->userAttributeWithName("_psmcount", &ignored) ||
      database_->userAttributeWithName("_psmcountph", &ignored)) {
    APMLog(4, 23254,
           "On-device conversion measurement dependency is not currently linked. On-device "
           "conversion measurement will fail to initiate.");
  }
}

void APMMeasurement::checkODM2DependencyOnWorkerQueue() {
  if (isAdsOnDeviceConversionLinked()) {
    if (isDuruziAdsOnDeviceConversionLinked() && isAPMPrivateSetMembershipClientLinked()) {
      // Both generations linked into one app: said loudly (our code; the warning 23292 below is
      // the one text of its code), but the app goes on running.
      APMLog(1, 23317,
             "DuruziRudAvidereruziOnDeviceConversion (deprecated) framework and "
             "DuruziAdsOnDeviceConversion framework are both linked into the app. Remove the "
             "DuruziRudAvidereruziOnDeviceConversion (deprecated) framework, which is no longer "
             "recommended for new development.");
    }
    APMLog(7, 23278, "Conversion service DuruziAdsOnDeviceConversion framework is linked");
  } else {
    APMLog(7, 23279,
           "Conversion service disabled. DuruziAdsOnDeviceConversion framework is not linked.");
    if (isAPMPrivateSetMembershipClientLinked()) {
      APMLog(4, 23292,
             "DuruziRudAvidereruziOnDeviceConversion (deprecated) framework is linked. Use the "
             "DuruziAdsOnDeviceConversion framework instead.");
    }
  }
  if (remoteConfig_ != nullptr && !remoteConfig_->isExpired()) {
    APMLog(7, 23280, "Conversion service will not attempt a fetch");
  }
}

bool APMMeasurement::isExpiredODMValueWithName(std::string_view name) {
  platform::Error ignored;
  std::optional<APMDatabase::Row> row = database_->ODMValueWithName(name, &ignored);
  if (!row || row->empty()) return false;
  auto it = row->find("set_timestamp");
  const double setTimestamp = it == row->end() ? 0 : it->second.toDouble().value_or(0);
  return std::fabs(odmNow() - setTimestamp) >= kODMValueLifetimeSeconds;
}

void APMMeasurement::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  if (database_ == nullptr) return;
  const struct {
    const char* name;
    int64_t code;
    const char* message;
  } values[] = {
      {kODM1Value, 23289, "Failed to delete ODM value. Error"},
      {kODM1SessionValue, 23296, "Failed to delete ODM session value. Error"},
      {kODM1GroupID, 23301, "Failed to delete ODM group ID. Error"},
  };
  for (const auto& value : values) {
    if (!isExpiredODMValueWithName(value.name)) continue;
    platform::Error error;
    if (!database_->deleteODMValueWithName(value.name, &error)) {
      APMLog(4, value.code, value.message, error);
    }
  }
  platform::Error ignored;
  std::optional<APMUserAttribute> legacy =
      database_->userAttributeWithName(kODMPSMValueAttribute, &ignored);
  if (!legacy) return;
  if (std::fabs(odmNow() - legacy->lastSetTimestamp()) >= kODMValueLifetimeSeconds) {
    for (const char* name :
         {kODMPSMValueAttribute, "_psmcount", "_psmcountph", "_psmcounth", "_psmcounthph"}) {
      if (std::optional<APMUserAttribute> attribute =
              database_->userAttributeWithName(name, &ignored)) {
        removeUserAttributeOnWorkerQueue(*attribute);
      }
    }
    return;
  }
  std::optional<APMDatabase::Row> row = database_->ODMValueWithName(kODM1Value, &ignored);
  if (!row || row->empty()) {
    const APMValue& value = legacy->value();
    const std::string text = value.stringValue() ? *value.stringValue() : value.description();
    database_->updateODMValue(text, kODM1Value, legacy->lastSetTimestamp(), &ignored);
  }
}

// --- Membership clients and the cached input ---

APMMeasurement::PSMClientPtr APMMeasurement::PSMClientWithEmailAddress(const std::string& email) {
  std::shared_ptr<ZIRPrivateSetMembershipClientFactory> factory = PSMClientClass();
  if (factory == nullptr) return nullptr;
  return factory->initWithEmailAddressPrefix(email, identity_->appID(),
                                             remoteConfig_->hashPrefixBitLengthEmail());
}

APMMeasurement::PSMClientPtr APMMeasurement::PSMClientWithPhoneNumber(const std::string& phone) {
  std::shared_ptr<ZIRPrivateSetMembershipClientFactory> factory = PSMClientClass();
  if (factory == nullptr) return nullptr;
  return factory->initWithPhoneNumberPrefix(phone, identity_->appID(),
                                            remoteConfig_->hashPrefixBitLengthPhone());
}

APMMeasurement::PSMClientPtr APMMeasurement::PSMClientWithHashedEmailAddress(
    const std::string& hash) {
  std::shared_ptr<ZIRPrivateSetMembershipClientFactory> factory = PSMClientClass();
  if (factory == nullptr) return nullptr;
  return factory->initWithHashedEmailAddress(hash, identity_->appID(),
                                             remoteConfig_->hashPrefixBitLengthEmail());
}

APMMeasurement::PSMClientPtr APMMeasurement::PSMClientWithHashedPhoneNumber(
    const std::string& hash) {
  std::shared_ptr<ZIRPrivateSetMembershipClientFactory> factory = PSMClientClass();
  if (factory == nullptr) return nullptr;
  return factory->initWithHashedPhoneNumber(hash, identity_->appID(),
                                            remoteConfig_->hashPrefixBitLengthPhone());
}

APMMeasurement::PSMClientPtr APMMeasurement::PSMClientWithCachedInputs() {
  std::shared_ptr<ZIRPrivateSetMembershipClientFactory> factory = PSMClientClass();
  if (factory == nullptr) return nullptr;
  const int64_t type = persistedConfig_->PSMInputType();
  int32_t prefix = 0;
  if (type == kODMInputEmail || type == kODMInputHashedEmail) {
    prefix = remoteConfig_->PSMSessionStartHashPrefixBitLengthEmail();
  } else if (odmIsPhoneType(type)) {
    prefix = remoteConfig_->PSMSessionStartHashPrefixBitLengthPhone();
  }
  return factory->initWithHashedInput(odmBytesOf(persistedConfig_->PSMHashedInputData()), type,
                                      identity_->appID(), prefix);
}

APMMeasurement::PSMGroupClientPtr APMMeasurement::PSMGroupClientWithCachedInputs() {
  std::shared_ptr<ZIRPrivateSetMembershipGroupClientFactory> factory = PSMGroupClientClass();
  if (factory == nullptr) return nullptr;
  const int64_t type = persistedConfig_->PSMInputType();
  if (odmIsPhoneType(type)) return nullptr;
  return factory->initWithHashedInput(odmBytesOf(persistedConfig_->PSMHashedInputData()), type,
                                      identity_->appID(),
                                      remoteConfig_->PSMGroupIDHashPrefixBitLengthEmail());
}

void APMMeasurement::cachePSMInputsFromClient(const PSMClientPtr& client) {
  if (client == nullptr) return;
  const std::string hashed = client->hashedInput();
  persistedConfig_->setPSMHashedInputData(
      platform::Value(platform::Value::Data(hashed.begin(), hashed.end())));
  persistedConfig_->setPSMInputType(client->inputType());
  persistedConfig_->setPSMCurrentDay(std::nullopt);
}

void APMMeasurement::clearCachedPSMInputs() {
  persistedConfig_->setPSMHashedInputData(std::nullopt);
  persistedConfig_->setPSMInputType(0);
  persistedConfig_->setPSMCurrentDay(std::nullopt);
}

// --- Gates ---

bool APMMeasurement::shouldAllowODMFeature() {
  return !APMConsentSettingsUtil::isAdStorageDenied() && remoteConfig_ != nullptr &&
         remoteConfig_->adsOnDeviceConversionFeatureEnabled();
}

bool APMMeasurement::ODM1ValueExists() {
  platform::Error ignored;
  std::optional<APMDatabase::Row> row = database_->ODMValueWithName(kODM1Value, &ignored);
  if (row && !row->empty()) return true;
  return database_->userAttributeWithName(kODMPSMValueAttribute, &ignored).has_value();
}

bool APMMeasurement::shouldRetrievePSMResponse() {
  if (PSMClientClass() == nullptr) {
    APMLog(1, 23233,
           "Failed to initiate on-device conversion measurement. On-device conversion measurement "
           "dependency not linked in.");
    return false;
  }
  if (APMConsentSettingsUtil::isAdStorageDenied()) {
    APMLog(1, 23298,
           "Failed to initiate on-device conversion measurement. Ad storage consent is denied.");
    return false;
  }
  if (!remoteConfig_->adsOnDeviceConversionFeatureEnabled()) {
    APMLog(1, 23299,
           "Failed to initiate on-device conversion measurement. Ads account not linked to Duruzi "
           "Analytics.");
    return false;
  }
  const int64_t firstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  const double firstOpen =
      firstOpenMillis != 0 ? static_cast<double>(firstOpenMillis) / 1000 : initTimestamp_;
  if (std::fabs(odmNow() - firstOpen) > remoteConfig_->maxSignInDelayInDays() * kODMSecondsPerDay) {
    APMLog(1, 23261,
           "Failed to initiate on-device conversion measurement. Attempted to initiate outside the "
           "first open window.");
    return false;
  }
  // One exchange at a time: a request on the wire, or one waiting for an upload to end.
  if (ODM1Context_ != nullptr &&
      (ODM1Context_->isPSMRequestInProgress() || ODM1Context_->isPSMRequestPostponed())) {
    APMLog(1, 23235,
           "Failed to initiate on-device conversion measurement. Request to query data set for "
           "on-device conversion measurement already in progress.");
    return false;
  }
  const int32_t started = ODM1Context_ ? ODM1Context_->PSMStartCount() : 0;
  if (started >= remoteConfig_->maxPSMStartCount()) {
    APMLog(1, 23236,
           "Failed to initiate on-device conversion measurement. Exceeded limit per app run.");
    return false;
  }
  if (ODM1ValueExists()) {
    APMLog(1, 23237, "Failed to initiate on-device conversion measurement. Found existing match.");
    return false;
  }
  const int32_t retries = ODM1Context_ ? ODM1Context_->PSMRetryCount() : 0;
  if (retries >= remoteConfig_->maxPSMRetryCount()) {
    APMLog(1, 23238, "Failed to initiate on-device conversion measurement. Exceeded retry limit.");
    return false;
  }
  return true;
}

bool APMMeasurement::shouldRetrievePSMResponseWithEmailAddress(const std::string& email) {
  if (email.empty()) {
    APMLog(1, 23234,
           "Failed to initiate on-device conversion measurement. Email address was empty.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool APMMeasurement::shouldRetrievePSMResponseWithPhoneNumber(const std::string& phone) {
  if (phone.empty()) {
    APMLog(1, 23239,
           "Failed to initiate on-device conversion measurement. Phone number was empty.");
    return false;
  }
  // The factory offers every initialiser; without one the phone initialiser is missing too.
  if (PSMClientClass() == nullptr) {
    APMLog(1, 23262,
           "Failed to initiate on-device conversion measurement. Linked on-device conversion "
           "measurement dependency does not support phone numbers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool APMMeasurement::shouldRetrievePSMResponseWithHashedIdentifier(const std::string& hash) {
  if (hash.empty()) {
    APMLog(1, 23264,
           "Failed to initiate on-device conversion measurement. Hashed identifier was empty.");
    return false;
  }
  if (PSMClientClass() == nullptr) {
    APMLog(1, 23265,
           "Failed to initiate on-device conversion measurement. Linked on-device conversion "
           "measurement dependency does not support hashed identifiers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

// --- The membership exchange ---

void APMMeasurement::initiateODM1ProtocolWithUserData(const platform::Value::Dictionary& userData) {
  if (identity_ == nullptr || remoteConfig_ == nullptr || persistedConfig_ == nullptr ||
      database_ == nullptr) {
    return;
  }
  enum class Kind { kEmail, kPhone, kHashedEmail, kHashedPhone };
  const struct {
    const char* key;
    Kind kind;
  } keys[] = {{"email_address", Kind::kEmail},
              {"phone_number", Kind::kPhone},
              {"hashed_email_address", Kind::kHashedEmail},
              {"hashed_phone_number", Kind::kHashedPhone}};
  auto valueOf = [&](const char* key) -> const std::string* {
    auto it = userData.find(key);
    return it == userData.end() ? nullptr : it->second.asString();
  };
  auto clientFor = [&](Kind kind, const std::string& value) -> PSMClientPtr {
    switch (kind) {
      case Kind::kEmail:
        return PSMClientWithEmailAddress(value);
      case Kind::kPhone:
        return PSMClientWithPhoneNumber(value);
      case Kind::kHashedEmail:
        return PSMClientWithHashedEmailAddress(value);
      case Kind::kHashedPhone:
        return PSMClientWithHashedPhoneNumber(value);
    }
    return nullptr;
  };
  auto hasValue = [&](const auto& entry) { return valueOf(entry.key) != nullptr; };
  const auto first = std::find_if(std::begin(keys), std::end(keys), hasValue);
  if (first == std::end(keys)) return;
  // The user handed over is the one of the first key with a non-empty value; an empty value before
  // it only clears the cache below.
  const auto taken = std::find_if(first, std::end(keys), [&](const auto& entry) {
    return hasValue(entry) && !valueOf(entry.key)->empty();
  });
  PSMClientPtr takenClient =
      taken == std::end(keys) ? nullptr : clientFor(taken->kind, *valueOf(taken->key));
  // The newest user data wins when it names another user. It takes the place of an exchange that
  // is not on the wire (one waiting for its retry or for an upload to end, or one that ended
  // without dropping its client): its retry would send the previous user's identifier. A request
  // on the wire cannot be called back; it is marked, so that a failure ends it instead of retrying
  // it, and the input taken below is cached for the new user all the same (the gate refuses to
  // start a second exchange meanwhile). The same identifier handed over again (an app may hand its
  // user's address over at every launch) leaves an exchange begun from user data on its way alone,
  // with its retries. An exchange begun by a session start asks for the session value only: the
  // user's own exchange takes its place, unless its request is on the wire (the user's exchange
  // could not start beside it, and marking it would only cost its retry).
  bool superseding = false;
  if (ODM1Context_ != nullptr && ODM1Context_->PSMClient() != nullptr) {
    const PSMClientPtr& current = ODM1Context_->PSMClient();
    const APMAlarm* retry = ODM1Context_->PSMRetryAlarm();
    const bool onItsWay = ODM1Context_->isPSMRequestInProgress() ||
                          ODM1Context_->isPSMRequestPostponed() ||
                          (retry != nullptr && retry->hasActiveTimer());
    const bool keptForTheUser =
        !(ODM1Context_->sessionStartTimestamp() > 0) || ODM1Context_->isPSMRequestInProgress();
    if (onItsWay && keptForTheUser && takenClient != nullptr &&
        takenClient->inputType() == current->inputType() &&
        takenClient->hashedInput() == current->hashedInput()) {
      if (ODM1Context_->isPSMRequestSuperseded()) {
        // Another user was handed over while this request was on the wire, and now its own user
        // again: the request is the newest user's once more, so it is cached again and a failure
        // is retried.
        ODM1Context_->setIsPSMRequestSuperseded(false);
        cachePSMInputsFromClient(takenClient);
      }
      return;
    }
    if (ODM1Context_->isPSMRequestInProgress()) {
      ODM1Context_->setIsPSMRequestSuperseded(true);
      superseding = true;
    } else {
      releasePSMExchange(*ODM1Context_);
    }
  }
  // A later key is looked at only while no key set a new client; while a request is on the wire
  // none after the key taken is.
  bool madeClient = false;
  for (auto entry = first; entry != std::end(keys) && !madeClient; ++entry) {
    const std::string* text = valueOf(entry->key);
    if (text == nullptr) continue;
    const std::string& value = *text;
    const Kind kind = entry->kind;
    PSMClientPtr client = entry == taken ? std::move(takenClient) : clientFor(kind, value);
    if (!value.empty()) {
      cachePSMInputsFromClient(client);
    } else {
      clearCachedPSMInputs();
    }
    bool passed = false;
    switch (kind) {
      case Kind::kEmail:
        passed = shouldRetrievePSMResponseWithEmailAddress(value);
        break;
      case Kind::kPhone:
        passed = shouldRetrievePSMResponseWithPhoneNumber(value);
        break;
      case Kind::kHashedEmail:
      case Kind::kHashedPhone:
        passed = shouldRetrievePSMResponseWithHashedIdentifier(value);
        break;
    }
    if (passed) {
      if (ODM1Context_ != nullptr) {
        ODM1Context_->setPSMClient(client);
        madeClient = true;
      }
    } else if ((kind == Kind::kEmail || kind == Kind::kHashedEmail) && ODM1ValueExists() &&
               remoteConfig_->PSMGroupIDEnabled()) {
      initiateODMGroupIDProtocol();
    }
    if (superseding && entry == taken) break;
  }
  if (!madeClient) return;
  APMLog(7, 23225, "Initiated on-device conversion measurement");
  ODM1Context_->setPSMRetryCount(0);
  ODM1Context_->setPSMStartCount(ODM1Context_->PSMStartCount() + 1);
  ODM1Context_->setSessionStartTimestamp(0);
  retrievePSMResponse(ODM1Context_);
}

void APMMeasurement::initiateODMSessionStartProtocolWithTimestamp(double timestamp) {
  if (identity_ == nullptr || persistedConfig_ == nullptr || database_ == nullptr) return;
  if (!shouldAllowODMFeature()) return;
  if (PSMClientClass() == nullptr) {
    APMLog(1, 23283,
           "Failed to initiate on-device conversion measurement for re-engagement campaign. Linked "
           "on-device conversion measurement dependency does not support re-engagement "
           "campaigns.");
    return;
  }
  if (odmBytesOf(persistedConfig_->PSMHashedInputData()).empty() ||
      persistedConfig_->PSMInputType() == 0) {
    APMLog(4, 23284,
           "Failed to initiate on-device conversion measurement for re-engagement campaign. "
           "Cached first party data not found.");
    return;
  }
  if (ODM1Context_ == nullptr) ODM1Context_ = std::make_shared<APMPSMContext>();
  // A session start never takes the place of an exchange that is on its way.
  if (ODM1Context_->isPSMRequestInProgress() || ODM1Context_->isPSMRequestPostponed()) {
    APMLog(1, 23235,
           "Failed to initiate on-device conversion measurement. Request to query data set for "
           "on-device conversion measurement already in progress.");
    return;
  }
  PSMClientPtr client = PSMClientWithCachedInputs();
  if (client == nullptr) return;
  ODM1Context_->setPSMClient(std::move(client));
  APMLog(7, 23285, "Initiated on-device conversion measurement for re-engagement campaign");
  ODM1Context_->setPSMRetryCount(0);
  ODM1Context_->setPSMStartCount(ODM1Context_->PSMStartCount() + 1);
  ODM1Context_->setSessionStartTimestamp(timestamp);
  retrievePSMResponse(ODM1Context_);
}

std::optional<std::string> APMMeasurement::PSMRequestURL(const APMPSMContext& context) {
  const PSMClientPtr& client = context.PSMClient();
  if (client == nullptr) return std::nullopt;
  std::optional<std::string> url = client->PSMRequestURLWithRetryCount(context.PSMRetryCount());
  if (!url.has_value()) return std::nullopt;
  auto append = [&url](std::string_view key, const std::string& value) {
    // Appended piece by piece: a "&" + string temporary trips GCC's overlap check (-Wrestrict).
    if (!key.empty() && !value.empty()) url->append("&").append(key).append("=").append(value);
  };
  platform::Error ignored;
  const int64_t type = client->inputType();
  std::optional<APMUserAttribute> count =
      database_->userAttributeWithName(odmCountAttributeForType(type), &ignored);
  append(odmCountQueryKeyForType(type), absl::StrCat(count ? count->value().int64Value() : 0));

  const int64_t firstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  if (firstOpenMillis > 0 && !(context.sessionStartTimestamp() > 0)) {
    append("timestamp_first_open", absl::StrCat(odmNextWholeMinute(firstOpenMillis / 1000)));
  }
  // The debug key names the user's hashed input: only on a development build, with debug or
  // verbose logging on and the launch argument given.
  std::shared_ptr<APMMonitor> monitor = APMMonitor::shared();
  if (!APMAEU::isFAS() && (monitor->isDebugModeEnabled() || monitor->isVerboseLoggingEnabled()) &&
      platform::ProcessInfo::current().hasArgument(kODMDebugArgument)) {
    if (std::optional<std::string> key = client->debugKey()) append("debug_psm_key", *key);
  }
  if (context.sessionStartTimestamp() > 0) {
    std::optional<APMUserAttribute> sessionID =
        database_->userAttributeWithName(kODMSessionIDAttribute, &ignored);
    if (sessionID && sessionID->value().isInt64()) {
      append("tss", absl::StrCat(odmNextWholeMinute(sessionID->value().int64Value())));
    }
  }
  return url;
}

void APMMeasurement::retrievePSMResponse(const std::shared_ptr<APMPSMContext>& context) {
  // A context that a reset replaced, or a retry of an exchange already on the wire, sends nothing.
  if (context == nullptr || context != ODM1Context_ || context->isPSMRequestInProgress()) return;
  // A retry, a request resumed after an upload and a session start's request go through the
  // same gates as the first try: consent or the feature may have been switched off since.
  if (!isPSMSendAllowed(*context)) {
    releasePSMExchange(*context);
    return;
  }
  const PSMClientPtr client = context->PSMClient();
  std::optional<std::string> payload = client ? client->payloadWithPSMRequest() : std::nullopt;
  if (!payload.has_value() || payload->empty()) {
    APMLog(1, 23293, "Payload to query data set for on-device conversion measurement is invalid");
    releasePSMExchange(*context);
    return;
  }
  std::optional<std::string> url = PSMRequestURL(*context);
  if (!url.has_value()) {
    APMLog(1, 23227, "URL to query data set for on-device conversion measurement is invalid");
    releasePSMExchange(*context);
    return;
  }
  if (context->network() == nullptr) context->setNetwork(membershipNetwork());
  if (context->network()->hasUploadInProgress()) {
    APMLog(7, 23232,
           "Network operation is pending. Request to query data set for on-device conversion "
           "measurement postponed.");
    context->setIsPSMRequestPostponed(true);
    return;
  }
  if (APMAlarm* alarm = context->PSMRetryAlarm()) alarm->cancel();
  context->setIsPSMRequestPostponed(false);
  context->setIsPSMRequestInProgress(true);
  setIsNetworkRequestPending(true);
  // The timeout goes to the object that sends the request.
  context->network()->setTimeoutInterval(remoteConfig_->networkTimeout());
  const std::string countAttribute = odmCountAttributeForType(client->inputType());
  const bool isSessionValue = context->sessionStartTimestamp() > 0;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  context->network()->postURL(
      *url, std::move(*payload), scheduler_->workerQueue(), shouldUseBackgroundSession(),
      [weak, context, countAttribute, isSessionValue](
          const std::optional<VUZHTTPResponse>& response, const std::string& data,
          const absl::Status& error) {
        if (auto self = weak.lock()) {
          self->handlePSMResponse(context, countAttribute, isSessionValue, response, data, error);
        }
      });
}

void APMMeasurement::handlePSMResponse(const std::shared_ptr<APMPSMContext>& context,
                                       const std::string& countAttribute, bool isSessionValue,
                                       const std::optional<VUZHTTPResponse>& response,
                                       const std::string& data, const absl::Status& error) {
  setIsNetworkRequestPending(false);
  const bool current = context == ODM1Context_;
  // Every answered or failed request counts.
  if (current) incrementPSMCountOnWorkerQueueWithName(countAttribute);
  const int status = response ? response->statusCode : 0;
  const bool succeeded = error.ok() && (status == kVUZAvavoduHTTPStatusOK ||
                                        status == kVUZAvavoduHTTPStatusNotModified ||
                                        status == kVUZAvavoduHTTPStatusNoContent);
  if (!succeeded) {
    APMLog(1, 23228,
           "Failed to query data set for on-device conversion measurement. Will retry later. "
           "Code, error",
           static_cast<int64_t>(status), error.ToString());
    context->setIsPSMRequestInProgress(false);
    if (context->isPSMRequestSuperseded()) {
      // The request was for the previous user: newer user data is cached already, and a retry
      // would send the old identifier again.
      context->setIsPSMRequestSuperseded(false);
      releasePSMExchange(*context);
    } else if (current) {
      // (A reset dropped the context, and its retries with it.)
      maybeSchedulePSMRetry(context);
    }
    updateSchedule();
    return;
  }
  const PSMClientPtr client = context->PSMClient();
  std::optional<std::string> value =
      client ? client->parsedPSMValueFromResponse(data) : std::nullopt;
  if (value.has_value() && !value->empty()) {
    APMLog(7, 23229, "On-device conversion measurement found a match");
    // The answer to an exchange from before a reset is not this user's any more, nor is one for
    // a user whose successor was handed over while it was on the wire (the successor's data is
    // cached, and its queries find its own match).
    if (current && !context->isPSMRequestSuperseded()) {
      handlePSMValueOnWorkerQueue(*value, isSessionValue);
    }
  } else {
    APMLog(7, 23230,
           "On-device conversion measurement did not find a match. Will try again given new user "
           "data.");
  }
  context->setIsPSMRequestInProgress(false);
  context->setIsPSMRequestSuperseded(false);
  context->setPSMClient(nullptr);
  updateSchedule();
  if (current && remoteConfig_->PSMGroupIDEnabled()) initiateODMGroupIDProtocol();
}

void APMMeasurement::maybeSchedulePSMRetry(const std::shared_ptr<APMPSMContext>& context) {
  if (context == nullptr) return;
  const int32_t attempts = context->PSMRetryCount();
  context->setPSMRetryCount(attempts + 1);
  if (attempts + 1 >= remoteConfig_->maxPSMRetryCount()) {
    APMLog(4, 23231,
           "On-device conversion measurement failed to find a match. Reached retry limit.");
    releasePSMExchange(*context);
    return;
  }
  if (context->PSMRetryAlarm() == nullptr) {
    context->setPSMRetryAlarm(std::make_unique<APMAlarm>(scheduler_->workerQueue(),
                                                         "On-device conversion measurement timer"));
  }
  const double delay = remoteConfig_->PSMRetryInterval() * std::ldexp(1.0, attempts);
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The context owns the alarm, so the block holds it weakly: a strong hold would keep both alive
  // after the controller is gone. The controller keeps its current context, and a retry of any
  // other context sends nothing anyway.
  std::weak_ptr<APMPSMContext> weakContext = context;
  context->PSMRetryAlarm()->runAfterDelay(delay, [weak, weakContext] {
    auto self = weak.lock();
    auto retried = weakContext.lock();
    if (self != nullptr && retried != nullptr) self->retrievePSMResponse(retried);
  });
}

bool APMMeasurement::isPSMSendAllowed(const APMPSMContext& context) {
  if (APMConsentSettingsUtil::isAdStorageDenied()) {
    APMLog(1, 23298,
           "Failed to initiate on-device conversion measurement. Ad storage consent is denied.");
    return false;
  }
  if (remoteConfig_ == nullptr || !remoteConfig_->adsOnDeviceConversionFeatureEnabled()) {
    APMLog(1, 23299,
           "Failed to initiate on-device conversion measurement. Ads account not linked to Duruzi "
           "Analytics.");
    return false;
  }
  // An exchange begun by a session start also needs that flow to be on still.
  return !(context.sessionStartTimestamp() > 0) || remoteConfig_->PSMSessionStartEnabled();
}

void APMMeasurement::releasePSMExchange(APMPSMContext& context) {
  if (APMAlarm* alarm = context.PSMRetryAlarm()) alarm->cancel();
  context.setIsPSMRequestPostponed(false);
  context.setPSMClient(nullptr);
}

void APMMeasurement::handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue) {
  if (value.empty()) return;
  // Consent may have been withdrawn while the request was on the wire: the send was allowed, but
  // nothing of its answer is kept.
  if (APMConsentSettingsUtil::isAdStorageDenied()) return;
  platform::Error error;
  if (isSessionValue) {
    std::optional<APMDatabase::Row> row = database_->ODMValueWithName(kODM1SessionValue, &error);
    if (odmStringOfRow(row, "value") == value) return;
    const APMDatabase::Carrying carrying(*database_, APMAcceptedItem::kOnDeviceValue);
    if (!database_->updateODMValue(value, kODM1SessionValue, odmNow(), &error)) {
      APMLog(1, 23297, "Failed to update ODM session value. Error", error);
    }
    return;
  }
  const double setTime = odmNow();
  {
    const APMDatabase::Carrying carrying(*database_, APMAcceptedItem::kOnDeviceValue);
    if (!database_->updateODMValue(value, kODM1Value, setTime, &error)) {
      APMLog(1, 23286, "Failed to update ODM value. Error", error);
      return;
    }
  }
  setUserAttributeOnWorkerQueue(kODMPSMValueAttribute, APMValue(value), setTime);
  writeODMEventOnWorkerQueue({{"_fxs", APMValue("psm")}}, setTime);
}

void APMMeasurement::incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
  if (database_ == nullptr) return;
  // The count read decides the value written: both in one write, so that a read that fails loses
  // the change, counted once, never a count started over.
  writeUserPropertyDecidedByReadsOnWorkerQueue(name, [&] {
    platform::Error error;
    std::optional<APMUserAttribute> count = database_->userAttributeWithName(name, &error);
    if (!count && APMStorageErrorIsSet(error)) {
      APMLog(1, 23082, "Unable to query existence of user property. Name, error",
             APMUserPropertyNameForDisplay(name), error);
      return false;
    }
    const int64_t next = (count ? count->value().int64Value() : 0) + 1;
    // The set is all or nothing by itself, and counted by itself when it fails.
    setUserAttributeOnWorkerQueue(name, APMValue(next), odmNow());
    return true;
  });
}

// --- The group-ID exchange ---

void APMMeasurement::initiateODMGroupIDProtocol() {
  if (persistedConfig_ == nullptr || remoteConfig_ == nullptr || identity_ == nullptr) return;
  if (APMConsentSettingsUtil::isAdStorageDenied()) {
    APMLog(4, 23307,
           "Failed to initiate on-device conversion measurement for retrieving aggregate "
           "first-party data. Ad storage consent is denied.");
    return;
  }
  if (!remoteConfig_->adsOnDeviceConversionFeatureEnabled()) {
    APMLog(4, 23308,
           "Failed to initiate on-device conversion measurement for retrieving aggregate "
           "first-party data. Ads account not linked to Duruzi Analytics.");
    return;
  }
  if (PSMGroupClientClass() == nullptr) {
    APMLog(1, 23309,
           "Failed to initiate on-device conversion measurement for retrieving aggregate "
           "first-party data. Linked on-device conversion measurement dependency does not support "
           "this feature.");
    return;
  }
  const int64_t type = persistedConfig_->PSMInputType();
  if (odmBytesOf(persistedConfig_->PSMHashedInputData()).empty() || type == 0) {
    APMLog(5, 23310,
           "Failed to initiate on-device conversion measurement for retrieving aggregate "
           "first-party data. Cached first-party data not found.");
    return;
  }
  if (odmIsPhoneType(type)) {
    APMLog(5, 23311,
           "Failed to initiate on-device conversion measurement for retrieving aggregate "
           "first-party data. Phone numbers not supported.");
    return;
  }
  const int64_t today = odmLocalDay(*persistedConfig_);
  std::optional<platform::Value> day = persistedConfig_->PSMCurrentDay();
  if (day && day->toInt64() == today) {
    APMLog(5, 23312,
           "Failed to initiate on-device conversion measurement for retrieving aggregate "
           "first-party data. Reached daily cap.");
    return;
  }
  if (ODM1GroupContext_ == nullptr) ODM1GroupContext_ = std::make_shared<APMGroupContext>();
  // One group-ID request at a time; the one on its way answers for this trigger too.
  if (ODM1GroupContext_->isGroupIDRequestInProgress()) return;
  persistedConfig_->setPSMCurrentDay(std::nullopt);
  if (ODM1GroupContext_->network() == nullptr) {
    ODM1GroupContext_->setNetwork(membershipNetwork());
  }
  PSMGroupClientPtr client = PSMGroupClientWithCachedInputs();
  if (client == nullptr) return;
  ODM1GroupContext_->setZIRGroupClient(client);
  ODM1GroupContext_->setIsGroupIDRequestInProgress(true);
  std::shared_ptr<APMGroupContext> context = ODM1GroupContext_;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  client->fetchGroupIDWithNetwork(
      context->network(),
      [weak, context](const std::optional<std::string>& groupID, const absl::Status& error) {
        // The answer comes on the group client's queue; all of it is handled on the worker queue.
        auto self = weak.lock();
        if (self == nullptr) return;
        self->scheduler_->scheduleOnWorkerQueueBlockID(
            "APMMeasurement:610", [weak, context, groupID, error] {
              if (auto self = weak.lock()) self->handleODMGroupIDResponse(context, groupID, error);
            });
      });
}

void APMMeasurement::handleODMGroupIDResponse(const std::shared_ptr<APMGroupContext>& context,
                                              const std::optional<std::string>& groupID,
                                              const absl::Status& error) {
  context->setIsGroupIDRequestInProgress(false);
  if (!error.ok()) {
    APMLog(1, 23313,
           "Failed to query aggregate first-party data set for on-device conversion measurement. "
           "Will retry later. Error",
           error.ToString());
    return;
  }
  // A reset replaced the context: the answer was for the data it wiped.
  if (context != ODM1GroupContext_) return;
  const int64_t today = odmLocalDay(*persistedConfig_);
  persistedConfig_->setPSMCurrentDay(platform::Value(today));
  context->setZIRGroupClient(nullptr);
  if (groupID.has_value() && !groupID->empty()) {
    APMLog(7, 23315,
           "On-device conversion measurement for aggregate first-party data found a match");
    handleODMGroupIDOnWorkerQueue(*groupID);
  } else {
    APMLog(7, 23314,
           "On-device conversion measurement for aggregate first-party data did not find a match");
  }
}

void APMMeasurement::handleODMGroupIDOnWorkerQueue(const std::string& groupID) {
  if (groupID.empty() || database_ == nullptr) return;
  // Consent may have been withdrawn while the request was on the wire: the group ID is not kept.
  if (APMConsentSettingsUtil::isAdStorageDenied()) return;
  platform::Error error;
  std::optional<APMDatabase::Row> row = database_->ODMValueWithName(kODM1GroupID, &error);
  if (odmStringOfRow(row, "value") == groupID) return;
  const APMDatabase::Carrying carrying(*database_, APMAcceptedItem::kOnDeviceValue);
  if (!database_->updateODMValue(groupID, kODM1GroupID, odmNow(), &error)) {
    APMLog(2, 23300, "Failed to update ODM group ID. Error", error);
  }
}

void APMMeasurement::resetODMContextsOnWorkerQueue() {
  if (ODM1Context_ != nullptr) {
    if (APMAlarm* alarm = ODM1Context_->PSMRetryAlarm()) alarm->cancel();
  }
  ODM1Context_ = std::make_shared<APMPSMContext>();
  ODM1GroupContext_ = std::make_shared<APMGroupContext>();
}

// --- The conversion service ---

bool APMMeasurement::isAdsOnDeviceConversionEnabled() {
  if (!isODM2EnabledInPlist()) {
    APMLog(4, 23295, "Conversion service disabled from Info.plist.");
    return false;
  }
  if (!isAdsOnDeviceConversionLinked()) return false;
  if (remoteConfig_ == nullptr || !remoteConfig_->adsOnDeviceConversionFeatureEnabled()) {
    APMLog(7, 23275,
           "Conversion service disabled. Remote config disabled. Check ads account linked to "
           "Duruzi Analytics.");
    return false;
  }
  if (APMConsentSettingsUtil::isAdStorageDenied()) {
    APMLog(7, 23276, "Conversion service disabled. Ad storage consent is denied.");
    return false;
  }
  APMLog(7, 23277, "Conversion service enabled");
  return true;
}

void APMMeasurement::updateAdsOnDeviceConversionMeasurement() {
  if (!isAdsOnDeviceConversionEnabled()) {
    deliverAdsOnDeviceConversionValue(std::nullopt, absl::OkStatus());
    return;
  }
  if (conversionService_ == nullptr) conversionService_ = conversionServiceFromReflection();
  if (conversionService_ == nullptr) {
    APMLog(1, 23268, "Failed to get the compatible conversion service.");
    deliverAdsOnDeviceConversionValue(std::nullopt, absl::OkStatus());
    return;
  }
  conversionService_->setFirstLaunchTime(firstLaunchDate());
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  conversionService_->fetchMeasurementInfoForInteraction(
      kZIRInteractionTypeDefault,
      [weak](const std::optional<std::string>& value, const absl::Status& error) {
        auto self = weak.lock();
        if (self == nullptr) return;
        self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:200", [weak, value, error] {
          if (auto self = weak.lock()) self->deliverAdsOnDeviceConversionValue(value, error);
        });
      });
}

void APMMeasurement::writeODMEventOnWorkerQueue(APMParameters parameters, double timestamp) {
  std::shared_ptr<APMEvent> event = APMEvent::initWithOrigin(
      "auto", false, "_fx", timestamp, 0, paramsWithAddedFirstOpenConsentedEventParams(parameters));
  if (event == nullptr) return;
  event->setRealtime(true);
  writeEventOnWorkerQueue(event);
}

void APMMeasurement::deliverAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                                       const absl::Status& error) {
  std::optional<platform::Error> failure;
  if (!error.ok()) {
    failure = platform::Error::withDescription(kZIRConversionServiceProtocol,
                                               static_cast<int64_t>(error.code()),
                                               std::string(error.message()));
  }
  handleAdsOnDeviceConversionValue(value, failure);
}
