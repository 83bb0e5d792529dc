// The set-password flow's state machine. One secure field is reused for every step: in change mode
// the current password first, then the new password, then its repetition; after the repetition
// matches, the password is stored and the success screen's "Continue" runs the opener's completion.
//
// First-time mode (passwordExists false) is opened by the app while no password is set; change mode
// by the settings screen. Main thread.
#ifndef APP_SET_PASSWORD_VIEW_MODEL_H_
#define APP_SET_PASSWORD_VIEW_MODEL_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/password_keychain.h"
#include "platform/ui/observable.h"
#include "platform/uikit/haptics.h"

class SetPasswordViewModel : public platform::ui::ObservableObject {
 public:
  enum class State { kLocked, kSetPassword, kRepeatPassword, kDone };

  // Shown under the field when the new password could not be stored.
  static constexpr char kSaveFailedMessage[] = "The password could not be saved. Please try again.";

  SetPasswordViewModel(bool passwordExists, std::function<void()> onPasswordSet,
                       std::shared_ptr<PasswordKeychain> store = PasswordKeychain::shared());

  platform::ui::Published<State> state;
  platform::ui::Published<std::string> currentText{this, ""};
  platform::ui::Published<bool> shakeViews{this, false};
  // Set when storing the new password failed; cleared by the next submit or "Start again".
  platform::ui::Published<std::optional<std::string>> errorMessage{this, std::nullopt};
  std::function<void()> onPasswordSet;
  platform::uikit::UINotificationFeedbackGenerator feedbackGenerator;
  platform::uikit::UIImpactFeedbackGenerator impactGenerator{
      platform::uikit::UIImpactFeedbackStyle::kHeavy};

  // The field's submit and the "Continue" button.
  void submit();
  // "Start again": forget the first entry and ask for the new password anew.
  void startAgain();

  // The steps. Each answers whether it succeeded.
  bool checkCurrentPassword() const;
  bool acceptNewPassword() const;
  // Stores the new password when the repetition matches; false on a mismatch or a failed write.
  bool confirmNewPassword();

 private:
  std::shared_ptr<PasswordKeychain> store_;
  std::string firstPass_;
};

#endif  // APP_SET_PASSWORD_VIEW_MODEL_H_
