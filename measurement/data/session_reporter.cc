#include "measurement/data/session_reporter.h"

#include <cmath>
#include <utility>

#include "measurement/data/screen_view_reporter.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/queue.h"

namespace {

std::shared_ptr<APMRemoteConfig> currentRemoteConfig() {
  std::shared_ptr<APMRemoteConfig> config = APMMeasurementState::shared().remoteConfig();
  return config ? config : APMRemoteConfig::defaultInstance();
}

// Whole seconds of a time, truncated (NaN and out-of-range times give 0).
int64_t wholeSeconds(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return 0;
  return static_cast<int64_t>(seconds);
}

}  // namespace

APMSessionReporter::APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {
  std::optional<double> pending;
  if (persistedConfig_) {
    if (auto value = persistedConfig_->sessionTimeoutValue()) {
      if (auto d = value->asDouble()) {
        pending = *d;
      } else if (auto i = value->asInt()) {
        pending = static_cast<double>(*i);
      }
      persistedConfig_->setSessionTimeoutValue(std::nullopt);
    }
  }
  timeoutSessionInterval_.store(pending ? *pending
                                        : currentRemoteConfig()->sessionDefaultTimeoutInterval());
}

double APMSessionReporter::currentClockTime() const {
  return platform::dispatch::runtimeClock()->nowSeconds();
}

void APMSessionReporter::setTimeoutSessionInterval(double seconds) {
  if (seconds < 0 || std::isnan(seconds)) {
    APMLog(3, 33001, "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0;
  }
  isSessionExpired();
  timeoutSessionInterval_.store(seconds);
}

bool APMSessionReporter::hasReachedSessionTimeout() const {
  const double last = persistedConfig_ ? persistedConfig_->lastSessionActivityClockTime() : 0;
  return std::fabs(currentClockTime() - last) > timeoutSessionInterval_.load();
}

bool APMSessionReporter::isSessionExpired() {
  if (APMScreenViewReporter::sharedInstance()->isAppActive()) return false;
  if (!hasReachedSessionTimeout()) return false;
  if (persistedConfig_ && persistedConfig_->lastSessionActivityClockTime() > 0) {
    persistedConfig_->setLastSessionActivityClockTime(0);
  }
  return true;
}

bool APMSessionReporter::extendSession() {
  const bool alive = !isSessionExpired();
  if (alive && persistedConfig_)
    persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return alive;
}

void APMSessionReporter::updatePropertiesForNewSessionStart() {
  if (persistedConfig_ == nullptr) return;
  persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

std::optional<APMUserAttribute> APMSessionReporter::sessionIDPropertyWithTimestamp(
    double timestamp) {
  return APMUserAttribute::initWithOrigin("auto", "_sid", APMValue(wholeSeconds(timestamp)),
                                          timestamp);
}

std::optional<APMUserAttribute> APMSessionReporter::sessionNumberProperty() const {
  const int64_t number = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
  return APMUserAttribute::initWithOrigin("auto", "_sno", APMValue(number), currentClockTime());
}

std::shared_ptr<APMEvent> APMSessionStartParameters(int64_t sessionNumber, bool appInBackground,
                                                    double timestamp) {
  APMObjectParameters parameters;
  parameters.emplace("_sid", APMValue(wholeSeconds(timestamp)));
  parameters.emplace("_sno", APMValue(sessionNumber));
  if (appInBackground) {
    parameters.emplace("_aib", APMValue(int64_t{1}));
  } else {
    for (const auto& [name, value] : APMScreenViewReporter::sharedInstance()->screenParameters()) {
      parameters.emplace(name, value);
    }
  }
  return APMEvent::initWithOrigin("auto", false, "_s", timestamp, 0, parameters);
}
