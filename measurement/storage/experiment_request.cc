/*
 * Builds the experiment request: the app's description plus one client property per registered SDK
 * property. APMESDKProperty keeps each field behind its mutex and turns itself into an
 * APMPBClientProperty in proto(). The process-wide APMEExperimentRequestBuilder keeps the
 * registered properties by name. request() asks each property for its proto, drops the ones
 * without a diversion key and adds the app property.
 */
#include "measurement/storage/experiment_request.h"

#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "measurement/foundation/diversion_key.h"
#include "measurement/storage/experiment_monitor.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/formatters.h"
#include "platform/utilities/app_environment.h"

namespace {

constexpr std::string_view kClientVersionString = "10000000";

}  // namespace

int64_t APMEExperimentClientVersion() {
  // At least one character must remain after the last three are dropped; shorter strings give 0.
  if (kClientVersionString.size() < 4) return 0;
  int64_t version = 0;
  // Keeps all but the last three characters and reads them as a decimal number: "10000000" has
  // eight characters, so "10000" is read and the result is 10000.
  for (char c : kClientVersionString.substr(0, kClientVersionString.size() - 3)) {
    version = version * 10 + (c - '0');
  }
  return version;
}

// --- APMESDKProperty ---

std::shared_ptr<APMESDKProperty> APMESDKProperty::initWithName(std::string_view name) {
  // Calls the constructor directly because it is private, so properties can only be made here.
  return std::shared_ptr<APMESDKProperty>(new APMESDKProperty(name));
}

int64_t APMESDKProperty::version() const {
  absl::MutexLock lock(&mu_);
  return version_;
}

void APMESDKProperty::setVersion(int64_t version) {
  absl::MutexLock lock(&mu_);
  version_ = version;
}

std::string APMESDKProperty::appID() const {
  absl::MutexLock lock(&mu_);
  return appID_;
}

void APMESDKProperty::setAppID(std::string_view appID) {
  absl::MutexLock lock(&mu_);
  appID_ = std::string(appID);
}

std::string APMESDKProperty::diversionKey() const {
  absl::MutexLock lock(&mu_);
  return diversionKey_;
}

void APMESDKProperty::setDiversionKey(std::string_view diversionKey) {
  absl::MutexLock lock(&mu_);
  diversionKey_ = std::string(diversionKey);
}

APMESDKProperty::CustomProperties APMESDKProperty::customProperties() const {
  absl::MutexLock lock(&mu_);
  return customProperties_;
}

void APMESDKProperty::setCustomProperties(CustomProperties properties) {
  absl::MutexLock lock(&mu_);
  customProperties_ = std::move(properties);
}

std::shared_ptr<APMESDKPropertyProviderDelegate> APMESDKProperty::delegate() const {
  absl::MutexLock lock(&mu_);
  return delegate_.lock();
}

void APMESDKProperty::setDelegate(std::weak_ptr<APMESDKPropertyProviderDelegate> delegate) {
  absl::MutexLock lock(&mu_);
  delegate_ = std::move(delegate);
}

// Each getter takes the mutex on its own. The delegate is called after delegate() has released it,
// so a delegate may call this property's getters without blocking on the mutex.
std::optional<APMPBClientProperty> APMESDKProperty::proto() const {
  std::string key = diversionKey();
  // The property's own key wins; the installation-wide key is used only when this one is empty.
  if (key.empty()) {
    if (std::shared_ptr<APMDiversionKey> shared = APMDiversionKey::shared()) {
      key = shared->diversionKey();
    }
  }
  if (key.empty()) {
    APMELog(1, 860001, "Diversion key is empty");
    return std::nullopt;
  }
  APMPBClientProperty proto;
  APMPBMessageSetString(proto, APMPBClientProperty::kName, name_);
  // The diversion ID is the key, a dash and the SDK name, so key "abc" with name "sdk" gives
  // "abc-sdk".
  APMPBMessageSetString(proto, APMPBClientProperty::kDiversionId, absl::StrCat(key, "-", name_));
  // The version is always set, even when it is still 0.
  APMPBMessageSetInt64(proto, APMPBClientProperty::kVersion, version());
  std::string app = appID();
  if (!app.empty()) APMPBMessageSetString(proto, APMPBClientProperty::kAppId, app);

  CustomProperties merged = customProperties();
  // The delegate is held weakly, so once it has been destroyed, only the stored custom properties
  // are sent.
  if (std::shared_ptr<APMESDKPropertyProviderDelegate> provider = delegate()) {
    if (auto dynamic = provider->dynamicCustomPropertiesForSDKProperty(*this)) {
      // Dynamic values overwrite stored ones with the same name: stored {a:1} and dynamic {a:2,
      // b:3} give {a:2, b:3}.
      for (auto& [name, value] : *dynamic) merged.insert_or_assign(name, value);
    }
  }
  if (!merged.empty()) {
    std::vector<APMPBCustomProperty> custom;
    // std::map iterates in key order, so custom properties go out sorted by name.
    for (const auto& [name, value] : merged) {
      APMPBCustomProperty property;
      APMPBMessageSetString(property, APMPBCustomProperty::kName, name);
      APMPBMessageSetString(property, APMPBCustomProperty::kValue, value);
      custom.push_back(std::move(property));
    }
    // The custom-properties field is left unset rather than set to an empty array when there are
    // none.
    APMPBMessageSetArray(proto, APMPBClientProperty::kCustomProperties, custom);
  }
  return proto;
}

// --- APMEExperimentRequestBuilder ---

std::shared_ptr<APMEExperimentRequestBuilder> APMEExperimentRequestBuilder::sharedInstance() {
  // The heap-held shared_ptr is never deleted, so the same builder is returned on every call and
  // stays alive through static destruction.
  static auto* builder = new std::shared_ptr<APMEExperimentRequestBuilder>(
      std::make_shared<APMEExperimentRequestBuilder>());
  return *builder;
}

void APMEExperimentRequestBuilder::addSDKProperty(std::shared_ptr<APMESDKProperty> property) {
  if (!property) {
    APMELog(2, 880000, "Cannot add an empty SDK property.");
    return;
  }
  // Reads the name before the pointer is moved into the dictionary, because reading it afterwards
  // would go through the moved-from, null pointer.
  std::string name = property->name();
  clientPropertyBySDKName_.setObject(std::move(property), name);
}

APMPBAppProperty APMEExperimentRequestBuilder::appPropertyProto() const {
  APMPBAppProperty proto;
  APMPBMessageSetString(proto, APMPBAppProperty::kPlatform, "ios");
  std::vector<std::string> languages = platform::preferredLanguages();
  // Language and bundle ID are set only when available.
  if (!languages.empty()) {
    APMPBMessageSetString(proto, APMPBAppProperty::kLanguage,
                          absl::AsciiStrToLower(languages.front()));
  }
  std::string bundleID = platform::BundleInfo::main().identifier();
  if (!bundleID.empty()) APMPBMessageSetString(proto, APMPBAppProperty::kBundleId, bundleID);
  APMPBMessageSetBool(proto, APMPBAppProperty::kIsFromAppStore,
                      DOZAppEnvironmentUtil::isFromAppStore());
  APMPBMessageSetInt64(proto, APMPBAppProperty::kClientVersion, APMEExperimentClientVersion());
  return proto;
}

APMPBExperimentRequest APMEExperimentRequestBuilder::request() const {
  APMPBExperimentRequest request;
  std::vector<APMPBClientProperty> clients;
  for (const auto& [name, property] : clientPropertyBySDKName_.dictionary()) {
    // Properties without any diversion key yield nullopt (logged with 860001) and are left out.
    if (auto proto = property->proto()) clients.push_back(*std::move(proto));
  }
  if (!clients.empty()) {
    APMPBMessageSetArray(request, APMPBExperimentRequest::kClientProperties, clients);
  }
  // The app property is always set, even when no client qualifies.
  APMPBMessageSetMessage(request, APMPBExperimentRequest::kAppProperty, appPropertyProto());
  return request;
}
