/*
 * Shows the lock icon, a prompt and a password field on a tappable background, and shakes the form
 * when the model sets shakeViews. The model is kept across renders as a StateObject. Its isLocked
 * changes are copied to the binding, and biometric checks start on appear while the app is active
 * and on each return to the active phase. On disappear the model is stopped, so replies that
 * arrive later are ignored.
 */
#include "app/lock_screen_view.h"

#include <utility>

#include "app/lock_icon.h"
#include "app/shake.h"
#include "platform/uikit/application.h"

using platform::ui::AnyView;
using platform::ui::bind;
using platform::ui::Binding;
using platform::ui::Color;
using platform::ui::ColorView;
using platform::ui::Font;
using platform::ui::FontWeight;
using platform::ui::Frame;
using platform::ui::kBottomEdge;
using platform::ui::ScenePhase;
using platform::ui::SecureField;
using platform::ui::Spacer;
using platform::ui::Text;
using platform::ui::VStack;
using platform::ui::ZStack;

LockScreenView::LockScreenView(Binding<bool> isLocked)
    : viewModel([] { return std::make_shared<LockScreenViewModel>(); }),
      isLocked(std::move(isLocked)) {}

AnyView LockScreenView::body() const {
  auto model = viewModel.get();
  auto focus = textViewFocused.binding();
  // A copy of the binding is kept so the onChange closure can write the app's flag without holding
  // the view.
  auto appLocked = isLocked;
  AnyView form =
      VStack({
                 Spacer(),
                 AnyView(LockIcon{.padding = 13, .shadowRadius = 1}).frame(50, 50),
                 Text("Enter the password to continue").font(Font::system(20, FontWeight::kMedium)),
                 SecureField("Password", bind(model, &LockScreenViewModel::currentPassword))
                     .submitLabel("done")
                     .onSubmit([model] { model->unlockWithPassword(); })
                     .multilineTextAlignment("center")
                     .frame(Frame{.width = 250})
                     .textFieldStyle("roundedBorder")
                     .focused(focus),
                 Spacer(),
             })
          .padding(kBottomEdge, 80);
  // Tapping the background clears the field's focus, which lets the user dismiss the keyboard. The
  // Shake reads and resets shakeViews through its binding, three times over 0.4 seconds within 10
  // points.
  return ZStack({
                    ColorView(Color::systemBackground())
                        .ignoresSafeArea()
                        .onTapGesture([focus] { focus.set(false); })
                        .accessibilityIdentifier("password-background"),
                    AnyView(Shake{.shake = bind(model, &LockScreenViewModel::shakeViews),
                                  .repeatCount = 3,
                                  .duration = 0.4,
                                  .offsetRange = 10,
                                  .content = form})
                        .onChange<bool>(model->isLocked.get(),
                                        [appLocked](const bool& v) { appLocked.set(v); }),
                })
      .onAppear([model] {
        model->feedbackGenetator.prepare();
        // Appearing while the app is not active starts no check. The scene becoming active later
        // starts it through the onChange below.
        if (platform::uikit::UIApplication::shared()->applicationState() ==
            platform::uikit::UIApplicationState::kActive) {
          model->unlockWithBiometrics();
        }
      })
      .onChange<ScenePhase>(scenePhase.get(),
                            [model](const ScenePhase& phase) {
                              // Only the move to active starts a check. Other phases are ignored.
                              if (phase == ScenePhase::kActive) model->unlockWithBiometrics();
                            })
      .onDisappear([model] { model->stop(); });
}
