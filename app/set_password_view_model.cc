/*
 * Runs the set-password steps behind one text field. `submit()` switches on `state`: the locked
 * step checks the stored password, the set step keeps a non-empty entry in `firstPass_`, and the
 * repeat step compares the entry with it and writes it to the keychain. Each step that succeeds
 * empties `currentText` and moves `state` on. A step that fails leaves the state where it was,
 * with the typed text still in the field. `startAgain()` returns to the set step without asking
 * for the current password again.
 */
#include "app/set_password_view_model.h"

#include <utility>

#include "platform/foundation/log.h"
#include "platform/text/unicode.h"

using platform::uikit::UINotificationFeedbackType;

SetPasswordViewModel::SetPasswordViewModel(bool passwordExists, std::function<void()> onPasswordSet,
                                           std::shared_ptr<PasswordKeychain> store)
    : state(this, passwordExists ? State::kLocked : State::kSetPassword),
      onPasswordSet(std::move(onPasswordSet)),
      store_(std::move(store)) {}

// Each keychain status gets its own answer; an unreadable keychain never confirms, so the flow
// stays on the locked step.
bool SetPasswordViewModel::checkCurrentPassword() const {
  switch (store_->storedPassword()) {
    case StoredPassword::kNone:
      // Nothing to confirm: only the empty entry matches an absent password.
      return currentText->empty();
    case StoredPassword::kSet:
      return store_->isPasswordCorrect(currentText.get());
    case StoredPassword::kUnreadable:
      return false;
  }
  return false;
}

bool SetPasswordViewModel::acceptNewPassword() const { return !currentText->empty(); }

bool SetPasswordViewModel::confirmNewPassword() {
  // Compared as canonically equivalent text, not byte for byte; on a mismatch `firstPass_` and the
  // typed repetition both stay as they are.
  if (!platform::text::equalsCanonical(currentText.get(), firstPass_)) return false;
  if (absl::Status s = store_->setPassword(firstPass_); !s.ok()) {
    // The status names the keychain file and the failure, never the password.
    platform::log(platform::LogLevel::kError,
                  "The new password could not be stored: " + std::string(s.message()));
    // `firstPass_` is kept, so submitting the same repetition again retries the write.
    errorMessage = std::string(kSaveFailedMessage);
    return false;
  }
  firstPass_.clear();
  return true;
}

void SetPasswordViewModel::submit() {
  // A message from an earlier failed write is cleared before every attempt, so it shows only after
  // the attempt that failed.
  if (errorMessage->has_value()) errorMessage = std::nullopt;
  switch (state.get()) {
    case State::kLocked:
      if (checkCurrentPassword()) {
        currentText = "";
        feedbackGenerator.notificationOccurred(UINotificationFeedbackType::kSuccess);
        state = State::kSetPassword;
      }
      // Runs whether the check passed or not; on success it comes after the success notification,
      // so the order is success, then impact.
      impactGenerator.impactOccurred();
      break;
    case State::kSetPassword:
      if (acceptNewPassword()) {
        firstPass_ = currentText.get();
        currentText = "";
        state = State::kRepeatPassword;
      }
      impactGenerator.impactOccurred();
      break;
    case State::kRepeatPassword:
      // The repeat step gives no impact haptic, only success or error; on failure it raises
      // `shakeViews` for the form's shake.
      if (confirmNewPassword()) {
        feedbackGenerator.notificationOccurred(UINotificationFeedbackType::kSuccess);
        state = State::kDone;
      } else {
        shakeViews = true;
        feedbackGenerator.notificationOccurred(UINotificationFeedbackType::kError);
      }
      break;
    case State::kDone:
      impactGenerator.impactOccurred();
      // Not guarded against repeats: each submit in the done state runs the completion again.
      if (onPasswordSet) onPasswordSet();
      break;
  }
}

void SetPasswordViewModel::startAgain() {
  currentText = "";
  firstPass_.clear();
  if (errorMessage->has_value()) errorMessage = std::nullopt;
  // The set step, not the locked one, so a current password confirmed once is not asked for again.
  state = State::kSetPassword;
}
