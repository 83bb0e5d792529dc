// The settings screen: a grouped list with the usage-data switch (PrivacyCell), the biometric
// unlock switch (only on a device that has biometrics), "Change Password" and "More apps". The main
// folder screen pushes it; "Change Password" pushes the set-password screen in change mode, which
// pops back here when the new password is set.
//
// The screen keeps its view model for as long as it is pushed and makes a new one on each visit,
// so the switches start from the stored values every time:
//   NavigationLink(LazyNavigationView{[] { return AnyView(SettingsView()); }}, label)
// A model given to the constructor is used for the whole visit (later ones are ignored), because
// every published change renders the whole window again and a model made anew on each pass would
// forget what the user just switched.
#ifndef APP_SETTINGS_VIEW_H_
#define APP_SETTINGS_VIEW_H_

#include <functional>
#include <memory>
#include <string>

#include "app/popup_coordinator.h"
#include "app/settings_view_model.h"
#include "platform/auth/local_authentication.h"
#include "platform/ui/binding.h"
#include "platform/ui/state.h"
#include "platform/ui/view.h"

// A tappable row: the title and a chevron.
struct SettingsLinkCell {
  std::string title;
  std::function<void()> onTap;
  platform::ui::AnyView body() const;
};

// The usage-data switch with its explanation and a "See more" link.
struct PrivacyCell {
  platform::ui::Binding<bool> usageDataEnabled;
  std::function<void(bool)> onPermissionChange;
  std::function<void()> onSeeMoreTapped;
  std::string appName;
  platform::ui::AnyView body() const;
};

struct SettingsView {
  static constexpr char kAppName[] = "Marrow Vellum";
  // Test ids of the two switches, which carry no label of their own.
  static constexpr char kUsageDataSwitchId[] = "usage-data-switch";
  static constexpr char kBiometricsSwitchId[] = "biometrics-switch";

  SettingsView();
  explicit SettingsView(std::shared_ptr<SettingsViewModel> model);

  platform::ui::EnvironmentObject<PopupCoordinator> popupCoordinator;
  platform::ui::StateObject<SettingsViewModel> viewModel;
  // The device's biometry type as the model's context last reported it.
  platform::ui::State<platform::auth::LABiometryType> biometryType =
      platform::auth::LABiometryType::kNone;

  platform::ui::AnyView body() const;

 private:
  platform::ui::AnyView biometricsRow() const;
};

// "Unlock with " and the name of the device's biometrics ("Touch ID", "Face ID", else nothing).
std::string biometricsRowTitle(platform::auth::LABiometryType type);

#endif  // APP_SETTINGS_VIEW_H_
