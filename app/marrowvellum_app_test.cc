// The vault app end to end, headless: first start, setting a password, re-lock on leaving the
// foreground, unlocking, and a restart over the same container.
#include "app/marrowvellum_app.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/app_file_opener.h"
#include "app/app_run_test_util.h"
#include "app/main_folder_view.h"
#include "app/user_settings.h"
#include "gtest/gtest.h"
#include "platform/auth/scripted_biometrics.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/driver.h"
#include "platform/ui/ui_test_util.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"

namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;

constexpr char kSetPasswordTitle[] = "Set a password to lock the app";
constexpr char kLockTitle[] = "Enter the password to continue";
// The empty vault's main folder screen.
constexpr const char* kVault = "No Files";

class VaultAppTest : public AppRunTest {
 protected:
  // The introduction and the rating question belong to the main folder screen's tests: here they
  // have been seen already, so no popup stands over the lock screens.
  void beforeLaunch() override {
    for (const char* seen : {"DID_SHOW_INTRO", "DID_REQUEST"}) {
      platform::UserDefaults::standardUserDefaults()->setBool(true, seen);
    }
    // As after the settings file was removed.
    if (!introSeen_)
      platform::UserDefaults::standardUserDefaults()->removeObjectForKey("DID_SHOW_INTRO");
  }
  bool introSeen_ = true;

  void setPassword(const std::string& password) {
    ASSERT_TRUE(driver().exists(kSetPasswordTitle)) << driver().outline();
    enter(password);
    enter(password);
    ASSERT_OK(driver().tap("Continue"));
  }
  void background() {
    driver().setScenePhase(ui::ScenePhase::kInactive);
    driver().setScenePhase(ui::ScenePhase::kBackground);
    driver().setScenePhase(ui::ScenePhase::kActive);
  }
  bool vaultShown() { return driver().exists(kVault); }
  std::vector<platform::uikit::HapticEvent> haptics() {
    auto h = platform::uikit::UIApplication::shared()->haptics();
    platform::uikit::UIApplication::shared()->clearHaptics();
    return h;
  }
};

TEST_F(VaultAppTest, FirstStartSetsAPasswordThenLocksOnLeavingTheForeground) {
  // First start: the set-password screen covers the vault, which cannot be reached under it.
  EXPECT_TRUE(driver().exists(kSetPasswordTitle));
  EXPECT_FALSE(vaultShown());
  EXPECT_TRUE(std::filesystem::is_directory(container_.root() / "Library" / "Storage" / "Outputs"));

  // Setting a password opens the vault at once, without the lock screen.
  setPassword("open sesame");
  EXPECT_TRUE(vaultShown());
  EXPECT_FALSE(driver().exists(kLockTitle));

  // Leaving the foreground locks; coming back alone does not unlock.
  background();
  EXPECT_TRUE(driver().exists(kLockTitle));
  EXPECT_FALSE(vaultShown());

  // A wrong password shakes the form and stays locked.
  haptics();
  enter("open sesam");
  EXPECT_TRUE(driver().exists(kLockTitle));
  EXPECT_EQ(haptics(), std::vector<platform::uikit::HapticEvent>({{"notification", "", "error"}}));
  driver().advance(400ms);

  // The right one opens the main folder.
  enter("open sesame");
  EXPECT_TRUE(vaultShown());
  EXPECT_FALSE(driver().exists(kLockTitle));
}

TEST_F(VaultAppTest, InactiveAloneLocksAndActiveLeavesTheFlag) {
  setPassword("pw");
  driver().setScenePhase(ui::ScenePhase::kInactive);
  EXPECT_TRUE(app_->isLocked.get());
  driver().setScenePhase(ui::ScenePhase::kActive);
  EXPECT_TRUE(app_->isLocked.get());
  EXPECT_TRUE(driver().exists(kLockTitle));
  enter("pw");
  driver().setScenePhase(ui::ScenePhase::kActive);
  EXPECT_FALSE(app_->isLocked.get());
}

// Background and back before any render pass: the lock is not lost in the coalesced pass.
TEST_F(VaultAppTest, QuickBackgroundAndBackStillLocks) {
  setPassword("pw");
  auto application = platform::uikit::UIApplication::shared();
  application->setApplicationState(platform::uikit::UIApplicationState::kBackground);
  application->setApplicationState(platform::uikit::UIApplicationState::kActive);
  driver().runUntilIdle();
  EXPECT_TRUE(driver().exists(kLockTitle));
  EXPECT_FALSE(vaultShown());
}

TEST_F(VaultAppTest, RestartOverTheSameContainerKeepsThePassword) {
  setPassword("caf\xC3\xA9");
  relaunch();
  EXPECT_TRUE(driver().exists(kLockTitle));
  EXPECT_FALSE(driver().exists(kSetPasswordTitle));
  enter("cafe\xCC\x81");  // the same password, decomposed
  EXPECT_TRUE(vaultShown());
}

// The password file holds a hash, never the password, and only its owner can read it.
TEST_F(VaultAppTest, PasswordFileHoldsNoPlainTextAndIsPrivate) {
  const std::string password = "correct horse battery staple";
  setPassword(password);
  auto store = PasswordKeychain::shared();
  std::filesystem::path file = *store->keychain().fileForService(store->service());
  std::string bytes = *platform::readFile(file);
  EXPECT_EQ(bytes.find(password), std::string::npos);
  EXPECT_EQ(bytes.find("horse"), std::string::npos);
  // Nor anywhere else in the container.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(container_.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(platform::readFile(entry.path())->find("horse"), std::string::npos) << entry.path();
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Nothing of the vault stays presented above the lock screen.
TEST_F(VaultAppTest, LockingDismissesWhatIsPresentedOverTheVault) {
  setPassword("pw");
  app_->popupCoordinator->present(PopupKind::progressHUD("Importing"));
  driver().settle();
  ASSERT_EQ(driver().scene()->presentationChain().size(), 2u);
  ASSERT_TRUE(driver().exists("Importing"));
  background();
  driver().settle();
  EXPECT_EQ(driver().scene()->presentationChain().size(), 1u);
  EXPECT_FALSE(driver().exists("Importing"));
  EXPECT_TRUE(driver().exists(kLockTitle));
}

// Locking covers the vault for its popups at once, before the lock screen is drawn: one asked for
// in between (an import ending) waits for the unlock instead of standing over the lock screen.
TEST_F(VaultAppTest, APopupAskedForBeforeTheLockIsDrawnWaitsForTheUnlock) {
  setPassword("pw");
  auto application = platform::uikit::UIApplication::shared();
  application->setApplicationState(platform::uikit::UIApplicationState::kBackground);
  bool shown = false;
  app_->popupCoordinator->whenUncovered([&] { shown = true; });
  EXPECT_FALSE(shown);
  application->setApplicationState(platform::uikit::UIApplicationState::kActive);
  driver().runUntilIdle();
  EXPECT_TRUE(driver().exists(kLockTitle));
  EXPECT_FALSE(shown);
  enter("pw");
  driver().runUntilIdle();
  EXPECT_TRUE(vaultShown());
  EXPECT_TRUE(shown);
}

// The introduction is shown once: over the set-password screen of a first start, but never over
// the lock screen (a password set, the settings new): there it waits for the unlock.
TEST_F(VaultAppTest, TheIntroductionNeverStandsOverTheLockScreen) {
  constexpr char kIntro[] = "Welcome to Marrow Vellum";
  const auto closeIntro = [&] {
    ASSERT_OK(driver().tap("Continue"));
    ASSERT_OK(driver().tap("Start"));
    ASSERT_OK(driver().tap("Start"));
    driver().advance(1s);
    driver().settle();
    ASSERT_FALSE(driver().exists(kIntro));
  };
  introSeen_ = false;
  relaunch();
  EXPECT_TRUE(driver().exists(kIntro)) << "a first start";
  closeIntro();
  setPassword("pw");
  EXPECT_TRUE(vaultShown());

  relaunch();
  EXPECT_TRUE(driver().exists(kLockTitle));
  EXPECT_FALSE(driver().exists(kIntro));
  EXPECT_EQ(driver().scene()->presentationChain().size(), 1u) << "nothing over the lock screen";
  background();
  driver().advance(1s);
  driver().settle();
  EXPECT_FALSE(driver().exists(kIntro));
  enter("pw");
  driver().advance(1s);
  driver().settle();
  EXPECT_TRUE(driver().exists(kIntro)) << "after the unlock";
  closeIntro();

  introSeen_ = true;  // what it wrote stays
  background();
  enter("pw");
  driver().advance(1s);
  driver().settle();
  EXPECT_FALSE(driver().exists(kIntro));
  relaunch();
  enter("pw");
  driver().advance(1s);
  driver().settle();
  EXPECT_FALSE(driver().exists(kIntro)) << "shown once";
}

// A store that exists but cannot be read never falls through to "no password set".
TEST_F(VaultAppTest, UnreadablePasswordStoreKeepsTheVaultLocked) {
  setPassword("pw");
  auto store = PasswordKeychain::shared();
  std::filesystem::path file = *store->keychain().fileForService(store->service());
  ASSERT_TRUE(platform::writeFileAtomically(file, "not a keychain").ok());
  platform::auth::ScriptedBiometrics biometrics;
  biometrics.setBiometricsAvailable(true);
  biometrics.setAutomaticReply(platform::auth::ScriptedBiometrics::Outcome{.success = true});

  std::optional<platform::ScopedLogCapture> log(std::in_place);
  quit();
  application_.emplace();
  UserSettings::shared()->userDefaults()->setBool(true, "USE_FACE_ID");
  app_ = MarrowvellumApp::make();
  driver_ = std::make_unique<ui::Driver>(runtime_, app_->launch());
  driver_->runUntilIdle();

  std::vector<std::string> lines = log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), MarrowvellumApp::kUnreadablePasswordMessage), 1);
  EXPECT_TRUE(driver().exists(kLockTitle));
  EXPECT_FALSE(driver().exists(kSetPasswordTitle));
  EXPECT_EQ(biometrics.requestCount(), 0u);
  enter("pw");
  EXPECT_TRUE(driver().exists(kLockTitle));
  EXPECT_FALSE(vaultShown());
  // Even a cleared flag does not lift the lock while the store cannot be read.
  app_->isLocked = false;
  driver().runUntilIdle();
  EXPECT_TRUE(driver().exists(kLockTitle));
  EXPECT_FALSE(vaultShown());
  EXPECT_EQ(*platform::readFile(file), "not a keychain");
}

TEST_F(VaultAppTest, BiometricUnlockOpensTheVaultAndALateReplyIsIgnored) {
  setPassword("pw");
  UserSettings::shared()->userDefaults()->setBool(true, "USE_FACE_ID");
  platform::auth::ScriptedBiometrics biometrics;
  biometrics.setBiometricsAvailable(true);

  // Back from the background: the lock screen asks, the owner answers yes.
  background();
  ASSERT_EQ(biometrics.requestCount(), 1u);
  biometrics.succeed(0);
  driver().runUntilIdle();
  EXPECT_TRUE(vaultShown());

  // Locked again; this time the password wins before the prompt answers, and the reply that
  // arrives after the lock screen left changes nothing, even once the vault is locked again.
  background();
  ASSERT_EQ(biometrics.requestCount(), 2u);
  enter("pw");
  EXPECT_TRUE(vaultShown());
  driver().setScenePhase(ui::ScenePhase::kBackground);
  EXPECT_TRUE(driver().exists(kLockTitle));
  biometrics.succeed(1);
  driver().runUntilIdle();
  EXPECT_TRUE(driver().exists(kLockTitle));
  EXPECT_FALSE(vaultShown());
}

TEST_F(VaultAppTest, OpenedURLIsPrintedAndKeptOnly) {
  setPassword("pw");
  ASSERT_OK(driver().openURL("file:///tmp/holiday.jpg"));
  EXPECT_EQ(AppFileOpener::openedURL()->string(), "file:///tmp/holiday.jpg");
  auto lines = platform::uikit::UIApplication::shared()->consoleLines();
  EXPECT_EQ(lines.back(), "GOT URL! file:///tmp/holiday.jpg");
  ASSERT_OK(driver().openURL("file:///tmp/second.jpg"));
  EXPECT_EQ(AppFileOpener::openedURL()->string(), "file:///tmp/second.jpg");
  EXPECT_TRUE(vaultShown());
  AppFileOpener::setOpenedURL(std::nullopt);
}

// The program itself, as a new process over the container the test filled.
TEST_F(VaultAppTest, ProgramReadsThePasswordStateOfItsContainer) {
  auto run = [&] {
    std::string command = "MARROW_VELLUM_HOME='" + container_.root().string() + "' '" +
                          MARROW_VELLUM_BINARY + "' --status 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    int status = pipe ? ::pclose(pipe) : -1;
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  EXPECT_NE(run().find("no password is set yet"), std::string::npos);
  setPassword("pw");
  std::string out = run();
  EXPECT_NE(out.find("a password is set; the vault starts locked"), std::string::npos) << out;
  EXPECT_EQ(out.find("pw\n"), std::string::npos);
}

}  // namespace
