// The lock screen's verdict: locked until the right password is entered or a biometric check
// succeeds. The view copies every change of isLocked to the app's locked flag.
//
// Biometric replies come from another queue; they hop to the main queue and are taken only once per
// attempt, and only while the screen is shown (a reply after stop(), or a second reply to the same
// attempt, is ignored). The model is held weakly by the reply. Main thread.
#ifndef APP_LOCK_SCREEN_VIEW_MODEL_H_
#define APP_LOCK_SCREEN_VIEW_MODEL_H_

#include <memory>
#include <set>
#include <string>

#include "app/password_keychain.h"
#include "app/user_settings.h"
#include "platform/ui/observable.h"
#include "platform/uikit/haptics.h"

class LockScreenViewModel : public platform::ui::ObservableObject {
 public:
  static constexpr char kBiometricReason[] = "Authentication Required";

  explicit LockScreenViewModel(std::shared_ptr<PasswordKeychain> store = PasswordKeychain::shared(),
                               std::shared_ptr<UserSettings> settings = UserSettings::shared());

  platform::ui::Published<std::string> currentPassword{this, ""};
  platform::ui::Published<bool> shakeViews{this, false};
  platform::ui::Published<bool> isLocked{this, true};
  platform::uikit::UINotificationFeedbackGenerator feedbackGenetator;

  // The field's submit.
  void unlockWithPassword();
  // Starts a biometric check when the user switched it on (and a password is set).
  void unlockWithBiometrics();
  // The screen went away: replies still on their way are dropped.
  void stop();

 private:
  void biometricReply(int attempt, bool success);

  std::shared_ptr<PasswordKeychain> store_;
  std::shared_ptr<UserSettings> settings_;
  int nextAttempt_ = 1;
  std::set<int> pendingAttempts_;
  bool stopped_ = false;
};

#endif  // APP_LOCK_SCREEN_VIEW_MODEL_H_
