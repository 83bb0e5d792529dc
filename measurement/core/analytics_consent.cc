// The entry object's consent: the layers persisted in its suite, the merge of a consent call into
// the consent store by source priority, and the reset bookkeeping kept beside them in the suite.
#include <algorithm>
#include <utility>

#include "measurement/core/analytics.h"
#include "measurement/core/analytics_state.h"
#include "measurement/core/measurement.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/remote_config.h"

int64_t APMAnalytics::resetRetryCount() {
  const platform::Value stored = state()->suite->objectForKey(kResetRetryCountKey);
  if (auto count = stored.asInt()) return *count;
  if (auto count = stored.asDouble()) return static_cast<int64_t>(*count);
  return 0;
}

void APMAnalytics::setResetRetryCount(int64_t count) {
  std::shared_ptr<State> s = state();
  if (count < 1) {
    s->suite->removeObjectForKey(kResetRetryCountKey);
  } else {
    s->suite->setObject(platform::Value(count), kResetRetryCountKey);
  }
}

bool APMAnalytics::needFirstOpenAfterReset() {
  const platform::Value stored = state()->suite->objectForKey(kNeedFirstOpenAfterResetKey);
  if (auto flag = stored.asBool()) return *flag;
  if (auto flag = stored.asInt()) return *flag != 0;
  return false;
}

void APMAnalytics::removeNeedFirstOpenAfterReset() {
  state()->suite->removeObjectForKey(kNeedFirstOpenAfterResetKey);
}

std::optional<std::string> APMAnalytics::appInstanceIDAfterReset() {
  const platform::Value stored = state()->suite->objectForKey(kAppInstanceIDAfterResetKey);
  if (const std::string* id = stored.asString()) return *id;
  return std::nullopt;
}

void APMAnalytics::removeAppInstanceIDAfterReset() {
  state()->suite->removeObjectForKey(kAppInstanceIDAfterResetKey);
}

std::optional<platform::Value> APMAnalytics::deferredResetOnDeniedConsent() {
  platform::Value stored = state()->suite->objectForKey(kDeferredConsentResetKey);
  if (stored.isNull()) return std::nullopt;
  return stored;
}

void APMAnalytics::removeDeferredResetOnDeniedConsent() {
  state()->suite->removeObjectForKey(kDeferredConsentResetKey);
}

// One write of the suite: a layer is reloaded even without its source (see
// loadPersistedConsentSettings), so a process that ended between two removals would take a layer
// left behind back as the stored consent.
void APMAnalytics::clearConsent() {
  state()->suite->removeObjectsForKeys({kConsentSourceKey, kConsentSettings3PKey,
                                        kConsentSettingsKey, kConsentSettingsOnStartKey,
                                        kDeferredConsentResetKey, kConsentSettingsTCFKey});
  APMConsentSettingsUtil::clearAllSettings();
}

void APMAnalytics::setConsent(const platform::Value::Dictionary& consent) {
  setConsent(consent, kConsentSettingsKey);
}

void APMAnalytics::setConsent(const platform::Value::Dictionary& consent, const std::string& key) {
  std::shared_ptr<State> s = state();
  std::optional<bool> adPersonalizationGranted;
  bool settingsHeldAdPersonalization = false;
  {
    // The priority check, the merge and the persisted copy belong together: a call from another
    // thread must not slip in between them.
    absl::MutexLock lock(&s->consentMu);
    if (APMConsentSettingsUtil::consentSource() == kAPMConsentSourceNone) {
      loadPersistedConsentSettings();
    }
    APMConsentSettingsUtil::Settings settings =
        APMConsentSettingsUtil::consentSettingsFromDictionary(consent);
    for (auto it = settings.begin(); it != settings.end();) {
      const std::string* text = it->second.asString();
      if (text == nullptr || (*text != kAPMConsentGranted && *text != kAPMConsentDenied)) {
        APMLog(3, 25042,
               "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting",
               it->second.description());
        it = settings.erase(it);
      } else {
        ++it;
      }
    }
    if (settings.empty()) {
      APMLog(3, 25041, "Discarding empty consent settings");
      return;
    }
    const int64_t source = key == kConsentSettingsTCFKey  ? kAPMConsentSourceTCF
                           : key == kConsentSettings3PKey ? kAPMConsentSourcePublicAPI
                                                          : kAPMConsentSourceInternalAPI;
    if (!APMConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
      APMLog(3, 25043, "Ignoring lower priority consent settings");
      return;
    }
    const bool adUserDataWasDenied = APMConsentSettingsUtil::isAdUserDataDenied();
    APMConsentSettingsUtil::updateSettings(settings, source);
    const APMConsentSettingsUtil::Settings merged =
        APMConsentSettingsUtil::consentSettings().value_or(APMConsentSettingsUtil::Settings{});
    persistConsentSettings(merged, source);
    // The controller's next start takes the live third-party and TCF layers from here.
    if (source == kAPMConsentSourceTCF) {
      setConsentSettingsTCF(merged);
    } else if (source == kAPMConsentSourcePublicAPI) {
      setConsentSettings3P(merged);
    }
    if (key == kConsentSettings3PKey) {
      APMLog(8, 25055, APMConsentSettingsUtil::description());
    }
    if (!APMMeasurement::remoteConfig()->consentDefaults().empty() &&
        APMConsentSettingsUtil::didAdUserDataConsentChange(adUserDataWasDenied)) {
      logInternalEventWithOrigin("auto", "_dcu", {{"_r", APMValue(int64_t{1})}});
    }
    settingsHeldAdPersonalization = settings.count(kAPMConsentTypeAdPersonalization) > 0;
    if (settingsHeldAdPersonalization) {
      if (std::optional<int64_t> granted = APMConsentSettingsUtil::adPersonalization()) {
        adPersonalizationGranted = *granted != 0;
      }
    }
  }
  if (adPersonalizationGranted) {
    setUserPropertyString(platform::Value(*adPersonalizationGranted ? "YES" : "NO"),
                          "allow_personalized_ads");
  }
}

void APMAnalytics::persistConsentSettings(const platform::Value::Dictionary& settings,
                                          int64_t source) {
  std::shared_ptr<State> s = state();
  const char* key = source == kAPMConsentSourceTCF ? kConsentSettingsTCFKey
                    : source <= 20                 ? kConsentSettings3PKey
                                                   : kConsentSettingsKey;
  s->suite->setObject(platform::Value(settings), key);
  s->suite->setObject(platform::Value(source), kConsentSourceKey);
}

int64_t APMAnalytics::persistedConsentSource() {
  const platform::Value stored = state()->suite->objectForKey(kConsentSourceKey);
  if (auto source = stored.asInt()) return *source;
  return kAPMConsentSourceNone;
}

// A layer found without a stored source (a suite written by an earlier version, or one whose source
// key was lost) is loaded all the same, with the layer's own source: the stored consent is kept.
void APMAnalytics::loadPersistedConsentSettings() {
  const int64_t stored = persistedConsentSource();
  std::shared_ptr<State> s = state();
  const std::pair<const char*, int64_t> layers[] = {
      {kConsentSettingsTCFKey, kAPMConsentSourceTCF},
      {kConsentSettings3PKey, kAPMConsentSourcePublicStart},
      {kConsentSettingsKey, kAPMConsentSourceInternalStart}};
  for (const auto& [key, layerSource] : layers) {
    const platform::Value layer = s->suite->objectForKey(key);
    const platform::Value::Dictionary* settings = layer.asDictionary();
    if (settings == nullptr) continue;
    APMConsentSettingsUtil::setConsentSettings(*settings);
    APMConsentSettingsUtil::setConsentSource(std::min(stored, layerSource));
    return;
  }
  if (stored != kAPMConsentSourceNone) APMConsentSettingsUtil::setConsentSource(stored);
}
