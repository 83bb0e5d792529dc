// The app: the little state that decides what the user sees, its one scene, and the rule that
// locks the vault again whenever the scene leaves the foreground.
//
// The scene holds, back to front, the vault layer (a navigation view with the main folder screen,
// always present) and a cover chosen from the state:
//   no password set                    -> the set-password screen
//   password set and locked            -> the lock screen
//   password store unreadable          -> the lock screen, whatever the locked flag says: every
//                                         entry is refused, and no new password can be set
//   password set and unlocked          -> nothing
// Every change of the scene phase to inactive or background sets the locked flag (heard both from
// the scene and straight from the application, so a quick background-and-back that renders no pass
// in between still locks); locking an open
// vault also dismisses everything presented over it (sheets, covers, popups), so nothing of the
// vault shows above the lock screen. Main thread.
#ifndef APP_MARROWVELLUM_APP_H_
#define APP_MARROWVELLUM_APP_H_

#include <memory>

#include "app/app_delegate.h"
#include "app/password_keychain.h"
#include "app/popup_coordinator.h"
#include "platform/foundation/url.h"
#include "platform/ui/environment.h"
#include "platform/ui/observable.h"
#include "platform/ui/scene.h"
#include "platform/ui/view.h"
#include "platform/uikit/application.h"

class MarrowvellumApp : public platform::ui::ObservableObject {
 public:
  static constexpr char kUnreadablePasswordMessage[] =
      "The password store cannot be read; the vault stays locked.";

  // Start-up: the delegate, the locked flag, the stored password's state, the popup coordinator and
  // the navigation bars' look.
  static std::shared_ptr<MarrowvellumApp> make(
      std::shared_ptr<PasswordKeychain> store = PasswordKeychain::shared());
  explicit MarrowvellumApp(std::shared_ptr<PasswordKeychain> store);
  ~MarrowvellumApp() override;

  // Runs the delegate's launch steps and shows the scene.
  std::shared_ptr<platform::ui::Scene> launch();

  // The scene's content.
  platform::ui::AnyView body();

  std::shared_ptr<AppDelegate> delegate;
  platform::ui::Published<bool> isLocked{this, true};
  // Only whether a password is set (or unreadable) matters here.
  platform::ui::Published<StoredPassword> password{this, StoredPassword::kNone};
  std::shared_ptr<PopupCoordinator> popupCoordinator;

  // The set-password screen's completion.
  void passwordWasSet();
  void scenePhaseChanged(platform::ui::ScenePhase phase);
  void handleOpenedURL(const platform::URL& url);

 private:
  void readPassword();
  void dismissPresentations();

  std::shared_ptr<PasswordKeychain> store_;
  std::weak_ptr<platform::ui::Scene> scene_;
  // The application the state observer is registered with, and its token.
  std::weak_ptr<platform::uikit::UIApplication> application_;
  int stateObserver_ = 0;
};

#endif  // APP_MARROWVELLUM_APP_H_
