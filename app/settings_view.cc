/*
 * Builds the settings list. It has a privacy cell with the usage-data switch, a biometrics row
 * shown only when a biometry type is known, a "Change Password" row, and a "More apps" row. The
 * switches and rows call `SettingsViewModel` methods. "Change Password" sets
 * `showPasswordSettings`, which drives a hidden navigation link to a set-password screen in change
 * mode; that screen's completion clears the flag again. When the list appears it hands the model
 * its popup coordinator, checks biometrics, saves the biometry type the list reads, and reloads
 * the usage-data state.
 */
#include "app/settings_view.h"

#include <utility>

#include "app/lazy_navigation_view.h"
#include "app/set_password_view.h"

namespace ui = platform::ui;
using platform::auth::LABiometryType;
using ui::AnyView;
using ui::Font;
using ui::FontWeight;

namespace {

Font rowTitleFont() { return Font::system(17, FontWeight::kMedium); }

// A switch without a label of its own (its row's title stands beside it); `name` is what a screen
// reader calls it, `id` lets tests find it.
AnyView unlabelledSwitch(ui::Binding<bool> isOn, const char* id, const std::string& name) {
  return ui::Toggle(ui::EmptyView(), std::move(isOn))
      .labelsHidden()
      .accessibilityIdentifier(id)
      .accessibilityLabel(name);
}

}  // namespace

// Only Touch ID and Face ID get a name; any other type leaves "Unlock with " with a trailing
// space, and the row is not shown for `kNone`.
std::string biometricsRowTitle(LABiometryType type) {
  std::string title = "Unlock with ";
  if (type == LABiometryType::kTouchID) title += "Touch ID";
  if (type == LABiometryType::kFaceID) title += "Face ID";
  return title;
}

AnyView SettingsLinkCell::body() const {
  return ui::Button(ui::HStack({
                        ui::Text(title).font(rowTitleFont()),
                        ui::Spacer(),
                        ui::SystemImage("chevron.right")
                            .font(Font::system(14, FontWeight::kSemibold))
                            .foregroundColor(ui::Color::rgb(0.771, 0.771, 0.779, 1)),
                    }),
                    onTap);
}

AnyView PrivacyCell::body() const {
  // The callback is copied into the change handler, and an empty callback is skipped.
  auto changed = onPermissionChange;
  return ui::VStack(
             {
                 ui::HStack({
                     ui::Text("Send usage data").font(rowTitleFont()),
                     unlabelledSwitch(usageDataEnabled, SettingsView::kUsageDataSwitchId,
                                      "Send usage data"),
                 }),
                 ui::VStack(
                     {
                         ui::Text(
                             appName +
                             " collects only anonymous data in order to improve the app usage.")
                             .font(Font::system(13, FontWeight::kRegular)),
                         ui::Button("See more", onSeeMoreTapped)
                             .buttonStyle("borderless")
                             .font(Font::system(15, FontWeight::kRegular))
                             .foregroundColor(ui::Color(platform::uikit::UIColor::linkColor())),
                     },
                     ui::Alignment::kLeading, 8),
             },
             ui::Alignment::kLeading, 10)
      .onChange<bool>(usageDataEnabled.get(), [changed](const bool& enabled) {
        if (changed) changed(enabled);
      });
}

SettingsView::SettingsView() : viewModel([] { return std::make_shared<SettingsViewModel>(); }) {}

// The factory returns the given model, so the view uses that instance rather than a new one.
SettingsView::SettingsView(std::shared_ptr<SettingsViewModel> model)
    : viewModel([model = std::move(model)] { return model; }) {}

AnyView SettingsView::biometricsRow() const {
  std::shared_ptr<SettingsViewModel> model = viewModel.get();
  // The same title is used for the row's text and for the switch's accessibility label.
  return ui::HStack({
      ui::Text(biometricsRowTitle(biometryType.get())).font(rowTitleFont()),
      unlabelledSwitch(ui::bind(model, &SettingsViewModel::isBiometricsEnabled),
                       kBiometricsSwitchId, biometricsRowTitle(biometryType.get()))
          .onChange<bool>(model->isBiometricsEnabled.get(),
                          [model](const bool& enabled) { model->setBiometricsEnabled(enabled); }),
  });
}

AnyView SettingsView::body() const {
  std::shared_ptr<SettingsViewModel> model = viewModel.get();
  // The pushed screen's completion holds the model only weakly; if the model is gone, the
  // completion does nothing.
  std::weak_ptr<SettingsViewModel> weak = model;
  AnyView changePassword = LazyNavigationView{[weak] {
    // Change mode asks for the current password first; finishing clears the flag, which pops the
    // screen through the bound link below.
    return AnyView(SetPasswordView(/*passwordExists=*/true, [weak] {
      if (auto m = weak.lock()) m->showPasswordSettings = false;
    }));
  }};
  return ui::List({
                      ui::Section({
                          PrivacyCell{
                              ui::bind(model, &SettingsViewModel::isUsageDataEnabled),
                              [model](bool enabled) { model->setUsageDataEnabled(enabled); },
                              [model] { model->openPrivacyPolicy(); },
                              kAppName,
                          },
                          ui::If(biometryType.get() != LABiometryType::kNone, biometricsRow()),
                          SettingsLinkCell{"Change Password",
                                           [model] { model->showPasswordSettings = true; }},
                      }),
                      ui::Section({
                          SettingsLinkCell{"More apps", [model] { model->openDeveloperPage(); }},
                      }),
                  })
      .listStyle("grouped")
      .navigationTitle("Settings")
      .navigationBarTitleDisplayMode("inline")
      .background(ui::NavigationLink(changePassword,
                                     ui::bind(model, &SettingsViewModel::showPasswordSettings),
                                     ui::EmptyView())
                      .hidden())
      .onAppear([self = *this, model] {
        // The check runs first, and the biometry type is read from the model's context after it;
        // the usage-data state is then reloaded each time the list appears.
        model->popupCoordinator = self.popupCoordinator.find();
        model->checkBiometricsAvailability();
        self.biometryType = model->context->biometryType();
        model->reloadUsageData();
      });
}
