// UIViewController and UIView stand-ins: the presentation chain of one window.
//
// A window has a root controller; each controller may present one other controller, which may
// present another, and so on: that chain is what is on screen, bottom to top. The rules are the
// platform's:
// - present() while the presenter already presents something (or is itself being presented or
//   dismissed, or is not in a window) is refused with a console warning, and the completion never
//   runs;
// - dismiss() on a controller that presents something removes everything above it; on a controller
//   that presents nothing it asks its own presenter to remove it; with neither it does nothing and
//   the completion does not run;
// - an animated transition takes kTransitionDuration on the runtime's clock, a plain one finishes
// on
//   the next turn of the main queue; completions run when the transition has finished. A presented
//   controller is in the chain from the call on; a dismissed one stays until its transition ends;
// - a presented controller answers isBeingPresented() during its transition and while its own
//   appearance callbacks run (viewDidAppear and the appearance observers), as on the platform.
// Containers (navigation, tab bar and page controllers, and any controller that adds children)
// hold child controllers. A child is in its parent's window while the parent is and shows it
// (showsChild()); it appears with its parent (parent first) and disappears with it (children
// first), and when the container starts or stops showing it. A child presents, dismisses and
// answers presentedViewController() through the controller of the chain that holds it.
// Main thread only. Real implementation (runs here); nothing is drawn.
#ifndef PLATFORM_UIKIT_VIEW_CONTROLLER_H_
#define PLATFORM_UIKIT_VIEW_CONTROLLER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/uikit/types.h"

namespace platform::uikit {

class UIWindow;

// Virtual time of every animated present or dismiss. Below 0.5 s, so work that the screens delay by
// half a second after asking for a dismissal finds the chain free.
inline constexpr Duration kTransitionDuration = std::chrono::milliseconds(300);

class UIView {
 public:
  const UIColor& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(UIColor c) { backgroundColor_ = std::move(c); }
  CGRect bounds() const;  // the main screen's bounds: views here fill their window

 private:
  UIColor backgroundColor_ = UIColor::named("systemBackground");
};

class UIViewController : public std::enable_shared_from_this<UIViewController> {
 public:
  UIViewController();
  virtual ~UIViewController();
  UIViewController(const UIViewController&) = delete;
  UIViewController& operator=(const UIViewController&) = delete;

  // The class name shown in console warnings and outlines.
  virtual std::string className() const { return "UIViewController"; }

  const std::shared_ptr<UIView>& view() const { return view_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }

  void present(std::shared_ptr<UIViewController> controller, bool animated,
               std::function<void()> completion = {});
  void dismiss(bool animated, std::function<void()> completion = {});

  std::shared_ptr<UIViewController> presentedViewController() const;
  std::shared_ptr<UIViewController> presentingViewController() const;
  bool isBeingPresented() const { return beingPresented_ || appearingAsPresented_; }
  bool isBeingDismissed() const { return beingDismissed_; }
  // The window whose chain holds this controller, or null.
  std::shared_ptr<UIWindow> window() const;

  UIModalPresentationStyle modalPresentationStyle() const { return presentationStyle_; }
  void setModalPresentationStyle(UIModalPresentationStyle s) { presentationStyle_ = s; }
  UIModalTransitionStyle modalTransitionStyle() const { return transitionStyle_; }
  void setModalTransitionStyle(UIModalTransitionStyle s) { transitionStyle_ = s; }
  bool modalPresentationCapturesStatusBarAppearance() const { return capturesStatusBar_; }
  void setModalPresentationCapturesStatusBarAppearance(bool v) { capturesStatusBar_ = v; }
  virtual UIStatusBarStyle preferredStatusBarStyle() const { return UIStatusBarStyle::kDefault; }

  // Children. Adding a child does not make it appear by itself: a container that starts showing it
  // calls updateChildAppearance() (or it appears with its parent). Removing a child that has
  // appeared makes it disappear.
  void addChildViewController(std::shared_ptr<UIViewController> child);
  void removeFromParentViewController();
  const std::vector<std::shared_ptr<UIViewController>>& childViewControllers() const {
    return children_;
  }
  std::shared_ptr<UIViewController> parentViewController() const { return parent_.lock(); }
  // Whether the view has appeared and not disappeared since.
  bool isAppeared() const { return appeared_; }
  // Brings each child's appearance in line with whether it is on screen now (this controller has
  // appeared and shows it): children that left disappear first, then the new ones appear.
  void updateChildAppearance(bool animated);

  // Called when this controller has left the chain (end of its dismissal, or of a presenter's). The
  // declarative layer uses it to turn a sheet's flag off.
  void addDismissalObserver(std::function<void()> observer);

  // Process-wide observers of every controller that appears or disappears, called on the main
  // thread right after the controller's own viewDidAppear / viewDidDisappear. This is how a library
  // (the measurement library's screen tracking) follows screens without touching the controllers'
  // classes. Answers a token for removeAppearanceObserver().
  using AppearanceObserver = std::function<void(UIViewController& controller, bool appeared)>;
  static int addAppearanceObserver(AppearanceObserver observer);
  static void removeAppearanceObserver(int token);

 protected:
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  // Whether `child` is on screen while this controller is (containers show some of their children).
  virtual bool showsChild(const UIViewController& /*child*/) const { return true; }
  // Containers: runs `done` when a transition of this controller ends (kTransitionDuration on the
  // runtime's clock when animated, else the next turn of the main queue), unless it is gone then.
  void afterTransition(bool animated, std::function<void(UIViewController&)> done);
  // Containers: after a transition, appearance brought in line and the children not in `keep`
  // removed (those that had appeared disappear first).
  void settleChildren(const std::vector<std::shared_ptr<UIViewController>>& keep, bool animated);

 private:
  friend class UIWindow;
  // The topmost parent (the controller of the presentation chain that holds this one), or null
  // when this controller has no parent.
  std::shared_ptr<UIViewController> topParent() const;
  // The controller of the presentation chain that holds this one (itself without a parent).
  std::shared_ptr<UIViewController> chainControllerShared();
  void finishDismissal(bool animated);
  // viewDidAppear / viewDidDisappear, then the appearance observers.
  void didAppear(bool animated);
  void didDisappear(bool animated);

  std::shared_ptr<UIView> view_;
  std::string title_;
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
  std::weak_ptr<UIWindow> window_;  // set on the root controller only
  bool beingPresented_ = false;
  bool beingDismissed_ = false;
  bool appearingAsPresented_ = false;
  bool appeared_ = false;
  std::vector<std::shared_ptr<UIViewController>> children_;
  std::weak_ptr<UIViewController> parent_;
  UIModalPresentationStyle presentationStyle_ = UIModalPresentationStyle::kAutomatic;
  UIModalTransitionStyle transitionStyle_ = UIModalTransitionStyle::kCoverVertical;
  bool capturesStatusBar_ = false;
  std::vector<std::function<void()>> dismissalObservers_;
};

// "<ClassName>" as UIKit shows a controller in its warnings (without an address, so logs compare).
std::string describe(const UIViewController* controller);

}  // namespace platform::uikit

#endif  // PLATFORM_UIKIT_VIEW_CONTROLLER_H_
