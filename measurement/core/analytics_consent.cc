// The entry object's consent: the layers persisted in its suite, the merge of a consent call into
// the consent store by source priority, and the reset bookkeeping kept beside them in the suite.
#include <utility>

#include "measurement/core/analytics.h"
#include "measurement/core/analytics_state.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/foundation/monitor.h"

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

std::optional<platform::Value> APMAnalytics::deferredResetOnDeniedConsent() {
  platform::Value stored = state()->suite->objectForKey(kDeferredConsentResetKey);
  if (stored.isNull()) return std::nullopt;
  return stored;
}

void APMAnalytics::removeDeferredResetOnDeniedConsent() {
  state()->suite->removeObjectForKey(kDeferredConsentResetKey);
}

void APMAnalytics::clearConsent() {
  std::shared_ptr<State> s = state();
  for (const char* key :
       {kConsentSourceKey, kConsentSettings3PKey, kConsentSettingsKey, kConsentSettingsOnStartKey,
        kDeferredConsentResetKey, kConsentSettingsTCFKey}) {
    s->suite->removeObjectForKey(key);
  }
  APMConsentSettingsUtil::clearAllSettings();
}
