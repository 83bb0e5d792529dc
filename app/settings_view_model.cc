#include "app/settings_view_model.h"

#include <optional>
#include <utility>

#include "app/app_analytics.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/url.h"
#include "platform/uikit/application.h"

using platform::auth::LAContext;
using platform::auth::LAPolicy;

namespace {

void openOutside(const char* address) {
  absl::StatusOr<platform::URL> url = platform::URL::parse(address);
  if (!url.ok()) return;
  platform::uikit::UIApplication::shared()->open(*url);
}

}  // namespace

SettingsViewModel::SettingsViewModel(std::shared_ptr<UserSettings> settings)
    : isUsageDataEnabled(this, settings->userDefaults()->boolForKey(settings->sendUsageDataKey())),
      isBiometricsEnabled(this, settings->userDefaults()->boolForKey(settings->useFaceIDKey())),
      context(LAContext::make()),
      settings_(std::move(settings)) {}

void SettingsViewModel::checkBiometricsAvailability() {
  if (context->canEvaluatePolicy(LAPolicy::kDeviceOwnerAuthenticationWithBiometrics, nullptr)) {
    platform::uikit::consolePrint("Fetched Face ID Data!");
  }
}

void SettingsViewModel::setBiometricsEnabled(bool enabled) {
  if (!enabled) {
    *pendingAttempt_ = 0;
    settings_->userDefaults()->setBool(false, settings_->useFaceIDKey());
    return;
  }
  if (!context->canEvaluatePolicy(LAPolicy::kDeviceOwnerAuthenticationWithBiometrics, nullptr)) {
    // Nothing enrolled, or locked out: the switch goes back to what is stored, off.
    isBiometricsEnabled = false;
    return;
  }
  const int attempt = nextAttempt_++;
  *pendingAttempt_ = attempt;
  std::weak_ptr<SettingsViewModel> weak =
      std::static_pointer_cast<SettingsViewModel>(shared_from_this());
  context->evaluatePolicy(
      LAPolicy::kDeviceOwnerAuthenticationWithBiometrics, kBiometricReason,
      [weak, settings = settings_, pending = pendingAttempt_, attempt](
          bool success, std::optional<platform::auth::LAError>) {
        platform::dispatch::mainQueue()->async([weak, settings, pending, attempt, success] {
          if (*pending != attempt) return;  // withdrawn, or answered already
          *pending = 0;
          if (success) {
            // Stored even when the screen has gone: the owner proved who they are for it.
            settings->userDefaults()->setBool(true, settings->useFaceIDKey());
          } else if (auto self = weak.lock()) {
            // The switch turns off; its change stores false.
            self->isBiometricsEnabled = false;
          }
        });
      });
}

void SettingsViewModel::setUsageDataEnabled(bool enabled) {
  // Stored before it is said: whoever acts on the line finds the setting as it says.
  settings_->userDefaults()->setBool(enabled, settings_->sendUsageDataKey());
  platform::uikit::consolePrint(std::string("Toggled: ") + (enabled ? "true" : "false"));
}

void SettingsViewModel::openDeveloperPage() {
  AppAnalytics::logEventWithName("developer_tapped");
  openOutside(kDeveloperPageURL);
}

void SettingsViewModel::openPrivacyPolicy() { openOutside(kPrivacyPolicyURL); }

void SettingsViewModel::reloadUsageData() {
  isUsageDataEnabled = settings_->userDefaults()->boolForKey(settings_->sendUsageDataKey());
}
