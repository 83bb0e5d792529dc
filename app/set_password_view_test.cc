// The set-password flow, driven as the user drives it.
#include "app/set_password_view.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/password_keychain.h"
#include "gtest/gtest.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/container.h"
#include "platform/ui/outline.h"
#include "platform/ui/ui_test_util.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"

namespace {

namespace ui = platform::ui;
using platform::uikit::HapticEvent;
using namespace std::chrono_literals;

// Expected haptics: the heavy impact from any submit except one on the repeat step, and the
// success and error notifications.
const HapticEvent kImpactHaptic{"impact", "heavy", "impactOccurred"};
const HapticEvent kSuccessHaptic{"notification", "", "success"};
const HapticEvent kErrorHaptic{"notification", "", "error"};

class SetPasswordTest : public ui::testing::UiTest {
 protected:
  // Password hashing is set to its lowest cost for these tests and put back to the interactive
  // cost afterwards, since the cost is a process-wide setting.
  void SetUp() override { PasswordKeychain::setHashCost(PasswordKeychain::HashCost::minimum()); }
  void TearDown() override {
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::interactive());
  }

  // The completion counter is shared with the view's closure, so taps on "Continue" show up in
  // `completions`; haptics from opening are cleared so each test sees only its own.
  void open(bool passwordExists) {
    auto count = completions;
    show(SetPasswordView(passwordExists, [count] { ++*count; }));
    app().clearHaptics();
  }
  // Types `text` into the emptied field and submits it.
  void enter(const std::string& text) {
    ASSERT_OK(driver().clear("Password"));
    if (!text.empty()) ASSERT_OK(driver().type("Password", text));
    ASSERT_OK(driver().submit("Password"));
  }
  // A secure field shows renderers the length of its text only.
  int64_t fieldLength() {
    absl::StatusOr<const ui::Node*> field = driver().find("Password");
    if (!field.ok()) return -1;
    return std::get<int64_t>((*field)->attr("length"));
  }
  bool fieldFocused() {
    absl::StatusOr<const ui::Node*> field = driver().find("Password");
    return field.ok() && std::get<bool>((*field)->attr("focused"));
  }
  // The form's sideways offset now, as the shake sets it.
  double formOffset() {
    std::string shown = ui::outline(driver().snapshot());
    size_t at = shown.find("offset(x:");
    return at == std::string::npos ? -999 : std::stod(shown.substr(at + 9));
  }
  // Returns the haptics since the last call and clears them, so each check covers one step.
  std::vector<HapticEvent> haptics() {
    std::vector<HapticEvent> h = app().haptics();
    app().clearHaptics();
    return h;
  }

  testing_support::TempContainer container_;
  // Obtained the same way as the view model's default store, so the tests can read what the flow
  // wrote.
  std::shared_ptr<PasswordKeychain> store_ = PasswordKeychain::shared();
  // Held through a shared pointer so the view's completion can still count after `open` returns.
  std::shared_ptr<int> completions = std::make_shared<int>(0);
};

TEST_F(SetPasswordTest, FirstTimeSetsAPasswordAfterAMatchingRepetition) {
  open(false);
  EXPECT_TRUE(driver().exists("Set a password to lock the app"));
  EXPECT_FALSE(driver().exists("Start again"));

  // An empty entry is refused silently.
  enter("");
  EXPECT_TRUE(driver().exists("Set a password to lock the app"));
  // Only the impact, and the title is unchanged: an empty new password is not accepted.
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kImpactHaptic}));

  enter("open sesame");
  EXPECT_TRUE(driver().exists("Confirm the password"));
  // Accepting the first entry empties the field for the repetition.
  EXPECT_EQ(fieldLength(), 0);
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kImpactHaptic}));

  // A different repetition shakes and keeps both the step and the typed text.
  enter("open sesam");
  EXPECT_TRUE(driver().exists("Confirm the password"));
  // The 10 characters of the wrong repetition stay in the field.
  EXPECT_EQ(fieldLength(), 10);
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kErrorHaptic}));
  EXPECT_EQ(store_->storedPassword(), StoredPassword::kNone);
  // Lets the 0.4 s shake run out before the next entry.
  driver().advance(400ms);

  enter("open sesame");
  EXPECT_TRUE(driver().exists("The password was setup successfully"));
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kSuccessHaptic}));
  EXPECT_TRUE(store_->isPasswordCorrect("open sesame"));
  // Storing the password does not run the completion; only "Continue" does.
  EXPECT_EQ(*completions, 0);

  // "Continue" runs the completion once per tap.
  ASSERT_OK(driver().tap("Continue"));
  EXPECT_EQ(*completions, 1);
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kImpactHaptic}));
  ASSERT_OK(driver().tap("Continue"));
  EXPECT_EQ(*completions, 2);
}

TEST_F(SetPasswordTest, RepetitionMatchesCanonicallyEquivalentSpelling) {
  open(false);
  enter("caf\xC3\xA9");
  // A different byte sequence from the first entry, accepted because the comparison is canonical,
  // not byte-wise.
  enter("cafe\xCC\x81");
  EXPECT_TRUE(driver().exists("The password was setup successfully"));
  EXPECT_TRUE(store_->isPasswordCorrect("caf\xC3\xA9"));
}

TEST_F(SetPasswordTest, StartAgainForgetsTheFirstEntry) {
  open(false);
  enter("first");
  ASSERT_OK(driver().type("Password", "typo"));
  ASSERT_OK(driver().tap("Start again"));
  EXPECT_TRUE(driver().exists("Set a password to lock the app"));
  EXPECT_EQ(fieldLength(), 0);
  EXPECT_FALSE(driver().exists("Start again"));
  enter("second");
  // After "Start again" the first entry is "second", so this repetition is a mismatch.
  enter("first");  // the forgotten entry no longer matches
  EXPECT_TRUE(driver().exists("Confirm the password"));
  driver().advance(400ms);
  enter("second");
  EXPECT_TRUE(store_->isPasswordCorrect("second"));
}

TEST_F(SetPasswordTest, ChangeModeAsksForTheCurrentPasswordOnce) {
  ASSERT_TRUE(store_->setPassword("old").ok());
  open(true);
  EXPECT_TRUE(driver().exists("Enter the current password"));
  enter("wrong");
  EXPECT_TRUE(driver().exists("Enter the current password"));
  // A wrong current password leaves its 5 characters in the field.
  EXPECT_EQ(fieldLength(), 5);
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kImpactHaptic}));

  enter("old");
  EXPECT_TRUE(driver().exists("Set a password to lock the app"));
  // A correct current password gives the success notification, then the impact every locked-step
  // submit gives.
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kSuccessHaptic, kImpactHaptic}));
  enter("new");
  ASSERT_OK(driver().tap("Start again"));
  // Confirmed once is enough: "Start again" does not ask for the current password again.
  EXPECT_TRUE(driver().exists("Set a password to lock the app"));
  enter("new");
  enter("new");
  EXPECT_TRUE(driver().exists("The password was setup successfully"));
  EXPECT_TRUE(store_->isPasswordCorrect("new"));
  EXPECT_FALSE(store_->isPasswordCorrect("old"));
}

// No password is stored, so in change mode only an empty entry passes the current-password step.
TEST_F(SetPasswordTest, ChangeModeWithoutAPasswordTakesTheEmptyEntry) {
  open(true);
  enter("something");
  EXPECT_TRUE(driver().exists("Enter the current password"));
  enter("");
  EXPECT_TRUE(driver().exists("Set a password to lock the app"));
}

// A new password that could not be stored is never reported as set.
TEST_F(SetPasswordTest, FailedWriteStaysOnTheFormWithAMessage) {
  // Something that is not a folder where the keychain folder belongs.
  ASSERT_TRUE(
      platform::writeFileAtomically(platform::Container::library() / "Keychains", "x").ok());
  // The file put where the keychain folder belongs makes the write of the new password fail.
  open(false);
  enter("open sesame");
  // Drops the first entry's impact, so the check below sees only the repetition's haptics.
  haptics();
  enter("open sesame");
  EXPECT_FALSE(driver().exists("The password was setup successfully"));
  EXPECT_TRUE(driver().exists("Confirm the password"));
  EXPECT_TRUE(driver().exists(SetPasswordViewModel::kSaveFailedMessage));
  // A failed write is handled like a mismatch: the error haptic, and no success.
  EXPECT_EQ(haptics(), std::vector<HapticEvent>({kErrorHaptic}));
  EXPECT_EQ(*completions, 0);
  // Start again clears the message.
  ASSERT_OK(driver().tap("Start again"));
  EXPECT_FALSE(driver().exists(SetPasswordViewModel::kSaveFailedMessage));
}

// The background tap only clears focus: the step, the typed text and the haptics are all
// unchanged.
TEST_F(SetPasswordTest, TapOnTheBackgroundOnlyDropsFocus) {
  open(false);
  ASSERT_OK(driver().tap("Password"));
  ASSERT_OK(driver().type("Password", "abc"));
  EXPECT_TRUE(fieldFocused());
  ASSERT_OK(driver().tap(ui::byId("password-background")));
  EXPECT_FALSE(fieldFocused());
  EXPECT_TRUE(driver().exists("Set a password to lock the app"));
  EXPECT_EQ(fieldLength(), 3);
  EXPECT_TRUE(haptics().empty());
}

// The screen as its design lays it out: the title in a navigation stack, the badge, the fonts,
// the field's width, the paddings, and the success screen's button. Written out by hand.
TEST_F(SetPasswordTest, LayoutOfTheFormAndOfTheSuccessScreen) {
  // The form has the shadow radius 2 and the 80-point bottom padding; the success screen has
  // radius 1 and no shake offset.
  show(ui::NavigationView(SetPasswordView(false, [] {})));
  EXPECT_EQ(ui::outline(driver().snapshot()),
            "NavigationView\n"
            "  NavigationLevel title=\"Password Settings\"\n"
            "    ZStack\n"
            "      Color testId=\"password-background\" color=\"systemBackground\" "
            "ignoresSafeArea=all [tap]\n"
            "      VStack padding(edges:bottom,amount:80) offset(x:0,y:0)\n"
            "        Spacer\n"
            "        ZStack frame(width:90,height:90,alignment:center) padding=bottom\n"
            "          Circle fill=blue@0.75\n"
            "          Image lock.fill (system) resizable aspectRatio=fit foregroundColor=yellow "
            "shadow(color:black@0.33,radius:2,x:0,y:0) padding(edges:all,amount:20)\n"
            "        Text \"Set a password to lock the app\" font=system(20,medium,default)\n"
            "        SecureField \"Password\" length=0 focused=false submitLabel=done "
            "multilineTextAlignment=center frame(width:250,alignment:center) "
            "textFieldStyle=roundedBorder [tap,setText,submit]\n"
            "        Spacer\n");
  enter("secret");
  enter("secret");
  EXPECT_EQ(ui::outline(driver().snapshot()),
            "NavigationView\n"
            "  NavigationLevel title=\"Password Settings\"\n"
            "    ZStack\n"
            "      Color testId=\"password-background\" color=\"systemBackground\" "
            "ignoresSafeArea=all [tap]\n"
            "      VStack\n"
            "        Spacer\n"
            "        ZStack frame(width:90,height:90,alignment:center) padding=bottom\n"
            "          Circle fill=blue@0.75\n"
            "          Image lock.fill (system) resizable aspectRatio=fit foregroundColor=yellow "
            "shadow(color:black@0.33,radius:1,x:0,y:0) padding(edges:all,amount:20)\n"
            "        Text \"The password was setup successfully\"\n"
            "        Button [tap]\n"
            "          ZStack frame(width:250,height:50,alignment:center)\n"
            "            RoundedRectangle cornerRadius=25 fill=blue\n"
            "            Text \"Continue\" font=system(20,heavy,default) foregroundColor=white\n"
            "        Spacer\n");
}

// A mismatch shakes the form: three swings of 10 points right and left over 90% of 0.4 s, then
// back to rest.
TEST_F(SetPasswordTest, AMismatchShakesTheFormThreeTimesByTenPoints) {
  open(false);
  enter("first");
  // At rest before any mismatch.
  EXPECT_EQ(formOffset(), 0);
  enter("other");
  // Sampled right after the mismatch and then every 60 ms: six steps cover 360 ms, 90% of 0.4 s,
  // and by then the form is back at 0.
  std::vector<double> offsets = {formOffset()};
  for (int step = 0; step < 6; ++step) {
    driver().advance(60ms);
    offsets.push_back(formOffset());
  }
  EXPECT_EQ(offsets, (std::vector<double>{10, -10, 10, -10, 10, -10, 0}));
  // 40 ms more reaches the full 0.4 s.
  driver().advance(40ms);
  EXPECT_EQ(formOffset(), 0);
  // The shake is over: the next mismatch shakes again.
  enter("other");
  // The offset is 10 right after the next mismatch, so the shake runs again.
  EXPECT_EQ(formOffset(), 10);
}

}  // namespace
