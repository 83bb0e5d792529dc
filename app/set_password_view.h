// The screen on which the user sets the app password for the first time or changes it; its steps
// are SetPasswordViewModel's. The form shakes on a mismatched repetition; the success screen offers
// "Continue".
#ifndef APP_SET_PASSWORD_VIEW_H_
#define APP_SET_PASSWORD_VIEW_H_

#include <functional>
#include <memory>

#include "app/set_password_view_model.h"
#include "platform/ui/state.h"
#include "platform/ui/view.h"

struct SetPasswordView {
  SetPasswordView(bool passwordExists, std::function<void()> onPasswordSet);

  platform::ui::StateObject<SetPasswordViewModel> viewModel;
  platform::ui::FocusState<bool> textViewFocused = false;

  platform::ui::AnyView body() const;

 private:
  platform::ui::AnyView form() const;
  platform::ui::AnyView success() const;
};

// The title of each step of the form.
const char* setPasswordTitle(SetPasswordViewModel::State state);

#endif  // APP_SET_PASSWORD_VIEW_H_
