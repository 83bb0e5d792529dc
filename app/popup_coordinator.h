// Full-screen popups (the introduction, the rating question, the feedback form, a progress
// indicator): one shared PopupCoordinator hosts a popup's content in a CustomHost with a clear
// background and presents it over the root view controller (over full screen, cross-dissolve),
// and dismisses it on request. It keeps no record of what it showed: whether a popup is up is the
// root controller's own presentation state, so a second popup while one is up is refused the way
// any presentation is.
//
// The content of each kind comes from PopupContentRegistry: progressHUD shows ProgressHUDView,
// rating FeedbackView (send text gray, then blue), intro IntroView, feedbackForm the Feedbacks
// framework's form made from its payload. Tests may register other content for a kind.
#ifndef APP_POPUP_COORDINATOR_H_
#define APP_POPUP_COORDINATOR_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/view_controller_environment.h"
#include "platform/ui/observable.h"
#include "platform/ui/state.h"
#include "platform/ui/view.h"
#include "platform/uikit/types.h"

// What the feedback form is built from: the app's name and the two answers.
struct FeedbacksDependencies {
  std::string appName;
  std::function<void()> positive;
  std::function<void()> negative;
};

struct PopupKind {
  enum class Case { kFeedbackForm, kProgressHUD, kRating, kIntro, kDismiss };
  struct FeedbackForm {
    FeedbacksDependencies dependencies;
  };
  struct ProgressHUD {
    std::string text;
    std::optional<std::string> secondaryText;
  };
  struct Rating {};
  struct Intro {};
  struct Dismiss {};

  static PopupKind feedbackForm(FeedbacksDependencies d) { return {FeedbackForm{std::move(d)}}; }
  static PopupKind progressHUD(std::string text, std::optional<std::string> secondary = {}) {
    return {ProgressHUD{std::move(text), std::move(secondary)}};
  }
  static PopupKind rating() { return {Rating{}}; }
  static PopupKind intro() { return {Intro{}}; }
  static PopupKind dismiss() { return {Dismiss{}}; }

  Case kind() const { return static_cast<Case>(value.index()); }

  std::variant<FeedbackForm, ProgressHUD, Rating, Intro, Dismiss> value;
};

class PopupCoordinator : public platform::ui::ObservableObject {
 public:
  static std::shared_ptr<PopupCoordinator> make() { return std::make_shared<PopupCoordinator>(); }

  // Shows `kind` over the root view controller with `style` (default when none), or dismisses what
  // the root controller presents for PopupKind::dismiss(). Without a window (or root controller) it
  // does nothing and the completion does not run. Main thread only.
  void present(const PopupKind& kind,
               std::optional<platform::uikit::UIStatusBarStyle> style = std::nullopt,
               std::function<void()> completion = {});

  // Whether the vault is covered (the lock screen, or no password set yet), as the app last drew
  // it. Shown while covered, a popup of the open vault would sit over the cover: it waits instead
  // (whenUncovered). The app sets it as it draws the cover, and at once when it locks. `locked`:
  // the cover is the lock screen (a password is set), which nothing of the vault may stand over,
  // not even the introduction a first start shows over the set-password screen.
  bool vaultCovered() const { return vaultCovered_; }
  bool vaultLocked() const { return vaultCovered_ && vaultLocked_; }
  void setVaultCovered(bool covered, bool locked);
  // Runs `action` now when the vault is not covered, else once it is uncovered (as a task of its
  // own on the main queue). Main thread only.
  void whenUncovered(std::function<void()> action);

  // The coordinator lives outside any view, so this always reads the environment's default: the
  // first window's root controller at the time of the read.
  platform::ui::Environment<ViewControllerHolder> viewControllerHolder{ViewControllerKey::key()};

 private:
  bool vaultCovered_ = false;
  bool vaultLocked_ = false;
  std::vector<std::function<void()>> waitingForUncover_;
};

// How the coordinator builds each kind's content.
class PopupContentRegistry {
 public:
  using Builder = std::function<platform::ui::AnyView(const PopupKind&,
                                                      const std::shared_ptr<PopupCoordinator>&)>;
  static void set(PopupKind::Case kind, Builder builder);
  // Back to the built-in content.
  static void reset();
  static platform::ui::AnyView build(const PopupKind& kind,
                                     const std::shared_ptr<PopupCoordinator>& coordinator);
};

#endif  // APP_POPUP_COORDINATOR_H_
