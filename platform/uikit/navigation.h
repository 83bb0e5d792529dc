// Navigation bars: the appearance proxy shared by every bar, bar items, and the navigation
// controller that the declarative layer's navigation views use for their bars and levels.
//
// A navigation controller holds a stack of child controllers and shows the top one. A change of the
// stack takes effect at once (topViewController(), which child is in the window); the controllers
// that come and go appear and disappear when the transition ends (kTransitionDuration when
// animated, else the next turn of the main queue): the one left first, then the one shown.
//
// A navigation controller's bar holds one item per screen on its stack (root first). Before each
// layout the controller runs viewWillLayoutSubviews(); an app may replace that step for every
// navigation controller at once with overrideViewWillLayoutSubviews() (as a category on the
// platform's class would), e.g. to give every back button an empty title. The back button of a
// pushed screen shows the previous item's backBarButtonItem title when it has one, else the
// previous item's title. Main thread only. Real implementation; nothing is drawn.
#ifndef PLATFORM_UIKIT_NAVIGATION_H_
#define PLATFORM_UIKIT_NAVIGATION_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/types.h"
#include "platform/uikit/view_controller.h"

namespace platform::uikit {

struct UINavigationBarAppearance {
  std::optional<UIColor> shadowColor;
  std::optional<UIBlurEffect> backgroundEffect;
  bool operator==(const UINavigationBarAppearance&) const = default;
};

// What UINavigationBar.appearance() sets for bars made afterwards.
struct UINavigationBarAppearanceProxy {
  std::optional<UINavigationBarAppearance> standardAppearance;
  std::optional<UINavigationBarAppearance> scrollEdgeAppearance;
  std::optional<UINavigationBarAppearance> compactAppearance;
};

struct UIBarButtonItem {
  std::string title;
  UIBarButtonItemStyle style = UIBarButtonItemStyle::kPlain;
  bool hasTarget = false;  // no target or action objects here: only whether one was given
};

class UINavigationItem {
 public:
  explicit UINavigationItem(std::string title = "") : title_(std::move(title)) {}
  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  const std::shared_ptr<UIBarButtonItem>& backBarButtonItem() const { return back_; }
  void setBackBarButtonItem(std::shared_ptr<UIBarButtonItem> item) { back_ = std::move(item); }

 private:
  std::string title_;
  std::shared_ptr<UIBarButtonItem> back_;
};

class UINavigationBar {
 public:
  // The process-wide appearance proxy (kept in the shared application, so tests start clean).
  static UINavigationBarAppearanceProxy& appearance();

  const std::vector<std::shared_ptr<UINavigationItem>>& items() const { return items_; }
  void setItems(std::vector<std::shared_ptr<UINavigationItem>> items) { items_ = std::move(items); }
  std::shared_ptr<UINavigationItem> topItem() const;
  std::shared_ptr<UINavigationItem> backItem() const;  // the item under the top one
  // The appearance this bar was created with (copied from the proxy at creation).
  const std::optional<UINavigationBarAppearance>& standardAppearance() const { return standard_; }
  const std::optional<UINavigationBarAppearance>& scrollEdgeAppearance() const {
    return scrollEdge_;
  }

 private:
  friend class UINavigationController;
  std::vector<std::shared_ptr<UINavigationItem>> items_;
  std::optional<UINavigationBarAppearance> standard_;
  std::optional<UINavigationBarAppearance> scrollEdge_;
};

class UINavigationController : public UIViewController {
 public:
  UINavigationController();
  std::string className() const override { return "UINavigationController"; }

  const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return stack_; }
  // Replaces the stack (null entries and repeats are dropped).
  void setViewControllers(std::vector<std::shared_ptr<UIViewController>> controllers,
                          bool animated);
  void pushViewController(std::shared_ptr<UIViewController> controller, bool animated);
  // Pops the top controller and answers it; the root stays (null then).
  std::shared_ptr<UIViewController> popViewController(bool animated);
  std::shared_ptr<UIViewController> topViewController() const;
  // What is on screen above the navigation controller: the controller presented over it, else the
  // top of the stack.
  std::shared_ptr<UIViewController> visibleViewController() const;
  UINavigationBar& navigationBar() { return bar_; }
  const UINavigationBar& navigationBar() const { return bar_; }

  // Runs the installed override, if any, else the default (which does nothing).
  void viewWillLayoutSubviews();
  // The back-button title a screen pushed at `level` (1 = first pushed) shows.
  std::string backButtonTitle(size_t level) const;

  // Process-wide (kept in the shared application, so a test's fresh application starts without).
  static void overrideViewWillLayoutSubviews(std::function<void(UINavigationController&)> f);

 protected:
  bool showsChild(const UIViewController& child) const override;

 private:
  UINavigationBar bar_;
  std::vector<std::shared_ptr<UIViewController>> stack_;
};

}  // namespace platform::uikit

#endif  // PLATFORM_UIKIT_NAVIGATION_H_
