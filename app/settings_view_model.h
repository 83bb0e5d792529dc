// The settings screen's state and actions: the biometric-unlock and usage-data switches (read from
// the user settings when the model is made, so every visit starts from what is stored), the flag
// that pushes the change-password screen, and the two links out of the app.
//
// Biometric unlock is stored on ("USE_FACE_ID" true) only after a successful biometric check;
// turning the switch off stores false at once. The check's reply arrives on another queue and is
// applied on the main queue; it holds the model weakly. A reply to a check that the user withdrew
// by switching off again before it came is ignored. Main thread.
#ifndef APP_SETTINGS_VIEW_MODEL_H_
#define APP_SETTINGS_VIEW_MODEL_H_

#include <memory>

#include "app/popup_coordinator.h"
#include "app/user_settings.h"
#include "platform/auth/local_authentication.h"
#include "platform/ui/observable.h"

class SettingsViewModel : public platform::ui::ObservableObject {
 public:
  static constexpr char kBiometricReason[] = "Require biometric authentication to unlock the app.";
  static constexpr char kPrivacyPolicyURL[] = "https://quembrovian.com/privacy.html";
  static constexpr char kDeveloperPageURL[] = "itms-apps://apps.apple.com/developer/id1573826491";

  explicit SettingsViewModel(std::shared_ptr<UserSettings> settings = UserSettings::shared());

  platform::ui::Published<bool> isUsageDataEnabled;
  platform::ui::Published<bool> isBiometricsEnabled;
  // True exactly while the change-password screen is pushed.
  platform::ui::Published<bool> showPasswordSettings{this, false};
  // Made once; every check and evaluation of this model goes through it.
  const std::shared_ptr<platform::auth::LAContext> context;
  // Set from the screen's environment each time the list is shown.
  std::shared_ptr<PopupCoordinator> popupCoordinator;

  // Asks whether biometrics can be used, which also makes the context learn the device's biometry
  // type. Prints "Fetched Face ID Data!" when they can.
  void checkBiometricsAvailability();
  // The biometric switch changed to `enabled`.
  void setBiometricsEnabled(bool enabled);
  // The usage-data switch changed to `enabled`.
  void setUsageDataEnabled(bool enabled);
  // "More apps": the maker's page in the App Store.
  void openDeveloperPage();
  // "See more": the privacy policy in the browser.
  void openPrivacyPolicy();
  // Reads the usage-data switch again from the stored value.
  void reloadUsageData();

 private:
  std::shared_ptr<UserSettings> settings_;
  // The check the switch is waiting for (0: none). Switching off withdraws it. Shared with the
  // reply, which may outlive the model.
  std::shared_ptr<int> pendingAttempt_ = std::make_shared<int>(0);
  int nextAttempt_ = 1;
};

#endif  // APP_SETTINGS_VIEW_MODEL_H_
