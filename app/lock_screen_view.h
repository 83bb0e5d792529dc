// The screen that covers the vault while a password is set and the app is locked. The password
// field unlocks with the right password; when biometric unlock is on, a biometric check starts when
// the screen appears while the app is active, and each time the scene becomes active again. The
// screen's verdict is copied to the app's locked flag through `isLocked`.
#ifndef APP_LOCK_SCREEN_VIEW_H_
#define APP_LOCK_SCREEN_VIEW_H_

#include "app/lock_screen_view_model.h"
#include "platform/ui/binding.h"
#include "platform/ui/environment.h"
#include "platform/ui/state.h"
#include "platform/ui/view.h"

struct LockScreenView {
  explicit LockScreenView(platform::ui::Binding<bool> isLocked);

  platform::ui::StateObject<LockScreenViewModel> viewModel;
  platform::ui::FocusState<bool> textViewFocused = false;
  platform::ui::Environment<platform::ui::ScenePhase> scenePhase{platform::ui::scenePhaseKey};
  platform::ui::Binding<bool> isLocked;

  platform::ui::AnyView body() const;
};

#endif  // APP_LOCK_SCREEN_VIEW_H_
