/*
 * Builds the set-password screen from the view model's state at each build. `body` lays a tappable
 * background under either the success view (state `kDone`) or the form, and prepares the
 * notification haptics when the screen appears. The form binds its secure field to `currentText`,
 * sends the field's submit to `submit()`, shows the error and "Start again" only when they apply,
 * and wraps everything in a `Shake` driven by the model's `shakeViews` flag. The success view's
 * "Continue" calls the same `submit()`, which in the done state runs the completion.
 */
#include "app/set_password_view.h"

#include <utility>

#include "app/lock_icon.h"
#include "app/shake.h"

using platform::ui::AnyView;
using platform::ui::bind;
using platform::ui::Button;
using platform::ui::Color;
using platform::ui::ColorView;
using platform::ui::Font;
using platform::ui::FontWeight;
using platform::ui::Frame;
using platform::ui::If;
using platform::ui::kBottomEdge;
using platform::ui::RoundedCornerStyle;
using platform::ui::RoundedRectangle;
using platform::ui::SecureField;
using platform::ui::Spacer;
using platform::ui::Text;
using platform::ui::VStack;
using platform::ui::ZStack;
using State = SetPasswordViewModel::State;

// Titles for the three form steps; `kDone` gets the empty string, because `body` shows the success
// view, not the form, in that state.
const char* setPasswordTitle(State state) {
  switch (state) {
    case State::kLocked:
      return "Enter the current password";
    case State::kSetPassword:
      return "Set a password to lock the app";
    case State::kRepeatPassword:
      return "Confirm the password";
    case State::kDone:
      break;
  }
  return "";
}

// The state object is given a factory; each call of it copies `passwordExists` and the completion
// into a new view model, which gets the default keychain.
SetPasswordView::SetPasswordView(bool passwordExists, std::function<void()> onPasswordSet)
    : viewModel([passwordExists, onPasswordSet = std::move(onPasswordSet)] {
        return std::make_shared<SetPasswordViewModel>(passwordExists, onPasswordSet);
      }) {}

AnyView SetPasswordView::form() const {
  auto model = viewModel.get();
  // The state is read once, so the title and the "Start again" condition agree within one build.
  const State state = model->state.get();
  // The field's focus is bound to `textViewFocused`, which the background tap in `body` clears.
  std::vector<AnyView> rows = {
      Spacer(),
      AnyView(LockIcon{.padding = 20, .shadowRadius = 2}).frame(90, 90).padding(kBottomEdge),
      Text(setPasswordTitle(state)).font(Font::system(20, FontWeight::kMedium)),
      SecureField("Password", bind(model, &SetPasswordViewModel::currentText))
          .submitLabel("done")
          .onSubmit([model] { model->submit(); })
          .multilineTextAlignment("center")
          .frame(Frame{.width = 250})
          .textFieldStyle("roundedBorder")
          .focused(textViewFocused.binding()),
      If(model->errorMessage->has_value(),
         Text(model->errorMessage->value_or("")).foregroundColor(Color::red())),
      If(state == State::kRepeatPassword,
         Button("Start again", [model] { model->startAgain(); }).foregroundColor(Color::red())),
      Spacer(),
  };
  // The shake flag is bound both ways, so the model raises it on a mismatch and the shake itself
  // can lower it; the tests expect three swings of 10 points that are over by 0.4 s.
  return Shake{.shake = bind(model, &SetPasswordViewModel::shakeViews),
               .repeatCount = 3,
               .duration = 0.4,
               .offsetRange = 10,
               .content = VStack(std::move(rows)).padding(kBottomEdge, 80)};
}

// Shown only in state `kDone`; "Continue" goes through `submit()`, so every tap reaches the
// completion.
AnyView SetPasswordView::success() const {
  auto model = viewModel.get();
  return VStack({
      Spacer(),
      AnyView(LockIcon{.padding = 20, .shadowRadius = 1}).frame(90, 90).padding(kBottomEdge),
      Text("The password was setup successfully"),
      Button(ZStack({
                        RoundedRectangle(25, RoundedCornerStyle::kContinuous).fill(Color::blue()),
                        Text("Continue")
                            .font(Font::system(20, FontWeight::kHeavy))
                            .foregroundColor(Color::white()),
                    })
                 .frame(250, 50),
             [model] { model->submit(); }),
      Spacer(),
  });
}

AnyView SetPasswordView::body() const {
  auto model = viewModel.get();
  const bool done = model->state.get() == State::kDone;
  // The focus binding is captured by value, so the background's tap handler can clear focus
  // without the view itself.
  auto focus = textViewFocused.binding();
  return ZStack({
                    ColorView(Color::systemBackground())
                        .ignoresSafeArea()
                        .onTapGesture([focus] { focus.set(false); })
                        .accessibilityIdentifier("password-background"),
                    If(done, success(), form()),
                })
      .navigationTitle("Password Settings")
      .onAppear([model] { model->feedbackGenerator.prepare(); });
}
