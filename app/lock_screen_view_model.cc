/*
 * Decides the lock from a typed password or a biometric reply, and plays a success or error
 * haptic. A failure also sets shakeViews and keeps the screen locked. Each biometric request gets
 * a number kept in pendingAttempts_. Its reply returns on the main queue through a weak pointer
 * and counts only if that number is still pending, so stop() and repeated replies leave the state
 * alone. shared_from_this requires the model to be owned by a shared_ptr.
 */
#include "app/lock_screen_view_model.h"

#include <utility>

#include "platform/auth/local_authentication.h"
#include "platform/dispatch/queue.h"

using platform::auth::LAContext;
using platform::auth::LAPolicy;
using platform::uikit::UINotificationFeedbackType;

LockScreenViewModel::LockScreenViewModel(std::shared_ptr<PasswordKeychain> store,
                                         std::shared_ptr<UserSettings> settings)
    : store_(std::move(store)), settings_(std::move(settings)) {}

void LockScreenViewModel::unlockWithPassword() {
  if (store_->isPasswordCorrect(currentPassword.get())) {
    feedbackGenetator.notificationOccurred(UINotificationFeedbackType::kSuccess);
    isLocked = false;
  } else {
    // The view's Shake reacts to this flag.
    shakeViews = true;
    feedbackGenetator.notificationOccurred(UINotificationFeedbackType::kError);
    isLocked = true;
  }
}

void LockScreenViewModel::unlockWithBiometrics() {
  if (stopped_) return;
  if (!settings_->userDefaults()->boolForKey(settings_->useFaceIDKey())) return;
  // Biometrics stand in for the password; with no readable password there is nothing to stand in
  // for, and the vault stays shut.
  if (store_->storedPassword() != StoredPassword::kSet) return;

  std::shared_ptr<LAContext> context = LAContext::make();
  // When biometrics cannot be evaluated, the policy falls back to general device-owner
  // authentication rather than skipping the check.
  const LAPolicy policy =
      context->canEvaluatePolicy(LAPolicy::kDeviceOwnerAuthenticationWithBiometrics, nullptr)
          ? LAPolicy::kDeviceOwnerAuthenticationWithBiometrics
          : LAPolicy::kDeviceOwnerAuthentication;
  // Attempts are numbered 1, 2, 3 and so on. Each reply carries its own number, so two checks in
  // flight are settled one by one.
  const int attempt = nextAttempt_++;
  pendingAttempts_.insert(attempt);
  std::weak_ptr<LockScreenViewModel> weak =
      std::static_pointer_cast<LockScreenViewModel>(shared_from_this());
  context->evaluatePolicy(policy, kBiometricReason,
                          [weak, attempt](bool success, std::optional<platform::auth::LAError>) {
                            platform::dispatch::mainQueue()->async([weak, attempt, success] {
                              if (auto self = weak.lock()) self->biometricReply(attempt, success);
                            });
                          });
}

void LockScreenViewModel::biometricReply(int attempt, bool success) {
  // erase returns 0 when the number was already taken or cleared by stop(). For example, a second
  // reply for attempt 1 changes nothing.
  if (stopped_ || pendingAttempts_.erase(attempt) == 0) return;
  if (success) {
    feedbackGenetator.notificationOccurred(UINotificationFeedbackType::kSuccess);
    isLocked = false;
  } else {
    shakeViews = true;
    feedbackGenetator.notificationOccurred(UINotificationFeedbackType::kError);
    isLocked = true;
  }
}

void LockScreenViewModel::stop() {
  stopped_ = true;
  pendingAttempts_.clear();
}
