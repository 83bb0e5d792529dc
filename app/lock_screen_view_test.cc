// The lock screen: password unlock, and biometric unlock on the scripted fake.
#include "app/lock_screen_view.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/password_keychain.h"
#include "app/user_settings.h"
#include "gtest/gtest.h"
#include "platform/auth/scripted_biometrics.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/outline.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"

namespace {

namespace ui = platform::ui;
using platform::auth::LAErrorCode;
using platform::auth::LAPolicy;
using platform::auth::ScriptedBiometrics;
using platform::uikit::HapticEvent;
using namespace std::chrono_literals;

// The tests compare the whole haptic list against these values, so any extra or missing event
// fails the check.
const HapticEvent kPrepare{"notification", "", "prepare"};
const HapticEvent kSuccess{"notification", "", "success"};
const HapticEvent kError{"notification", "", "error"};

// shown starts true. Setting it to false drops the lock screen from Host's tree while the rest of
// the host stays.
struct Cover : ui::ObservableObject {
  ui::Published<bool> shown{this, true};
};

// The lock screen over a stand-in vault, shown while the cover is.
struct Host {
  // This is the fixture's locked_ binding, handed to LockScreenView; locked() reads the lock
  // screen's verdict through it.
  ui::Binding<bool> isLocked;
  std::shared_ptr<Cover> cover;
  // The "vault" text is always present, so a test can tell that the lock screen left even though
  // the host is still drawn.
  ui::AnyView body() const {
    return ui::ZStack({
        ui::Text("vault"),
        ui::If(cover->shown.get(), ui::AnyView(LockScreenView(isLocked))),
    });
  }
};

class LockScreenTest : public ui::testing::UiTest {
 protected:
  // The minimum hash cost keeps each password check fast. The settings and the standard defaults
  // are reset so the biometric switch starts off, and a password is then stored so every test has
  // one to match.
  void SetUp() override {
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::minimum());
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
    ASSERT_TRUE(PasswordKeychain::shared()->setPassword("open sesame").ok());
  }
  // Puts the interactive hash cost back and resets the shared settings and defaults again, so no
  // test's state reaches the next.
  void TearDown() override {
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::interactive());
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
  }

  // Writes the switch straight into the defaults under the Face ID key, which is where the lock
  // screen reads it.
  void useBiometrics(bool on) {
    UserSettings::shared()->userDefaults()->setBool(on, UserSettings::shared()->useFaceIDKey());
  }
  // The haptics are cleared after showing, so assertions see only events caused by later steps.
  void open() {
    show(Host{locked_, cover_});
    app().clearHaptics();
  }
  // Reading also clears, so each call returns only the events recorded since the previous call.
  std::vector<HapticEvent> haptics() {
    std::vector<HapticEvent> h = app().haptics();
    app().clearHaptics();
    return h;
  }
  bool locked() { return locked_.get(); }
  // The field is cleared first so text left from an earlier attempt cannot prefix the new entry.
  void enter(const std::string& text) {
    ASSERT_OK(driver().clear("Password"));
    ASSERT_OK(driver().type("Password", text));
    ASSERT_OK(driver().submit("Password"));
  }
  testing_support::TempContainer container_;
  // Starts locked; BiometricMatrix sets it back to true before each round because a success
  // unlocks it.
  ui::Binding<bool> locked_ = ui::Binding<bool>::box(true);
  std::shared_ptr<Cover> cover_ = std::make_shared<Cover>();
  ScriptedBiometrics biometrics_;
};

// "open sesam" is one letter short, so the check fails. The text stays in the field, and typing
// only "e" afterwards completes the stored password.
TEST_F(LockScreenTest, RightPasswordUnlocksWrongOneShakesAndKeepsTheText) {
  open();
  EXPECT_TRUE(driver().exists("Enter the password to continue"));
  enter("open sesam");
  EXPECT_TRUE(locked());
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kError}));
  // 10 is the length of "open sesam", which shows the failed entry was kept rather than cleared.
  EXPECT_EQ(std::get<int64_t>((*driver().find("Password"))->attr("length")), 10);
  // The shake runs its 0.4 s and the field stays usable.
  driver().advance(400ms);
  EXPECT_EQ(app().consoleLines().size(), 1u);

  // This appends to the kept text, giving "open sesame", which matches the password stored in
  // SetUp.
  ASSERT_OK(driver().type("Password", "e"));
  ASSERT_OK(driver().submit("Password"));
  EXPECT_FALSE(locked());
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kSuccess}));
}

TEST_F(LockScreenTest, NoStoredPasswordRefusesEveryEntry) {
  // Deletes the stored password item, so nothing can match.
  ASSERT_TRUE(PasswordKeychain::shared()
                  ->keychain()
                  .deleteItem(PasswordKeychain::shared()->service(),
                              PasswordKeychain::shared()->passwordKey())
                  .ok());
  open();
  // The empty string, the former password and a single space are each refused.
  for (const std::string entry : {"", "open sesame", " "}) {
    ASSERT_OK(driver().clear("Password"));
    if (!entry.empty()) ASSERT_OK(driver().type("Password", entry));
    ASSERT_OK(driver().submit("Password"));
    EXPECT_TRUE(locked()) << entry;
    // Each shake is allowed to finish before the next attempt.
    driver().advance(400ms);
  }
}

// Biometrics are available and the scene returns to active, yet with the switch off no request is
// made and no context is even created.
TEST_F(LockScreenTest, BiometricsSwitchedOffNeverAsks) {
  biometrics_.setBiometricsAvailable(true);
  open();
  driver().setScenePhase(ui::ScenePhase::kInactive);
  driver().setScenePhase(ui::ScenePhase::kActive);
  EXPECT_EQ(biometrics_.requestCount(), 0u);
  EXPECT_EQ(biometrics_.contextsMade(), 0u);
}

// Every combination of what the device offers and how the owner answers.
TEST_F(LockScreenTest, BiometricMatrix) {
  // One device setup, the owner's reply, and the policy the lock screen must ask for.
  struct Case {
    bool biometrics;
    bool passcode;
    bool success;
    LAErrorCode error;
    LAPolicy expectedPolicy;
  };
  const LAPolicy kBio = LAPolicy::kDeviceOwnerAuthenticationWithBiometrics;
  const LAPolicy kOwner = LAPolicy::kDeviceOwnerAuthentication;
  // With biometrics present the biometric policy is expected; without them, the device-owner
  // policy. For example, the row false, true, true expects kOwner and an unlock.
  const Case cases[] = {
      {true, true, true, {}, kBio},
      {true, false, false, LAErrorCode::kAuthenticationFailed, kBio},
      {true, true, false, LAErrorCode::kUserCancel, kBio},
      {false, true, true, {}, kOwner},
      {false, true, false, LAErrorCode::kUserCancel, kOwner},
      {false, false, false, LAErrorCode::kPasscodeNotSet, kOwner},
  };
  useBiometrics(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "biometrics " << c.biometrics << " passcode " << c.passcode
                                      << " success " << c.success);
    // Rounds share one fake and one binding, so the lock is reset each time.
    locked_.set(true);
    biometrics_.setBiometricsAvailable(c.biometrics);
    biometrics_.setPasscodeSet(c.passcode);
    // The fake's requests pile up across rounds, so this round's request is found at index before.
    const size_t before = biometrics_.requestCount();
    open();
    ASSERT_EQ(biometrics_.requestCount(), before + 1);
    EXPECT_EQ(biometrics_.request(before).policy, c.expectedPolicy);
    EXPECT_EQ(biometrics_.request(before).reason, "Authentication Required");
    // The lock must not move until the scripted reply is delivered.
    EXPECT_TRUE(locked()) << "nothing happens before the reply";

    if (c.success) {
      biometrics_.succeed(before);
    } else {
      biometrics_.fail(before, c.error);
    }
    // Delivers the scripted reply and whatever work it starts.
    driver().runUntilIdle();
    EXPECT_EQ(locked(), !c.success);
    EXPECT_EQ(haptics(), std::vector<HapticEvent>({c.success ? kSuccess : kError}));
    // After a failure or cancel, once the 400 ms shake ends, the password path must still unlock.
    if (!c.success) {
      // Failed or cancelled: the form shook and the password still works.
      driver().advance(400ms);
      enter("open sesame");
      EXPECT_FALSE(locked());
    }
  }
}

TEST_F(LockScreenTest, ShownWhileInactiveAsksOnlyOnceTheSceneIsActive) {
  useBiometrics(true);
  biometrics_.setBiometricsAvailable(true);
  // In the background, showing the screen must not ask; the request waits for the scene to become
  // active.
  app().setApplicationState(platform::uikit::UIApplicationState::kBackground);
  open();
  EXPECT_EQ(biometrics_.requestCount(), 0u);
  driver().setScenePhase(ui::ScenePhase::kActive);
  EXPECT_EQ(biometrics_.requestCount(), 1u);
  // Every later return to active asks again.
  driver().setScenePhase(ui::ScenePhase::kInactive);
  driver().setScenePhase(ui::ScenePhase::kActive);
  EXPECT_EQ(biometrics_.requestCount(), 2u);
}

TEST_F(LockScreenTest, SecondReplyToOneAttemptIsIgnored) {
  useBiometrics(true);
  biometrics_.setBiometricsAvailable(true);
  open();
  // Clears any haptics caused by showing the screen.
  haptics();
  // Two replies to request 0: the cancel arrives first, so only its error haptic appears and the
  // later success must not unlock.
  biometrics_.fail(0, LAErrorCode::kUserCancel);
  biometrics_.succeed(0);
  driver().runUntilIdle();
  EXPECT_TRUE(locked());
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kError}));
}

TEST_F(LockScreenTest, ReplyAfterTheScreenLeftIsIgnored) {
  useBiometrics(true);
  biometrics_.setBiometricsAvailable(true);
  open();
  ASSERT_EQ(biometrics_.requestCount(), 1u);
  // The screen leaves while its request is still pending.
  cover_->shown = false;
  driver().runUntilIdle();
  EXPECT_TRUE(driver().exists("vault"));
  EXPECT_FALSE(driver().exists("Enter the password to continue"));
  haptics();
  // A success delivered after the screen is gone must neither unlock nor play a haptic.
  biometrics_.succeed(0);
  driver().runUntilIdle();
  EXPECT_TRUE(locked());
  EXPECT_TRUE(haptics().empty());
}

TEST_F(LockScreenTest, UnreadablePasswordStoreStartsNoBiometricCheck) {
  useBiometrics(true);
  biometrics_.setBiometricsAvailable(true);
  // Any request would be answered with success at once, so a zero request count shows none was
  // made.
  biometrics_.setAutomaticReply(ScriptedBiometrics::Outcome{.success = true});
  // Overwriting the service's keychain file makes the store unreadable.
  ASSERT_TRUE(platform::writeFileAtomically(*PasswordKeychain::shared()->keychain().fileForService(
                                                PasswordKeychain::shared()->service()),
                                            "damaged")
                  .ok());
  open();
  driver().runUntilIdle();
  EXPECT_EQ(biometrics_.requestCount(), 0u);
  // With the store unreadable, even the right password leaves the vault locked.
  enter("open sesame");
  EXPECT_TRUE(locked());
}

// The screen as its design lays it out, written out by hand: the badge, the font, the field's
// width and the bottom padding of the shaken form.
TEST_F(LockScreenTest, Layout) {
  open();
  // The whole outline is compared as one string, so any change in order, modifier or value fails.
  // Here offset(x:0,y:0) is the resting value that the shake test reads.
  EXPECT_EQ(ui::outline(driver().snapshot()),
            "ZStack\n"
            "  ZStack\n"
            "    Color testId=\"password-background\" color=\"systemBackground\" "
            "ignoresSafeArea=all [tap]\n"
            "    VStack padding(edges:bottom,amount:80) offset(x:0,y:0)\n"
            "      Spacer\n"
            "      ZStack frame(width:50,height:50,alignment:center)\n"
            "        Circle fill=blue@0.75\n"
            "        Image lock.fill (system) resizable aspectRatio=fit foregroundColor=yellow "
            "shadow(color:black@0.33,radius:1,x:0,y:0) padding(edges:all,amount:13)\n"
            "      Text \"Enter the password to continue\" font=system(20,medium,default)\n"
            "      SecureField \"Password\" length=0 focused=false submitLabel=done "
            "multilineTextAlignment=center frame(width:250,alignment:center) "
            "textFieldStyle=roundedBorder [tap,setText,submit]\n"
            "      Spacer\n");
}

// A wrong password shakes the form: three swings of 10 points over 90% of 0.4 s, then rest.
TEST_F(LockScreenTest, AWrongPasswordShakesTheFormThreeTimesByTenPoints) {
  open();
  // Takes the first "offset(x:" in the outline and parses the number after its 9 characters;
  // std::stod stops at the comma. It returns -999 when no offset is shown, a value the expected
  // list never contains.
  auto formOffset = [this] {
    std::string shown = ui::outline(driver().snapshot());
    size_t at = shown.find("offset(x:");
    return at == std::string::npos ? -999 : std::stod(shown.substr(at + 9));
  };
  enter("wrong");
  std::vector<double> offsets = {formOffset()};
  // Six steps of 60 ms reach 360 ms, 90% of 0.4 s, so the samples cover the swings and the first
  // resting frame.
  for (int step = 0; step < 6; ++step) {
    driver().advance(60ms);
    offsets.push_back(formOffset());
  }
  // Samples at 0, 60 … 360 ms alternate between +10 and -10 for three full swings, then settle at
  // 0.
  EXPECT_EQ(offsets, (std::vector<double>{10, -10, 10, -10, 10, -10, 0}));
}

}  // namespace
