// Invariants of the vault's lock (each names the row that fails without it):
// - The cover is chosen from the state on every pass: no password is the set-password screen; a
//   password store that cannot be read is the lock screen whatever the locked flag says, so neither
//   an entry nor a cleared flag opens the vault
//   (VaultAppTest.UnreadablePasswordStoreKeepsTheVaultLocked).
// - Inactive locks as background does, and active never unlocks: only the lock screen's right
//   password or biometric check clears the flag
//   (VaultAppTest.InactiveAloneLocksAndActiveLeavesTheFlag).
// - The phase is heard from the application as well as from the scene, so a background-and-back
//   that renders no pass in between still locks (VaultAppTest.QuickBackgroundAndBackStillLocks).
// - Locking an open vault dismisses everything presented over it, without animation, so nothing of
//   the vault stands above the lock screen
//   (VaultAppTest.LockingDismissesWhatIsPresentedOverTheVault).
// - The popup coordinator hears that the vault is covered at the moment it locks, not at the next
//   pass, so a popup asked for in between waits for the unlock
//   (VaultAppTest.APopupAskedForBeforeTheLockIsDrawnWaitsForTheUnlock).
#include "app/marrowvellum_app.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "app/app_file_opener.h"
#include "app/lock_screen_view.h"
#include "app/main_folder_view.h"
#include "app/main_navigation.h"
#include "app/set_password_view.h"
#include "platform/foundation/log.h"
#include "platform/ui/state.h"
#include "platform/uikit/application.h"

using platform::ui::AnyView;
using platform::ui::ScenePhase;

namespace {

// The scene's root view: reads the app's state on every pass.
struct AppScene {
  std::shared_ptr<MarrowvellumApp> app;
  platform::ui::Environment<ScenePhase> scenePhase{platform::ui::scenePhaseKey};

  AnyView body() const {
    auto a = app;
    AnyView vault = platform::ui::NavigationView(MainFolderView{})
                        .navigationViewStyle("stack")
                        .environmentObject(a->popupCoordinator)
                        .onOpenURL([a](const platform::URL& url) { a->handleOpenedURL(url); });
    AnyView cover = platform::ui::EmptyView();
    const StoredPassword password = a->password.get();
    bool locked = false;
    if (password == StoredPassword::kNone) {
      cover = AnyView(SetPasswordView(false, [a] { a->passwordWasSet(); })).id("set-password");
    } else if (password == StoredPassword::kUnreadable || a->isLocked.get()) {
      cover = AnyView(LockScreenView(platform::ui::bind(a, &MarrowvellumApp::isLocked))).id("lock");
      locked = true;
    }
    a->popupCoordinator->setVaultCovered(password != StoredPassword::kSet || a->isLocked.get(),
                                         locked);
    return platform::ui::ZStack({vault, cover})
        .onChange<ScenePhase>(scenePhase.get(),
                              [a](const ScenePhase& phase) { a->scenePhaseChanged(phase); });
  }
};

}  // namespace

std::shared_ptr<MarrowvellumApp> MarrowvellumApp::make(std::shared_ptr<PasswordKeychain> store) {
  return std::make_shared<MarrowvellumApp>(std::move(store));
}

MarrowvellumApp::MarrowvellumApp(std::shared_ptr<PasswordKeychain> store)
    : delegate(std::make_shared<AppDelegate>()),
      popupCoordinator(PopupCoordinator::make()),
      store_(std::move(store)) {
  readPassword();
  popupCoordinator->setVaultCovered(true, password.get() != StoredPassword::kNone);
  MainNavigation::configureAppearance();
}

MarrowvellumApp::~MarrowvellumApp() {
  if (auto application = application_.lock()) application->removeStateObserver(stateObserver_);
}

std::shared_ptr<platform::ui::Scene> MarrowvellumApp::launch() {
  delegate->applicationDidFinishLaunchingWithOptions({});
  auto self = std::static_pointer_cast<MarrowvellumApp>(shared_from_this());
  // The scene hears of phase changes at its next render pass, which may come only after the app is
  // active again; the application tells at once.
  std::shared_ptr<platform::uikit::UIApplication> application =
      platform::uikit::UIApplication::shared();
  if (auto previous = application_.lock()) previous->removeStateObserver(stateObserver_);
  application_ = application;
  std::weak_ptr<MarrowvellumApp> weak = self;
  stateObserver_ = application->addStateObserver([weak](platform::uikit::UIApplicationState s) {
    auto app = weak.lock();
    if (!app) return;
    if (s == platform::uikit::UIApplicationState::kInactive) {
      app->scenePhaseChanged(ScenePhase::kInactive);
    } else if (s == platform::uikit::UIApplicationState::kBackground) {
      app->scenePhaseChanged(ScenePhase::kBackground);
    }
  });
  std::shared_ptr<platform::ui::Scene> scene = platform::ui::Scene::make(AppScene{self});
  scene_ = scene;
  return scene;
}

AnyView MarrowvellumApp::body() {
  return AppScene{std::static_pointer_cast<MarrowvellumApp>(shared_from_this())};
}

void MarrowvellumApp::readPassword() {
  StoredPassword state = store_->storedPassword();
  if (state == StoredPassword::kUnreadable) {
    platform::log(platform::LogLevel::kError, kUnreadablePasswordMessage);
  }
  password = state;
}

void MarrowvellumApp::passwordWasSet() {
  isLocked = false;
  readPassword();
}

void MarrowvellumApp::scenePhaseChanged(ScenePhase phase) {
  if (phase != ScenePhase::kInactive && phase != ScenePhase::kBackground) return;
  const bool wasOpen = password.get() == StoredPassword::kSet && !isLocked.get();
  isLocked = true;
  popupCoordinator->setVaultCovered(true, password.get() != StoredPassword::kNone);
  if (wasOpen) dismissPresentations();
}

void MarrowvellumApp::dismissPresentations() {
  std::shared_ptr<platform::ui::Scene> scene = scene_.lock();
  if (!scene) return;
  std::shared_ptr<platform::uikit::UIViewController> root = scene->rootViewController();
  if (root && root->presentedViewController()) root->dismiss(/*animated=*/false);
}

void MarrowvellumApp::handleOpenedURL(const platform::URL& url) {
  platform::uikit::consolePrint(absl::StrCat("GOT URL! ", url.string()));
  AppFileOpener::setOpenedURL(url);
}
